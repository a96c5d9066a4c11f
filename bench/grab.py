#!/usr/bin/python3
"""Writes what an X window shows to a PNG: the window benchmark's pictures
of the page in its states, for bench/pngdiff.py to compare before and after
a change. Debian's python3 with its GObject bindings (python3-gi).
  bench/grab.py WINDOW_ID OUT.png"""
import sys

import gi

gi.require_version('Gdk', '3.0')
gi.require_version('GdkX11', '3.0')
from gi.repository import Gdk, GdkX11  # noqa: E402


def main():
    wid, out = int(sys.argv[1], 0), sys.argv[2]
    display = Gdk.Display.get_default()
    if display is None:
        sys.exit('grab: no display')
    window = GdkX11.X11Window.foreign_new_for_display(display, wid)
    if window is None:
        sys.exit('grab: no window %#x' % wid)
    pixbuf = Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())
    if pixbuf is None:
        sys.exit('grab: window %#x shows nothing' % wid)
    pixbuf.savev(out, 'png', [], [])


if __name__ == '__main__':
    main()
