#!/usr/bin/env python3
# Stands in for logind on a private test bus: owns org.freedesktop.login1
# and emits PrepareForSleep when told to. Reads commands on standard
# input, one a line: "sleep" emits PrepareForSleep(true), "wake"
# PrepareForSleep(false). After each it prints "sent <command> <unix time>"
# once the signal has left, then "ready" at the start.
#   logind_standin.py BUS_ADDRESS
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service


class Manager(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass


def main():
    # Exporting an object needs a main loop attached; nothing here waits on
    # it: each signal is sent and flushed at once.
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.login1", bus, do_not_queue=True)
    manager = Manager(bus, "/org/freedesktop/login1")
    print("ready", flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        if cmd not in ("sleep", "wake"):
            continue
        manager.PrepareForSleep(cmd == "sleep")
        bus.flush()
        print("sent %s %.6f" % (cmd, time.time()), flush=True)
    del name


if __name__ == "__main__":
    main()
