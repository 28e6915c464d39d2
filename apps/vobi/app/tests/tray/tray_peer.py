#!/usr/bin/env python3
"""The desktop's side of the tray, for the tray tests: a StatusNotifierWatcher
that records the items registering with it, a notification server that
records every notice it is sent, and a host that reads an item's properties
and menu and clicks its rows.

It speaks one JSON object per line: commands on standard input, events and
answers on standard output. Every answer carries the "to" of its command.

  --watcher        own org.kde.StatusNotifierWatcher
  --notifications  own org.freedesktop.Notifications

Events: {"event": "ready"} once the names are owned; "registered" (an item
registered), "notify" (a notice arrived, with the id it was given), "signal"
(a signal of an item or its menu), "name_lost" (an item's bus name went),
"reply" and "error" (command results).

Commands: {"cmd": "get_all", "dest", "path", "interface"}, {"cmd": "layout",
"dest"}, {"cmd": "click", "dest", "id"}, {"cmd": "invoke", "id", "action"}
(the user picked a notice's button), {"cmd": "close", "id", "reason"},
{"cmd": "quit"}.
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def plain(value):
    """A D-Bus value as JSON: byte arrays as hexadecimal text."""
    if isinstance(value, (bytes, bytearray, dbus.ByteArray)):
        return bytes(value).hex()
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def emit(**event):
    sys.stdout.write(json.dumps(event, sort_keys=True) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(str(service))
        emit(event="registered", service=str(service), sender=str(sender))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.last_id = 0

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, sender=None):
        self.last_id += 1
        emit(event="notify", id=self.last_id, sender=str(sender), app_name=plain(app_name),
             replaces_id=plain(replaces_id), app_icon=plain(app_icon), summary=plain(summary), body=plain(body),
             actions=plain(actions), hints=plain(hints), expire_timeout=plain(expire_timeout))
        return dbus.UInt32(self.last_id)

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, id):
        self.NotificationClosed(id, dbus.UInt32(3))

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("tray-peer", "vobi tests", "1", "1.2")

    @dbus.service.signal(NOTIFICATIONS, signature="us")
    def ActionInvoked(self, id, action_key):
        pass

    @dbus.service.signal(NOTIFICATIONS, signature="uu")
    def NotificationClosed(self, id, reason):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    keep = []
    if "--watcher" in sys.argv:
        keep.append(dbus.service.BusName(WATCHER, bus, do_not_queue=True))
        watcher = Watcher(bus)
    if "--notifications" in sys.argv:
        keep.append(dbus.service.BusName(NOTIFICATIONS, bus, do_not_queue=True))
        notifications = Notifications(bus)

    def on_signal(*args, **where):
        emit(event="signal", interface=where["interface"], member=where["member"], sender=where["sender"],
             path=where["path"], args=plain(list(args)))

    def on_owner_changed(name, old, new):
        if name.startswith(ITEM) and old and not new:
            emit(event="name_lost", name=str(name))

    bus.add_signal_receiver(on_owner_changed, signal_name="NameOwnerChanged", dbus_interface="org.freedesktop.DBus",
                            bus_name="org.freedesktop.DBus")

    for interface in (ITEM, MENU):
        bus.add_signal_receiver(on_signal, dbus_interface=interface, interface_keyword="interface",
                                member_keyword="member", sender_keyword="sender", path_keyword="path",
                                byte_arrays=True)

    def answer(command, value):
        emit(event="reply", to=command["cmd"], value=plain(value))

    def run(command):
        name = command["cmd"]
        if name == "quit":
            loop.quit()
            return
        if name == "get_all":
            proxy = bus.get_object(command["dest"], command["path"], introspect=False)
            answer(command, proxy.GetAll(command["interface"], dbus_interface=dbus.PROPERTIES_IFACE,
                                         byte_arrays=True))
        elif name == "layout":
            proxy = bus.get_object(command["dest"], "/MenuBar", introspect=False)
            answer(command, proxy.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU))
        elif name == "click":
            proxy = bus.get_object(command["dest"], "/MenuBar", introspect=False)
            proxy.Event(dbus.Int32(command["id"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                        dbus_interface=MENU)
            answer(command, None)
        elif name == "invoke":
            notifications.ActionInvoked(dbus.UInt32(command["id"]), command["action"])
            notifications.NotificationClosed(dbus.UInt32(command["id"]), dbus.UInt32(2))
            answer(command, None)
        elif name == "close":
            notifications.NotificationClosed(dbus.UInt32(command["id"]), dbus.UInt32(command.get("reason", 1)))
            answer(command, None)
        else:
            emit(event="error", to=name, message="unknown command")

    pending = bytearray()

    def on_input(source, condition):
        # Whole lines only, every one that has come: a line left in a buffer
        # would wait for the next input.
        chunk = os.read(sys.stdin.fileno(), 65536)
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            command = json.loads(line)
            try:
                run(command)
            except dbus.DBusException as e:
                emit(event="error", to=command.get("cmd"), message=e.get_dbus_name() or str(e))
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    emit(event="ready", unique_name=str(bus.get_unique_name()))
    loop.run()


if __name__ == "__main__":
    main()
