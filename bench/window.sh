#!/bin/bash
# Window benchmark, as a user sees the window:
#  1. first paint: exec to the page's picture (the -snapshot PNG, less its
#     fixed delay), beside the same for a minimal WebKitGTK window that
#     loads the page's files from disk (bench/window_ref.c, built here),
#     the two taking turns; medians and their ratio (target <= 1.1);
#  2. window mode, disconnected, settled: PSS over every process of the
#     window (the client and its WebKit helpers), by process (target
#     <= 150 MiB), then the CPU time of that tree over SECS seconds with
#     nothing changing (target <= 0.3 % of one core);
#  3. as root, against the e2e bed (tests/e2e/bed): connected through the
#     window's own code dialog, with traffic through the tunnel so that the
#     figures change every second, the CPU time of the tree over SECS
#     seconds (target <= 1.5 % of one core); the session child (supervisor
#     and openconnect) is the tunnel's and counted apart. Left out when
#     not root.
#   tests/keyring-session xvfb-run -a bench/window.sh [BINARY]
# RUNS (default 5) sets the first-paint runs, SECS (default 60) the CPU
# windows. SHOTS=DIR also writes pictures of the window, after each CPU
# window: unconfigured and its settings dialog; then, as root, ready, the
# code dialog and connected (whose live figures differ from run to run).
# Two runs' folders, before and after a change, compare with
#   bench/pngdiff.py BEFORE AFTER
set -u
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
bin=${1:-$root/build/vesk-vpn-gui}
runs=${RUNS:-5}
secs=${SECS:-60}
[ -n "${DISPLAY:-}" ] || { echo "bench/window: no DISPLAY (use xvfb-run -a)" >&2; exit 1; }
[ -n "${VESK_TEST_BUS:-}" ] || { echo "bench/window: run inside tests/keyring-session" >&2; exit 1; }
[ -f static/fonts/ibm-plex-sans-latin-400-normal.woff2 ] || { echo "bench/window: run scripts/fonts first" >&2; exit 1; }
work=$(mktemp -d /tmp/vesk-bench-window.XXXXXX) || exit 1
beddir=
pid=
cleanup() {
	[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	[ -n "$beddir" ] && "$root/tests/e2e/bed" down "$beddir" >/dev/null 2>&1 && rm -rf "$beddir"
	rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME"
hz=$(getconf CLK_TCK)
shots=${SHOTS:-}
if [ -n "$shots" ]; then
	mkdir -p "$shots" || exit 1
	shots=$(cd "$shots" && pwd)
fi

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# The session child (sudo or the supervisor, and openconnect below it) is
# the tunnel's, not the window's.
is_session() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -q -- '__oc-run'; }

# All descendants of a pid, the pid included; with "window", without the
# session child's subtree.
tree() {
	local pids=$1 frontier=$1 next p c
	while [ -n "$frontier" ]; do
		next=""
		for p in $frontier; do
			for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
				[ "${2:-}" = window ] && is_session "$c" && continue
				next="$next $c"
			done
		done
		pids="$pids $next"
		frontier=$next
	done
	echo $pids
}

# Sum of PSS in KiB over a process tree, then the processes' names, each
# with its PSS and its private memory (dirty and clean): PSS shares a page
# among every process that maps it, also other programs on the machine
# with the same libraries, so the private figure is the steadier one.
pss_tree() {
	local total=0 names="" p kb priv
	for p in $(tree "$1"); do
		read -r kb priv < <(awk '/^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { v += $2 } END { print p, v }' \
			/proc/"$p"/smaps_rollup 2>/dev/null)
		[ -n "$kb" ] || continue
		total=$((total + kb))
		names="$names $(cat /proc/"$p"/comm 2>/dev/null)=$((kb / 1024))M(private $((priv / 1024))M)"
	done
	echo "$total$names"
}

# CPU ticks (user + system) of the window's process tree, children reaped
# included; with "session", of the session child's tree instead.
ticks_tree() {
	local sum=0 p t pids
	if [ "${2:-}" = session ]; then
		pids=
		for p in $(tree "$1"); do is_session "$p" && pids="$pids $(tree "$p")"; done
	else
		pids=$(tree "$1" window)
	fi
	for p in $pids; do
		t=$(sed 's/.*) //' /proc/"$p"/stat 2>/dev/null | awk '{ print $12 + $13 + $14 + $15 }')
		sum=$((sum + ${t:-0}))
	done
	echo "$sum"
}
pct() { awk -v t="$1" -v hz="$hz" -v s="$2" 'BEGIN { printf "%.2f", t / hz / s * 100 }'; }
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }

# ---- 1. first paint ----------------------------------------------------
ref=$work/window_ref
cc -O2 -o "$ref" bench/window_ref.c $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0) ||
	{ echo "bench/window: could not build the reference window" >&2; exit 1; }
