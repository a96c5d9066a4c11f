#!/usr/bin/python3
# A polkit authentication agent for tests, run by a user inside a session of
# tests/polkit-session: it registers for that session on the system bus and
# answers every authentication the way the file DIR/mode says:
#   answer   authenticate as the first identity offered, with the password
#            in DIR/password (through polkit's own setuid helper)
#   dismiss  the user closed the dialog
# Each request is recorded as a line "ACTION_ID IDENTITY" in DIR/requests;
# DIR/ready appears once the agent is registered.
#   polkit_agent.py DIR SESSION_ID
import os
import pwd
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

HELPER = "/usr/lib/polkit-1/polkit-agent-helper-1"
PATH = "/org/vesk/TestAgent"

d, session = sys.argv[1], sys.argv[2]


def read(name, default=""):
    try:
        with open(os.path.join(d, name)) as f:
            return f.read().strip()
    except OSError:
        return default


def authenticate(user, cookie, password):
    # The helper's conversation: the cookie, then one answer per prompt;
    # it reports the outcome to polkitd itself and prints SUCCESS or FAILURE.
    p = subprocess.Popen([HELPER, user], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    p.stdin.write(cookie + "\n")
    p.stdin.flush()
    ok = False
    for line in p.stdout:
        if line.startswith("PAM_PROMPT_ECHO"):
            p.stdin.write(password + "\n")
            p.stdin.flush()
        elif line.strip() == "SUCCESS":
            ok = True
    p.wait()
    return ok


class Agent(dbus.service.Object):
    @dbus.service.method("org.freedesktop.PolicyKit1.AuthenticationAgent",
                         in_signature="sssa{ss}sa(sa{sv})", out_signature="")
    def BeginAuthentication(self, action_id, message, icon, details, cookie, identities):
        users = [pwd.getpwuid(int(i[1]["uid"])).pw_name for i in identities if i[0] == "unix-user"]
        user = users[0] if users else ""
        with open(os.path.join(d, "requests"), "a") as f:
            f.write("%s %s\n" % (action_id, user))
        if read("mode", "dismiss") != "answer" or not user:
            raise dbus.exceptions.DBusException("dismissed", name="org.freedesktop.PolicyKit1.Error.Cancelled")
        if not authenticate(user, cookie, read("password")):
            raise dbus.exceptions.DBusException("authentication failed", name="org.freedesktop.PolicyKit1.Error.Failed")

    @dbus.service.method("org.freedesktop.PolicyKit1.AuthenticationAgent", in_signature="s", out_signature="")
    def CancelAuthentication(self, cookie):
        pass


DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
agent = Agent(bus, PATH)
authority = dbus.Interface(bus.get_object("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority"),
                           "org.freedesktop.PolicyKit1.Authority")
subject = ("unix-session", {"session-id": dbus.String(session, variant_level=1)})
authority.RegisterAuthenticationAgent(subject, "en_US.UTF-8", PATH)
open(os.path.join(d, "ready"), "w").close()
GLib.MainLoop().run()
