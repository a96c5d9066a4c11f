#!/usr/bin/env python3
"""Asks GET /api/status at a steady rate over one kept-alive connection and
writes each answer's latency (ms, one a line) to OUT until the file STOP
exists.  bench/lib/poller.py BASE AUTHFILE RATE OUT STOP"""
import http.client
import os
import sys
import time
import urllib.parse

base, authfile, rate, out, stop = sys.argv[1:6]
auth = open(authfile).read().split(":", 1)[1].strip()
u = urllib.parse.urlsplit(base)
period = 1.0 / float(rate)
conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
lat = []
errors = 0
nxt = time.monotonic()
while not os.path.exists(stop):
    t0 = time.monotonic()
    try:
        conn.request("GET", "/api/status", headers={"Authorization": auth})
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            errors += 1
    except (OSError, http.client.HTTPException):
        errors += 1
        conn.close()
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
    lat.append((time.monotonic() - t0) * 1000.0)
    nxt += period
    pause = nxt - time.monotonic()
    if pause > 0:
        time.sleep(pause)
    else:
        nxt = time.monotonic()
with open(out, "w") as f:
    f.write("".join("%.3f\n" % v for v in lat))
sys.stderr.write("poller: %d requests, %d errors\n" % (len(lat), errors))
