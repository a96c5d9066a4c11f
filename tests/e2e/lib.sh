# Shared by the end-to-end test and the benchmarks that drive the client
# against the bed. Source it with $work set to a private scratch folder.
# The client runs as root with a throw-away HOME inside a private keyring
# session and is reached only through its HTTP API; the token and the
# password travel in files and on stdin, never on a command line.

e2e_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Polls every $2 seconds, at most $1 times, until the rest succeeds: a bound
# on waiting, never a claim about speed.
poll() {
	local n=$1 step=$2
	shift 2
	until "$@"; do
		n=$((n - 1))
		[ "$n" -gt 0 ] || return 1
		sleep "$step"
	done
}
gone() { ! kill -0 "$1" 2>/dev/null; }
has_tun_ip() { ip -4 -o addr show dev utun79 2>/dev/null | grep -q ' inet '; }
tun_ip() { ip -4 -o addr show dev utun79 2>/dev/null | awk '{ split($4, a, "/"); print a[1]; exit }'; }
no_tun() { ! ip link show dev utun79 >/dev/null 2>&1; }
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

client_session_pid=
client_pid=
client_base=

# client_start BINARY HOME [WRAPPER...]: starts "BINARY -serve", under
# WRAPPER when given (a tracer, say); its stderr (with the tunnel program's
# copied output) goes to $work/serve.log.
client_start() {
	local bin=$1 home=$2 url
	shift 2
	mkdir -p "$home" "$work/run" && chmod 700 "$work/run"
	: >"$work/serve.log"
	env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home" XDG_RUNTIME_DIR="$work/run" VESK_TEST_SANDBOX="$work" \
		"$e2e_root/tests/keyring-session" "$@" "$bin" -serve >/dev/null 2>>"$work/serve.log" &
	client_session_pid=$!
	poll 300 0.05 grep -q 'serving at http' "$work/serve.log" || return 1
	url=$(sed -n 's/.*serving at \(http[^ ]*\).*/\1/p' "$work/serve.log" | head -n 1)
	client_base=${url%%/\?token=*}
	(umask 077 && printf 'Authorization: Bearer %s\n' "${url##*token=}" >"$work/auth")
	# keyring-session's dbus-run-session runs the client (or its wrapper) as
	# its child.
	client_pid=$(descendant "$client_session_pid" vesk-vpn-gui)
	[ -n "$client_pid" ]
}

# descendant PID NAME: the first process called NAME below PID.
descendant() {
	local p found
	for p in $(pgrep -P "$1"); do
		[ "$(cat /proc/"$p"/comm 2>/dev/null)" = "$2" ] && { echo "$p"; return; }
		found=$(descendant "$p" "$2")
		[ -n "$found" ] && { echo "$found"; return; }
	done
}

# Ends the client as a user would (SIGTERM: it disconnects, then exits 0);
# sets client_status.
client_stop() {
	client_status=
	[ -n "$client_session_pid" ] || return 0
	# Where the client itself was not found, its session's wrapper is told;
	# either way the wait below is bounded.
	kill -TERM "${client_pid:-$client_session_pid}" 2>/dev/null
	poll 200 0.05 gone "$client_session_pid" || {
		[ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null
		poll 100 0.05 gone "$client_session_pid" || kill -KILL "$client_session_pid" 2>/dev/null
	}
	wait "$client_session_pid" 2>/dev/null
	client_status=$?
	client_session_pid=
	client_pid=
}

# A client started in a network namespace of its own (client_start with
# "ip netns exec NS" as its wrapper) listens on that namespace's loopback:
# set client_netns=NS and the API is asked from there.
client_netns=
in_client_netns() {
	if [ -n "$client_netns" ]; then ip netns exec "$client_netns" "$@"; else "$@"; fi
}

# api METHOD PATH: a POST's body comes from stdin. The reply body lands in
# $work/reply and the HTTP status in $work/code.
api() {
	local data=()
	[ "$1" = POST ] && data=(--data-binary @- -H 'Content-Type: application/json')
	in_client_netns curl -s -m 10 -o "$work/reply" -w '%{http_code}' -X "$1" -H @"$work/auth" "${data[@]}" \
		"$client_base$2" >"$work/code" || echo 000 >"$work/code"
}
code() { cat "$work/code"; }
reply() { cat "$work/reply"; }
status() { api GET /api/status </dev/null; }

# Fields of the last reply, a flat JSON object.
jstr() {
	grep -o "\"$1\":\"\([^\"\\\\]\|\\\\.\)*\"" "$work/reply" | head -n 1 | sed 's/^"[^"]*":"//; s/"$//'
}
jnum() { grep -o "\"$1\":[-0-9.eE+]*" "$work/reply" | head -n 1 | cut -d: -f2; }
# gt A B: A > B as numbers (floats allowed).
gt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 > b + 0) }'; }

state_is() { status && [ "$(jstr state)" = "$1" ]; }

# save_config PIN: the bed's server, user and password with the given pin.
save_config() {
	printf '{"server":"%s","username":"%s","password":"%s","serverCert":"%s"}' \
		"$BED_SERVER" "$BED_USER" "$BED_PASSWORD" "$1" | api POST /api/config
}
connect() { printf '{"otp":"%s"}' "$1" | api POST /api/connect; }
disconnect() { api POST /api/disconnect </dev/null; }
