"""Answers the desktop portal's remote-desktop dialog through the accessibility layer, as a user
would: "share" allows remote interaction and presses Share, "cancel" presses Cancel.

usage: portal_dialog.py share|cancel [SECONDS]
Prints "answered" once the button was pressed; exits with 1 when no dialog came in time.
"""
import sys
import time
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def find_dialog():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != "xdg-desktop-portal-gnome":
            continue
        for node in walk(app):
            if node.get_role() == Atspi.Role.FRAME and node.get_name() == "Remote desktop":
                return node
    return None


def named(nodes, role, words):
    return next((n for n in nodes if n.get_role() == role and words in (n.get_name() or "")), None)


answer = sys.argv[1]
deadline = time.monotonic() + float(sys.argv[2] if len(sys.argv) > 2 else 20)
dialog = None
while dialog is None and time.monotonic() < deadline:
    try:
        dialog = find_dialog()
    except Exception:  # an application that went away while being walked
        dialog = None
    if dialog is None:
        time.sleep(0.1)
if dialog is None:
    sys.exit(1)
nodes = list(walk(dialog))
if answer == "share":
    allow = named(nodes, Atspi.Role.CHECK_BOX, "Allow remote interaction")
    if allow is not None and not allow.get_state_set().contains(Atspi.StateType.CHECKED):
        allow.get_action_iface().do_action(0)
        while not allow.get_state_set().contains(Atspi.StateType.CHECKED):
            time.sleep(0.05)
    button = named(nodes, Atspi.Role.PUSH_BUTTON, "Share")
else:
    button = named(nodes, Atspi.Role.PUSH_BUTTON, "Cancel")
button.get_action_iface().do_action(0)
print("answered", flush=True)
