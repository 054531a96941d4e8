"""Saves a PNG of the whole X screen (for test artifacts): screenshot.py OUT.png"""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def main():
    root = Gdk.get_default_root_window()
    if root is None:
        print("no display", file=sys.stderr)
        return 1
    w, h = root.get_width(), root.get_height()
    pb = Gdk.pixbuf_get_from_window(root, 0, 0, w, h)
    if pb is None:
        print("cannot read the screen", file=sys.stderr)
        return 1
    pb.savev(sys.argv[1], "png", [], [])
    return 0


if __name__ == "__main__":
    sys.exit(main())
