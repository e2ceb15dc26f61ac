#!/usr/bin/python3
"""The desktop around a local run of Kestrova on a bus and display of its own.

scripts/run starts this beside the program when the run has no desktop session (a virtual
display and a private session bus), when the program runs on a private bus of its own, or
when screenshots are asked for. On the session bus of DBUS_SESSION_BUS_ADDRESS it plays:

  - with --tray, the tray host (org.kde.StatusNotifierWatcher), which the program's icon
    registers with;
  - with --notifications, the notification server (org.freedesktop.Notifications), which
    prints every notification the program shows, the posture reminders among them, on
    standard output;

and with --shots DIR it writes a PNG of the whole display every --every seconds into DIR
(panel-NNNN.png, the newest --keep of them, and latest.png), asking the program to show its
panel before each one, as a second launch of it would. It runs until SIGINT or SIGTERM.
"""

import argparse
import os
import signal
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

NOTIFICATIONS_NAME = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""


def say(text):
    print(f"desktop: {text}", flush=True)


class Desktop:
    def __init__(self, options):
        self.options = options
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []
        self.notified = 0
        self.shot = 0
        self.owned = []

    def export(self, name, path, xml, on_call, get_property=None):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        self.bus.register_object(path, info, on_call, get_property, None)
        self.owned.append(Gio.bus_own_name_on_connection(
            self.bus, name, Gio.BusNameOwnerFlags.NONE, None,
            lambda _bus, lost: say(f"another program owns {lost}")))

    def watcher_call(self, _bus, sender, _path, _interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            # An item names its bus name, or only its object path on the caller's connection.
            item = sender + service if service.startswith("/") else service
            if item not in self.items:
                self.items.append(item)
                say("the tray icon is registered")
            self.bus.emit_signal(None, "/StatusNotifierWatcher", WATCHER_NAME,
                                 "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def watcher_property(self, _bus, _sender, _path, _interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def notifications_call(self, _bus, _sender, _path, _interface, method, parameters, invocation):
        if method == "Notify":
            _app, _replaces, _icon, summary, body, _actions, _hints, _timeout = parameters.unpack()
            self.notified += 1
            say(f"notification: {summary}" + (f" — {body}" if body else ""))
            invocation.return_value(GLib.Variant("(u)", (self.notified,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("kestrova-local", "Kestrova", "1", "1.2")))
        else:
            invocation.return_value(None)

    def show_panel(self):
        """Asks the program to show its panel, as a second launch does (GApplication activate)."""
        path = "/" + self.options.app_id.replace(".", "/")
        self.bus.call(self.options.app_id, path, "org.freedesktop.Application", "Activate",
                      GLib.Variant("(a{sv})", ({},)), None, Gio.DBusCallFlags.NO_AUTO_START,
                      -1, None, None)

    def take_shot(self):
        root = Gdk.get_default_root_window()
        picture = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
        if picture is not None:
            self.shot += 1
            folder = self.options.shots
            name = os.path.join(folder, f"panel-{self.shot:04d}.png")
            partial = os.path.join(folder, ".partial.png")
            picture.savev(partial, "png", [], [])
            os.replace(partial, name)
            picture.savev(partial, "png", [], [])
            os.replace(partial, os.path.join(folder, "latest.png"))
            old = os.path.join(folder, f"panel-{self.shot - self.options.keep:04d}.png")
            if self.shot > self.options.keep and os.path.exists(old):
                os.remove(old)
            if self.shot == 1:
                say(f"first screenshot: {name}")
        self.show_panel()
        return GLib.SOURCE_CONTINUE

    def run(self):
        if self.options.tray:
            self.export(WATCHER_NAME, "/StatusNotifierWatcher", WATCHER_XML, self.watcher_call,
                        self.watcher_property)
        if self.options.notifications:
            self.export(NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_XML,
                        self.notifications_call)
        loop = GLib.MainLoop()
        for number in (signal.SIGINT, signal.SIGTERM):
            GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, loop.quit)
        if self.options.shots:
            if Gdk.Display.get_default() is None:
                say("no display to take screenshots of")
                return 1
            os.makedirs(self.options.shots, exist_ok=True)
            for name in os.listdir(self.options.shots):
                if name == "latest.png" or (name.startswith("panel-") and name.endswith(".png")):
                    os.remove(os.path.join(self.options.shots, name))
            GLib.timeout_add_seconds(self.options.every, self.take_shot)
        loop.run()
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tray", action="store_true", help="be the tray host")
    parser.add_argument("--notifications", action="store_true",
                        help="be the notification server")
    parser.add_argument("--shots", help="folder for the screenshots")
    parser.add_argument("--every", type=int, default=5, help="seconds between screenshots")
    parser.add_argument("--keep", type=int, default=60, help="how many screenshots to keep")
    parser.add_argument("--app-id", default="dalvene.zaviri.kestrova",
                        help="the program's application id on the bus")
    return Desktop(parser.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
