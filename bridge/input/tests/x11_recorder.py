"""An X client for the input tests: one window over the whole screen that holds the keyboard focus
and prints each key, button and motion event it receives, one line each:

    key <down 0|1> <keycode> <keysym> <state>
    button <down 0|1> <number>
    motion <x> <y>

The keysym is what the client makes of the key with the keymap it holds at that moment (core
rules: the second keysym of the keycode when Shift is down). "ready" comes first, once the window
is mapped and focused.
"""
import sys

from Xlib import X, display

d = display.Display()
screen = d.screen()
window = screen.root.create_window(
    0, 0, screen.width_in_pixels, screen.height_in_pixels, 0, screen.root_depth,
    X.InputOutput, X.CopyFromParent,
    event_mask=(X.KeyPressMask | X.KeyReleaseMask | X.ButtonPressMask | X.ButtonReleaseMask
                | X.PointerMotionMask | X.StructureNotifyMask))
window.map()
while d.next_event().type != X.MapNotify:
    pass
window.set_input_focus(X.RevertToParent, X.CurrentTime)
d.sync()
print("ready", flush=True)


def keysym_of(keycode, state):
    if state & X.ShiftMask:
        shifted = d.keycode_to_keysym(keycode, 1)
        if shifted:
            return shifted
    return d.keycode_to_keysym(keycode, 0)


# Lines go out in batches: one write per burst of events keeps the client ahead of fast typing.
while True:
    if not d.pending_events():
        sys.stdout.flush()
    e = d.next_event()
    if e.type == X.MappingNotify:
        d.refresh_keyboard_mapping(e)
    elif e.type in (X.KeyPress, X.KeyRelease):
        print("key", int(e.type == X.KeyPress), e.detail, keysym_of(e.detail, e.state), e.state)
    elif e.type in (X.ButtonPress, X.ButtonRelease):
        print("button", int(e.type == X.ButtonPress), e.detail)
    elif e.type == X.MotionNotify:
        print("motion", e.root_x, e.root_y)
