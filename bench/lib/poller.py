#!/usr/bin/env python3
"""Asks GET /api/status at a steady rate over one kept-alive connection and
writes each answer's latency (ms, one a line) to OUT until the file STOP
exists.  bench/lib/poller.py BASE AUTHFILE RATE OUT STOP [SAMPLES]
With SAMPLES, also writes one line per request there: the wall-clock
time it was sent (s since the epoch), its latency (ms), how late the
poller itself woke for it (ms past its planned instant) and how long,
within the latency, the poller was ready to run but waited for a CPU (the
kernel's run-queue delay of this thread, from /proc/self/schedstat): the
part of a slow answer that was the poller's own and not the client's),
and the monotonic clock's reading at the send (s), for lining samples up
with a trace taken on that clock (perf record -k CLOCK_MONOTONIC)."""
import http.client
import os
import sys
import time
import urllib.parse

base, authfile, rate, out, stop = sys.argv[1:6]
samples = sys.argv[6] if len(sys.argv) > 6 else None
auth = open(authfile).read().split(":", 1)[1].strip()
u = urllib.parse.urlsplit(base)
period = 1.0 / float(rate)
conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
sched = os.open("/proc/thread-self/schedstat", os.O_RDONLY)


def waited():
    """This thread's run-queue delay so far, ms."""
    return int(os.pread(sched, 128, 0).split()[1]) / 1e6


lat = []
rows = []
errors = 0
nxt = time.monotonic()
while not os.path.exists(stop):
    t0 = time.monotonic()
    wall = time.time()
    late = max(0.0, t0 - nxt)
    w0 = waited()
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
    ms = (time.monotonic() - t0) * 1000.0
    lat.append(ms)
    if samples:
        rows.append((wall, ms, late * 1000.0, waited() - w0, t0))
    nxt += period
    pause = nxt - time.monotonic()
    if pause > 0:
        time.sleep(pause)
    else:
        nxt = time.monotonic()
with open(out, "w") as f:
    f.write("".join("%.3f\n" % v for v in lat))
if samples:
    with open(samples, "w") as f:
        f.write("".join("%.6f %.3f %.3f %.3f %.6f\n" % r for r in rows))
sys.stderr.write("poller: %d requests, %d errors\n" % (len(lat), errors))
