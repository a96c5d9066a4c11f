#!/usr/bin/env python3
"""Watches a connected client after an event, for bench/resilience.

  reswatch.py BASE AUTHFILE LIMIT_S
      counts the log's lines as they stand, prints "ready", reads T0_MS (the
      event's Unix time in ms) from its standard input, then asks
      /api/status and /api/log over one kept-alive connection every 5 ms
      (run it in the client's namespace) and prints, as milliseconds after
      T0_MS or "-":
        rec   the status first read "reconnecting": true, or the log first
              held one more "— reconnecting" line of the client than at the
              start (a reconnect can be over before a status shows it);
        usr   the log first held one more "User requested reconnect"
              (openconnect has the request);
        heal  the log first held one more "CSTP connected" (a new control
              connection to the server).
      It stops when all three were seen or LIMIT_S seconds after T0_MS.
"""
import http.client
import json
import sys
import time


def main():
    base, authfile, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
    host = base.split("//", 1)[1]
    auth = open(authfile).read().split(":", 1)[1].strip()
    conn = http.client.HTTPConnection(host, timeout=5)

    def get(path):
        conn.request("GET", path, headers={"Authorization": auth})
        return json.loads(conn.getresponse().read())

    def counts():
        lines = get("/api/log")["lines"]
        return (sum(" — reconnecting" in l and l.startswith("vesk-vpn-gui:") for l in lines),
                sum("User requested reconnect" in l for l in lines),
                sum("CSTP connected" in l for l in lines))

    req0, usr0, cstp0 = counts()
    print("ready", flush=True)
    t0 = int(sys.stdin.readline())
    seen = {"rec": None, "usr": None, "heal": None}
    end = t0 / 1000 + limit
    while time.time() < end and None in seen.values():
        now = lambda: round(time.time() * 1000) - t0
        if seen["rec"] is None and get("/api/status").get("reconnecting") is True:
            seen["rec"] = now()
        req, usr, cstp = counts()
        t = now()
        if seen["rec"] is None and req > req0:
            seen["rec"] = t
        if seen["usr"] is None and usr > usr0:
            seen["usr"] = t
        if seen["heal"] is None and cstp > cstp0:
            seen["heal"] = t
        time.sleep(0.005)
    print(" ".join("-" if seen[k] is None else str(seen[k]) for k in ("rec", "usr", "heal")))


if __name__ == "__main__":
    main()