delay=3000
: >"$work/client.ms"
: >"$work/ref.ms"
i=0
while [ $i -lt "$runs" ]; do
	i=$((i + 1))
	rm -f "$work/ref.png" "$work/client.png"
	start=$(now_ms)
	"$ref" "$root/static/index.html" "$work/ref.png" "$delay" 2>/dev/null
	end=$(now_ms)
	[ -s "$work/ref.png" ] || { echo "bench/window: the reference wrote no PNG" >&2; exit 1; }
	echo $((end - start - delay)) >>"$work/ref.ms"
	start=$(now_ms)
	"$bin" -snapshot "$work/client.png" 2>/dev/null
	end=$(now_ms)
	[ -s "$work/client.png" ] || { echo "bench/window: run $i wrote no PNG" >&2; exit 1; }
	echo $((end - start - delay)) >>"$work/client.ms"
done
c=$(median <"$work/client.ms")
r=$(median <"$work/ref.ms")
echo "first paint (exec to the page's picture, less the fixed ${delay} ms), median of $runs:"
echo "  client $c ms [$(tr '\n' ' ' <"$work/client.ms")]; reference window $r ms [$(tr '\n' ' ' <"$work/ref.ms")]"
echo "  ratio $(awk -v c="$c" -v r="$r" 'BEGIN { printf "%.2f", c / r }') (target <= 1.1)"

# ---- 2. window mode, disconnected --------------------------------------
# Waits for the window, lets start-up settle, then measures.
open_window() {
	"$bin" 2>>"$work/client.log" &
	pid=$!
	wid=$(xdotool search --all --sync --onlyvisible --pid "$pid" --name 'Stormglider' | head -1)
	[ -n "$wid" ] || { echo "bench/window: the window did not appear" >&2; exit 1; }
	sleep 10
}
cpu_window() { # label target
	local t0 t1 s0 s1
	t0=$(ticks_tree "$pid") s0=$(ticks_tree "$pid" session)
	sleep "$secs"
	t1=$(ticks_tree "$pid") s1=$(ticks_tree "$pid" session)
	echo "$1: CPU of the window's process tree over $secs s: $((t1 - t0)) ticks, $(pct $((t1 - t0)) "$secs") % of one core (target <= $2)"
	[ "$s1" = 0 ] || echo "  beside it the session child (supervisor, openconnect; not counted): $((s1 - s0)) ticks"
}
# A picture of the window as it is now, when SHOTS asks for them.
shot() {
	[ -n "$shots" ] || return 0
	sleep 1
	/usr/bin/python3 bench/grab.py "$wid" "$shots/$1.png" || echo "bench/window: no picture of $1" >&2
}
quit_window() {
	xdotool windowfocus --sync "$wid" key ctrl+q
	wait "$pid"
	echo "  quit by ctrl+q: exit status $?"
	pid=
}

open_window
line=$(pss_tree "$pid")
echo "window, disconnected, settled: PSS $((${line%% *} / 1024)) MiB (target <= 150 MiB)"
echo "  by process:${line#* }"
cpu_window "disconnected, nothing changing" 0.3
shot unconfigured
if [ -n "$shots" ]; then
	# Past the language toggle to the ring, which opens the settings.
	xdotool windowfocus --sync "$wid" key Tab Tab Tab Return
	shot settings
fi
quit_window

# ---- 3. connected, figures changing every second -----------------------
if [ "$(id -u)" != 0 ]; then
	echo "connected: left out (needs root for the e2e bed)"
	exit 0
fi
beddir=$(mktemp -d /tmp/vesk-bench-bed.XXXXXX)
"$root/tests/e2e/bed" up "$beddir" >/dev/null || { echo "bench/window: the bed did not come up" >&2; exit 1; }
. "$beddir/env"
# The settings and the password go in as the page would send them, through
# the API of a client in serve mode; the window then finds them.
"$bin" -serve 2>"$work/serve.log" &
spid=$!
for _ in $(seq 100); do grep -q 'serving at http' "$work/serve.log" && break; sleep 0.05; done
url=$(sed -n 's/.*serving at \(http[^ ]*\).*/\1/p' "$work/serve.log" | head -n 1)
(umask 077 && printf 'Authorization: Bearer %s\n' "${url##*token=}" >"$work/auth")
printf '{"server":"%s","username":"%s","password":"%s","serverCert":"%s"}' \
	"$BED_SERVER" "$BED_USER" "$BED_PASSWORD" "$BED_PIN" |
	curl -s -o /dev/null -H @"$work/auth" -H 'Content-Type: application/json' --data-binary @- "${url%%/\?token=*}/api/config"
kill -TERM "$spid"
wait "$spid"

open_window
shot ready
# The keyboard, as a user without a mouse: past the language toggle to the
# ring, which opens the code dialog with its first cell focused.
xdotool windowfocus --sync "$wid" key Tab Tab Tab Return
sleep 1
shot code
xdotool type --delay 50 "$BED_CODE"
xdotool key Return
for _ in $(seq 300); do ip -4 -o addr show dev utun79 2>/dev/null | grep -q ' inet ' && break; sleep 0.1; done
ip -4 -o addr show dev utun79 2>/dev/null | grep -q ' inet ' || { echo "bench/window: no tunnel" >&2; exit 1; }
# Traffic through the tunnel, so that the rates change at every tick.
ping -q -i 0.3 -s 1000 -I utun79 10.201.0.1 >/dev/null 2>&1 &
pinger=$!
sleep 5
cpu_window "connected, figures changing every second" 1.5
shot connected
kill "$pinger" 2>/dev/null
wait "$pinger" 2>/dev/null
quit_window
