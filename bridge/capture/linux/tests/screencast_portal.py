"""A desktop portal on a test's own session bus that speaks org.freedesktop.portal.ScreenCast
(CreateSession, SelectSources, Start and the Request and Session objects) and answers as a desktop
would in the cases the real desktop stack cannot be made to show: a restore token it does not
know, what the user then chooses in its dialog, and Start answers without a token or a stream.

usage: screencast_portal.py MODE KNOWN_TOKEN
MODE, for a Start whose restore token is not KNOWN_TOKEN (the portal ignores it and asks):
  allow       the user shares: the answer carries the stream and a new token
  refuse      the user cancels: response 1
  no-token    the user shares, and the answer carries the stream but no token
  no-stream   the user shares, and the answer carries a new token but no stream
A Start with KNOWN_TOKEN is answered at once, without a dialog, with the stream and that token.

Prints "ready" once it owns the portal's name, then one line per Start: "restored TOKEN" or
"dialog TOKEN" (the token it was given, "-" for none).
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
OBJECT_PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
# The shared monitor: its PipeWire node and size.
NODE = 77
SIZE = (1024, 768)
NEW_TOKEN = "9f0c2a4e-1b3d-4c5e-8f7a-6b5c4d3e2f1a"

mode, known = sys.argv[1], sys.argv[2]


def say(*words):
    print(*words, flush=True)


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method(REQUEST)
    def Close(self):
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.restore_token = None

    @dbus.service.method(SESSION)
    def Close(self):
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, OBJECT_PATH)
        self.bus = bus
        self.sessions = {}

    def answer(self, sender, options, code, results):
        """Exports the call's Request object and sends its Response once the call has returned."""
        caller = sender[1:].replace(".", "_")
        path = "%s/request/%s/%s" % (OBJECT_PATH, caller, options["handle_token"])
        request = Request(self.bus, path)

        def respond():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        GLib.idle_add(respond)
        return dbus.ObjectPath(path)

    @dbus.service.method(SCREENCAST, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        caller = sender[1:].replace(".", "_")
        path = "%s/session/%s/%s" % (OBJECT_PATH, caller, options["session_handle_token"])
        self.sessions[path] = Session(self.bus, path)
        return self.answer(sender, options, 0, {"session_handle": dbus.String(path)})

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        self.sessions[str(session)].restore_token = options.get("restore_token")
        return self.answer(sender, options, 0, {})

    @dbus.service.method(SCREENCAST, in_signature="osa{sv}", out_signature="o",
                         sender_keyword="sender")
    def Start(self, session, parent_window, options, sender=None):
        given = self.sessions[str(session)].restore_token
        stream = dbus.Struct((dbus.UInt32(NODE), dbus.Dictionary(
            {"size": dbus.Struct((dbus.Int32(SIZE[0]), dbus.Int32(SIZE[1])), signature="ii"),
             "source_type": dbus.UInt32(1)}, signature="sv")), signature="ua{sv}")
        streams = dbus.Array([stream], signature="(ua{sv})")
        if given is not None and str(given) == known:
            say("restored", given)
            return self.answer(sender, options, 0, {"streams": streams,
                                                    "restore_token": dbus.String(known)})
        say("dialog", "-" if given is None else given)
        if mode == "refuse":
            return self.answer(sender, options, 1, {})
        results = {"streams": streams, "restore_token": dbus.String(NEW_TOKEN)}
        if mode == "no-token":
            del results["restore_token"]
        elif mode == "no-stream":
            del results["streams"]
        return self.answer(sender, options, 0, results)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
say("ready")
GLib.MainLoop().run()
