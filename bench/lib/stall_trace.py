#!/usr/bin/env python3
"""Where the slow answers of bench/connect_stall went, from a scheduler
trace of the same run:
  STALL_KEEP=DIR perf sched record -k CLOCK_MONOTONIC -a -o F -- bench/connect_stall
  perf sched timehist -i F >T
  bench/lib/stall_trace.py T DIR/busy.samples [SLOW_MS [LOOP_TID POLLER_TID]]
For the answers slower than SLOW_MS (default 2), it sums how long within
them the client's loop thread waited for a CPU (run queue), ran, or slept,
and the same for the poller; names which of those was the largest part of
each; and shares out the two CPUs' time within them among the programs
that ran. The loop thread is by default the client's thread that was
switched most often, the poller the python3 thread switched most often
while the samples were taken."""
import bisect
import collections
import re
import sys

th, samples = sys.argv[1:3]
slow_ms = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
loop = sys.argv[4] if len(sys.argv) > 5 else None
poller = sys.argv[5] if len(sys.argv) > 5 else None

rows = [tuple(map(float, l.split())) for l in open(samples) if len(l.split()) >= 5]
first, last = rows[0][4], rows[-1][4]

# One entry per switch-out: end time, task, and what came before it in
# that order: sleep (wait time), run queue (sch delay), running (run time).
entries = []
for l in open(th):
    p = l.split()
    if len(p) < 6:
        continue
    try:
        T, w, d, r = float(p[0]), float(p[-3]) / 1e3, float(p[-2]) / 1e3, float(p[-1]) / 1e3
    except ValueError:
        continue
    entries.append((T, p[2], w, d, r))


def tid_of(task):
    m = re.search(r"\[(\d+)(?:/\d+)?\]", task)
    return m.group(1) if m else ""


if not loop:
    c = collections.Counter(tid_of(e[1]) for e in entries if e[1].startswith("vesk-vpn-gui[") and "/" in e[1])
    loop = c.most_common(1)[0][0]
if not poller:
    c = collections.Counter(tid_of(e[1]) for e in entries if e[1].startswith("python3[") and first <= e[0] <= last)
    poller = c.most_common(1)[0][0]


def intervals(tid):
    out = []
    for T, task, w, d, r in entries:
        if tid_of(task) != tid:
            continue
        out += [(T - r - d - w, T - r - d, "sleep"), (T - r - d, T - r, "run queue"), (T - r, T, "running")]
    out.sort()
    return out, [x[0] for x in out]


def overlap(ivs, a, b, back=None):
    """Milliseconds of each kind within [a, b]. The search starts three
    intervals before a, or back seconds before it when given."""
    items, starts = ivs
    acc = collections.Counter()
    if back is None:
        i = max(0, bisect.bisect_left(starts, a) - 3)
    else:
        i = max(0, bisect.bisect_left(starts, a - back))
    while i < len(items) and items[i][0] < b:
        s, e, k = items[i]
        o = min(b, e) - max(a, s)
        if o > 0:
            acc[k] += o * 1e3
        i += 1
    return acc


L, P = intervals(loop), intervals(poller)
cpu = sorted((T - r, T, "idle" if task.startswith("<idle>") else re.sub(r"\[.*", "", task))
             for T, task, w, d, r in entries)
cpu_starts = [x[0] for x in cpu]

slow = [r for r in rows if r[1] > slow_ms]
tot = collections.Counter()
largest = collections.Counter()
occ = collections.Counter()
for wall, ms, late, own, t0 in slow:
    a, b = t0, t0 + ms / 1e3
    lo, po = overlap(L, a, b), overlap(P, a, b)
    for k, v in lo.items():
        tot["loop " + k] += v
    for k, v in po.items():
        tot["poller " + k] += v
    parts = {"loop " + k: v for k, v in lo.items()}
    parts["poller run queue"] = po["run queue"]
    largest[max(parts, key=parts.get)] += 1
    occ.update(overlap((cpu, cpu_starts), a, b, back=0.05))

total = sum(r[1] for r in slow)
print("loop thread %s, poller %s: %d of %d answers over %.1f ms, %.1f ms in all" %
      (loop, poller, len(slow), len(rows), slow_ms, total))
print("within them:", ", ".join("%s %.0f ms" % kv for kv in sorted(tot.items())))
print("largest part:", ", ".join("%s %d" % kv for kv in largest.most_common()))
cpus = sum(occ.values())
print("the CPUs within them:", ", ".join("%s %.0f%%" % (k, 100 * v / cpus) for k, v in occ.most_common(14)))
