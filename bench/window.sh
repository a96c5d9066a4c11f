#!/bin/sh
# Window benchmark: time from start to the -snapshot PNG, and the memory
# of the whole process tree (the client and its WebKit helper processes)
# while the window shows the page, as the sum of their PSS.
#   bench/window.sh [BINARY]        (needs a display: run under xvfb-run -a,
#                                    ideally inside tests/keyring-session)
# Prints one line per figure; RUNS (default 3) sets the number of runs.
set -eu
bin=${1:-$(dirname "$0")/../build/vesk-vpn-gui}
runs=${RUNS:-3}
[ -n "${DISPLAY:-}" ] || { echo "bench/window: no DISPLAY (use xvfb-run -a)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

now_ms() { date +%s%3N; }

# All descendants of a pid, the pid included.
tree() {
  pids=$1
  frontier=$1
  while [ -n "$frontier" ]; do
    next=""
    for p in $frontier; do
      for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do next="$next $c"; done
    done
    pids="$pids $next"
    frontier=$next
  done
  echo $pids
}

# Sum of PSS in KiB over a process tree, with the processes' names.
pss_tree() {
  total=0
  names=""
  for p in $(tree "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || true)
    [ -n "$kb" ] || continue
    total=$((total + kb))
    names="$names $(cat /proc/"$p"/comm 2>/dev/null)=$((kb / 1024))M"
  done
  echo "$total$names"
}

i=0
while [ $i -lt "$runs" ]; do
  i=$((i + 1))
  out="$work/shot$i.png"
  start=$(now_ms)
  "$bin" -snapshot "$out" 2>/dev/null
  end=$(now_ms)
  [ -s "$out" ] || { echo "bench/window: run $i wrote no PNG" >&2; exit 1; }
  # The PNG is written just before the loop stops: the exit time is the
  # time to the PNG, fixed 3 s wait after the page's load included.
  echo "snapshot run $i: $((end - start)) ms to PNG and exit (3000 ms of it is the fixed delay)"
done

# Memory: an ordinary window; sample the tree while the page is shown,
# then quit it with the keyboard like a user.
"$bin" 2>/dev/null &
pid=$!
wid=$(xdotool search --all --sync --onlyvisible --pid "$pid" --name 'Stormglider' | head -1)
[ -n "$wid" ] || { echo "bench/window: the window did not appear" >&2; kill "$pid"; exit 1; }
peak=0
n=0
while [ $n -lt 10 ]; do
  sleep 0.5
  line=$(pss_tree "$pid")
  kb=${line%% *}
  [ "$kb" -gt "$peak" ] && peak=$kb && detail=${line#* }
  n=$((n + 1))
done
echo "window PSS at 5 s: $((kb / 1024)) MiB; peak $((peak / 1024)) MiB (target <= 180 MiB)"
echo "  by process at peak: $detail"
xdotool windowfocus --sync "$wid" key ctrl+q
wait "$pid"
echo "quit by ctrl+q: exit status $?"
