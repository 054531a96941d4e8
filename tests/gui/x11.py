"""Small X11 and process helpers for the GUI tests: find a top-level window by name, read its
map state, ask it to close (WM_DELETE_WINDOW, as a window manager's close button does), list a
process's children."""
import ctypes
import os
import re
import subprocess


def children(pid):
    """Process ids whose parent is `pid` (from /proc)."""
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d, encoding="utf-8", errors="replace") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                out.append(int(d))
    return out


def command(pid):
    """The short command name of `pid` (at most 15 characters), or "" when it is gone."""
    try:
        with open("/proc/%d/comm" % pid, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


def find_window(name, wm_class="app.quolen.vyr"):
    """The id of the first window named exactly `name` whose WM_CLASS class is `wm_class`, or
    None. (Without a tray host the tray icon falls back to a small window of the same name.)"""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
    for line in out.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \("[^"]*" "([^"]*)"\)', line)
        if m and m.group(2) == name and m.group(3) == wm_class:
            return int(m.group(1), 16)
    return None


def map_state(wid):
    out = subprocess.run(["xwininfo", "-id", hex(wid)], capture_output=True, text=True, timeout=10).stdout
    m = re.search(r"Map State: (\w+)", out)
    return m.group(1) if m else None


def urgency(wid):
    out = subprocess.run(["xprop", "-id", hex(wid), "WM_HINTS"], capture_output=True, text=True, timeout=10).stdout
    return "urgency" in out.lower()


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("l", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(wid):
    """Sends WM_PROTOCOLS/WM_DELETE_WINDOW to `wid`."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    if not dpy:
        raise RuntimeError("cannot open the display")
    try:
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = wid
        ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.l[1] = 0  # CurrentTime
        x.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
        x.XFlush(dpy)
    finally:
        x.XCloseDisplay(dpy)
