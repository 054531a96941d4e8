"""Fake desktop services on the private session bus of a GUI test.

Runs until killed. Owns:
  org.kde.StatusNotifierWatcher    records tray items that register (items.jsonl)
  org.freedesktop.Notifications    records every Notify call (notifications.jsonl)
Usage: fake_services.py OUT_DIR [--no-notifications] [--no-watcher]
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

OUT = sys.argv[1]


def record(name, obj):
    with open(os.path.join(OUT, name), "a", encoding="utf-8") as f:
        f.write(json.dumps(obj) + "\n")


WATCHER_IFACE = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items register either a bus name or an object path.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append(name + path)
        record("items.jsonl", {"bus_name": str(name), "path": str(path)})
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


NOTIFY_IFACE = "org.freedesktop.Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        self.next_id = 1
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method(NOTIFY_IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup", "sound"]

    @dbus.service.method(NOTIFY_IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "vyr-tests", "1.0", "1.2")

    @dbus.service.method(NOTIFY_IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        nid = self.next_id
        self.next_id += 1
        simple = {}
        for k, v in hints.items():
            if isinstance(v, (dbus.String, str)):
                simple[str(k)] = str(v)
            elif isinstance(v, dbus.Boolean):
                simple[str(k)] = bool(v)
            elif isinstance(v, (dbus.Int32, dbus.UInt32, dbus.Byte, int)):
                simple[str(k)] = int(v)
        record("notifications.jsonl", {
            "id": nid, "app_name": str(app_name), "summary": str(summary), "body": str(body),
            "actions": [str(a) for a in actions], "hints": simple,
        })
        return nid

    @dbus.service.method(NOTIFY_IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NOTIFY_IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    if "--no-watcher" not in sys.argv:
        # do_not_queue: a name still held by a leftover service fails loudly here.
        keep.append(dbus.service.BusName("org.kde.StatusNotifierWatcher", bus, do_not_queue=True))
        keep.append(Watcher(bus))
    if "--no-notifications" not in sys.argv:
        keep.append(dbus.service.BusName(NOTIFY_IFACE, bus, do_not_queue=True))
        keep.append(Notifications(bus))
    with open(os.path.join(OUT, "services.ready"), "w", encoding="utf-8") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
