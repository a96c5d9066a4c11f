#!/usr/bin/env python3
"""Times to a working tunnel, read from the kernel's own address notices
(a netlink route socket) rather than by polling, for bench/connect.

  tunwatch.py oc SERVER USER PIN < credentials
      starts openconnect with the credential line on its standard input and
      prints the milliseconds from its start to an IPv4 address on utun79;
      then interrupts it and waits for its end.
  tunwatch.py client BASE AUTHFILE < body
      sends POST /api/connect with the body, then asks /api/status over one
      kept-alive connection every 20 ms until the address arrives and every
      millisecond from then on, until "connected"; prints the
      milliseconds from the request to "connected" and from the address's
      arrival to "connected".
Exit status 1 when nothing came within 15 seconds.
"""
import http.client
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

IFACE = "utun79"
RTMGRP_IPV4_IFADDR = 0x10
RTM_NEWADDR = 20
IFA_LABEL = 3
LIMIT = 15.0


def watcher():
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
    s.bind((0, RTMGRP_IPV4_IFADDR))
    s.setblocking(False)
    return s


def address_arrived(s):
    """The monotonic time of a new IPv4 address on utun79 read from s, or None."""
    while True:
        try:
            data = s.recv(65536)
        except BlockingIOError:
            return None
        now = time.monotonic()
        off = 0
        while off + 16 <= len(data):
            length, kind = struct.unpack_from("=IH", data, off)
            if length < 16:
                break
            if kind == RTM_NEWADDR and length >= 24:
                family, _, _, _, index = struct.unpack_from("=BBBBI", data, off + 16)
                name = None
                a = off + 24
                while a + 4 <= off + length:
                    alen, atype = struct.unpack_from("=HH", data, a)
                    if alen < 4:
                        break
                    if atype == IFA_LABEL:
                        name = data[a + 4:a + alen].split(b"\0")[0].decode()
                    a += (alen + 3) & ~3
                if name is None:
                    try:
                        name = socket.if_indextoname(index)
                    except OSError:
                        name = ""
                if family == socket.AF_INET and name == IFACE:
                    return now
            off += (length + 3) & ~3


def oc(server, user, pin):
    cred = sys.stdin.buffer.read()
    s = watcher()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
    t0 = time.monotonic()
    p = subprocess.Popen(
        ["openconnect", "--protocol=anyconnect", "--user=" + user, "--passwd-on-stdin", "--non-inter",
         "--interface=" + IFACE, "--servercert=" + pin, "--", server],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    p.stdin.write(cred)
    p.stdin.close()
    got = None
    while got is None and time.monotonic() - t0 < LIMIT and p.poll() is None:
        select.select([s], [], [], 0.1)
        got = address_arrived(s)
    p.send_signal(signal.SIGINT)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    if got is None:
        return 1
    print("%.1f" % ((got - t0) * 1000))
    return 0


def client(base, authfile):
    host, port = base.replace("http://", "").split(":")
    auth = open(authfile).read().strip().split(": ", 1)[1]
    headers = {"Authorization": auth, "Content-Type": "application/json"}
    body = sys.stdin.buffer.read()
    s = watcher()
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    t0 = time.monotonic()
    conn.request("POST", "/api/connect", body, headers)
    r = conn.getresponse()
    r.read()
    if r.status != 202:
        print("POST /api/connect answered %d" % r.status, file=sys.stderr)
        return 1
    addr = None
    while time.monotonic() - t0 < LIMIT:
        if addr is None:
            # Until the address exists the client cannot be connected: wait
            # on the kernel's notice and ask the status only now and then,
            # so that the asking does not take the machine from the
            # connection being timed (openconnect alone has nobody asking).
            select.select([s], [], [], 0.02)
            addr = address_arrived(s)
        conn.request("GET", "/api/status", headers=headers)
        r = conn.getresponse()
        state = json.loads(r.read()).get("state")
        now = time.monotonic()
        if state == "connected":
            if addr is None:
                addr = address_arrived(s)
            if addr is None:
                print("connected without an address notice", file=sys.stderr)
                return 1
            print("%.1f %.1f" % ((now - t0) * 1000, (now - addr) * 1000))
            return 0
        if state not in ("connecting",):
            print("state %s" % state, file=sys.stderr)
            return 1
        if addr is not None:
            time.sleep(0.001)
    return 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["oc"] and len(sys.argv) == 5:
        sys.exit(oc(*sys.argv[2:]))
    if sys.argv[1:2] == ["client"] and len(sys.argv) == 4:
        sys.exit(client(*sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
