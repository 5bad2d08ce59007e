"""A GTK 3 window for the Wayland input tests: it fills the output, takes the keyboard focus and
prints each event it receives, one line each:

    key <down 0|1> <keycode> <keysym> <state>
    button <down 0|1> <number>
    motion <x> <y>
    enter <x> <y>
    scroll <dx> <dy>

"ready" comes first, once the window is on the screen; "focus" when it gets the keyboard focus
(which needs a keyboard on the seat). With --fullscreen the window asks to cover its output, so
that its coordinates are the output's.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

# Lines are written in batches, when the main loop has nothing else to do: a write per event would
# make the window slower than fast typing, and a client that falls behind is dropped by the
# compositor.
pending = []


def out(*words):
    pending.append(" ".join(str(w) for w in words))
    if len(pending) == 1:
        GLib.idle_add(flush, priority=GLib.PRIORITY_LOW)


def flush():
    sys.stdout.write("\n".join(pending) + "\n")
    sys.stdout.flush()
    pending.clear()
    return False


window = Gtk.Window(title="recorder")
window.add_events(Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.KEY_RELEASE_MASK
                  | Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK
                  | Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.ENTER_NOTIFY_MASK
                  | Gdk.EventMask.SCROLL_MASK
                  | Gdk.EventMask.SMOOTH_SCROLL_MASK)
ready = [False]


def on_realize(w):
    # Every motion event is reported, not only the last of each frame.
    w.get_window().set_event_compression(False)


def on_map(*_):
    if not ready[0]:
        ready[0] = True
        out("ready")
    return False


def on_focus(*_):
    out("focus")
    return False


def on_key(_w, e):
    out("key", int(e.type == Gdk.EventType.KEY_PRESS), e.hardware_keycode, e.keyval, int(e.state))
    return True


def on_button(_w, e):
    if e.type in (Gdk.EventType.BUTTON_PRESS, Gdk.EventType.BUTTON_RELEASE):
        out("button", int(e.type == Gdk.EventType.BUTTON_PRESS), e.button)
    return True


def on_motion(_w, e):
    out("motion", round(e.x), round(e.y))
    return True


def on_enter(_w, e):
    out("enter", round(e.x), round(e.y))
    return True


def on_scroll(_w, e):
    if e.direction == Gdk.ScrollDirection.SMOOTH:
        _, dx, dy = e.get_scroll_deltas()
        out("scroll", round(dx), round(dy))
    else:
        steps = {Gdk.ScrollDirection.UP: (0, -1), Gdk.ScrollDirection.DOWN: (0, 1),
                 Gdk.ScrollDirection.LEFT: (-1, 0), Gdk.ScrollDirection.RIGHT: (1, 0)}
        out("scroll", *steps[e.direction])
    return True


window.connect("realize", on_realize)
window.connect("map-event", on_map)
window.connect("focus-in-event", on_focus)
window.connect("key-press-event", on_key)
window.connect("key-release-event", on_key)
window.connect("button-press-event", on_button)
window.connect("button-release-event", on_button)
window.connect("motion-notify-event", on_motion)
window.connect("enter-notify-event", on_enter)
window.connect("scroll-event", on_scroll)
window.connect("destroy", Gtk.main_quit)
if "--fullscreen" in sys.argv[1:]:
    window.fullscreen()
window.show_all()
Gtk.main()
