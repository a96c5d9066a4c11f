# Shared by tests/e2e/resilience_e2e and bench/resilience: the client's side
# of the bed moved into a network namespace of its own, so that its uplink
# (the veth end with 10.200.0.2) can be re-addressed, cut and restored, and
# so that nothing it tries while cut can leave the machine: that namespace
# has no route but the bed's subnet. Source it after lib.sh, with $work set
# and the bed up in $beddir.

UPLINK_NET=10.200.0
cns=
uplink_dev=
uplink_host=2

# Moves the bed's outer veth end into a new namespace $cns, addressed as
# before; the namespace and everything in it go with uplink_down.
uplink_up() {
	uplink_dev=$(sed -n 's/^veth_out=//p' "$beddir/state" | tail -n 1)
	[ -n "$uplink_dev" ] || return 1
	cns=vesk-e2e-cli-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
	ip netns add "$cns" || return 1
	ip link set "$uplink_dev" netns "$cns" &&
		ip -n "$cns" link set lo up &&
		ip -n "$cns" addr add "$UPLINK_NET.$uplink_host/24" dev "$uplink_dev" &&
		ip -n "$cns" link set "$uplink_dev" up || return 1
	client_netns=$cns
}

uplink_down() {
	[ -n "$cns" ] || return 0
	local p n
	for p in $(ip netns pids "$cns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
	for n in $(seq 50); do [ -z "$(ip netns pids "$cns" 2>/dev/null)" ] && break; sleep 0.1; done
	ip netns delete "$cns" 2>/dev/null
	cns= client_netns=
}

in_cns() { ip netns exec "$cns" "$@"; }
cns_has_tun_ip() { in_cns ip -4 -o addr show dev utun79 2>/dev/null | grep -q ' inet '; }
cns_no_tun() { ! in_cns ip link show dev utun79 >/dev/null 2>&1; }
# One echo through the tunnel to the server's tunnel address.
tunnel_ping() { in_cns ping -n -q -c 1 -W 1 -I utun79 "$BED_TUNNEL_SERVER" >/dev/null 2>&1; }

# The uplink's address replaced by the other of .2 and .3, as a new network
# would: the old one goes, the new one comes.
change_address() {
	local old=$uplink_host
	uplink_host=$((old == 2 ? 3 : 2))
	in_cns ip addr del "$UPLINK_NET.$old/24" dev "$uplink_dev" &&
		in_cns ip addr add "$UPLINK_NET.$uplink_host/24" dev "$uplink_dev"
}
cut_uplink() { in_cns ip link set "$uplink_dev" down; }
# The link comes back; its subnet's route comes with it.
restore_uplink() { in_cns ip link set "$uplink_dev" up; }

# The server hands out addresses from another range from now on (ocserv
# reloads its settings on SIGHUP and keeps its sessions): a session that
# reconnects gets another address (and, from this half of the bed's range,
# another netmask: the same range shifted is not enough for ocserv to drop
# the session's old lease). With "back", the bed's own range again.
server_renumber() {
	local net=10.201.0.128/25
	[ "${1-}" = back ] && net=$BED_TUNNEL_NET
	sed -i "s|^ipv4-network = .*|ipv4-network = $net|" "$beddir/ocserv.conf" &&
		kill -HUP "$BED_OCSERV_PID"
}

# A private system bus (socket in $work) with a stand-in logind on it; the
# client is pointed at it with DBUS_SYSTEM_BUS_ADDRESS. The stand-in reads
# commands from the fifo $work/logind.in and reports on $work/logind.out.
sysbus_pid=
logind_pid=
system_bus_up() {
	cat >"$work/system-bus.conf" <<-CONF
		<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
		 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
		<busconfig>
		  <listen>unix:path=$work/system_bus_socket</listen>
		  <auth>EXTERNAL</auth>
		  <policy context="default">
		    <allow user="*"/>
		    <allow own="*"/>
		    <allow send_destination="*" eavesdrop="true"/>
		    <allow receive_sender="*"/>
		  </policy>
		</busconfig>
	CONF
	dbus-daemon --config-file="$work/system-bus.conf" --nofork --nopidfile >/dev/null 2>"$work/system-bus.log" &
	sysbus_pid=$!
	poll 100 0.05 test -S "$work/system_bus_socket" || return 1
	export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
	rm -f "$work/logind.in"
	mkfifo "$work/logind.in"
	python3 "$e2e_root/tests/e2e/logind_standin.py" "$DBUS_SYSTEM_BUS_ADDRESS" \
		<"$work/logind.in" >"$work/logind.out" 2>"$work/logind.err" &
	logind_pid=$!
	exec 7>"$work/logind.in"
	poll 100 0.05 grep -q '^ready' "$work/logind.out"
}
system_bus_down() {
	exec 7>&- 2>/dev/null
	[ -n "$logind_pid" ] && kill "$logind_pid" 2>/dev/null && wait "$logind_pid" 2>/dev/null
	[ -n "$sysbus_pid" ] && kill "$sysbus_pid" 2>/dev/null && wait "$sysbus_pid" 2>/dev/null
	logind_pid= sysbus_pid=
	unset DBUS_SYSTEM_BUS_ADDRESS
}
# logind_say sleep|wake: the signal is out when this returns.
logind_say() {
	local what=$1 before
	before=$(grep -c "^sent $what " "$work/logind.out")
	echo "$what" >&7
	poll 100 0.02 eval '[ "$(grep -c "^sent $what " "$work/logind.out")" -gt "$before" ]'
}

# How many lines of the session log contain the text.
log_count() {
	api GET /api/log </dev/null
	grep -o -F -- "$1" "$work/reply" | wc -l
}

# The client's descriptors, threads and resident memory (KiB).
client_fds() { ls "/proc/$client_pid/fd" 2>/dev/null | wc -l; }
client_threads() { sed -n 's/^Threads:[[:space:]]*//p' "/proc/$client_pid/status"; }
client_rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$client_pid/status"; }
