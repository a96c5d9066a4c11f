#!/usr/bin/env python3
"""Runs connect/disconnect cycles through the API over one kept-alive
connection, as the shell helpers of tests/e2e/lib.sh would but without a
curl, grep and sed process per look at the status (those, every 50 ms, kept
a core busy and so measured the bench's own processes beside the client).
Each cycle: POST /api/connect with CODE (202 expected), the status looked
at every 50 ms until "connected", POST /api/disconnect, then every 50 ms
until "disconnected" with no utun79 left; each wait gives up after 300
looks, as before.  Writes "WALL CYCLE STEP" lines to MARKS, failures to
stderr, and exits with the number of failed cycles.
  bench/lib/cycles.py BASE AUTHFILE CYCLES CODE MARKS"""
import http.client
import json
import os
import sys
import time
import urllib.parse

base, authfile, cycles, code, marks = sys.argv[1:6]
auth = open(authfile).read().split(":", 1)[1].strip()
u = urllib.parse.urlsplit(base)
conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
marks_f = open(marks, "a")


def api(method, path, body=None):
    global conn
    headers = {"Authorization": auth}
    if body is not None:
        headers["Content-Type"] = "application/json"
    try:
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    except (OSError, http.client.HTTPException) as e:
        conn.close()
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
        return 0, str(e)


def state():
    st, text = api("GET", "/api/status")
    try:
        return json.loads(text).get("state", "") if st == 200 else ""
    except ValueError:
        return ""


def poll(test):
    for _ in range(300):
        if test():
            return True
        time.sleep(0.05)
    return False


def mark(i, step):
    marks_f.write("%.6f %d %s\n" % (time.time(), i, step))


failed = 0
for i in range(1, int(cycles) + 1):
    mark(i, "connect")
    st, text = api("POST", "/api/connect", json.dumps({"otp": code}))
    if st != 202:
        sys.stderr.write("  cycle %d: connect answered %d: %s\n" % (i, st, text.strip()))
        failed += 1
        continue
    if not poll(lambda: state() == "connected"):
        sys.stderr.write("  cycle %d: not connected\n" % i)
        failed += 1
    mark(i, "connected")
    api("POST", "/api/disconnect")
    mark(i, "disconnect")
    if not poll(lambda: state() == "disconnected") or not poll(lambda: not os.path.exists("/sys/class/net/utun79")):
        sys.stderr.write("  cycle %d: the tunnel did not come down\n" % i)
        failed += 1
        break
    mark(i, "down")
marks_f.close()
sys.exit(failed)
