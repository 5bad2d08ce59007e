"""Answers the desktop portal's remote-desktop dialog through the accessibility layer, as a user
would: "share" allows remote interaction and presses Share, "cancel" presses Cancel.

usage: portal_dialog.py share|cancel SECONDS
Prints "answered" once the button was pressed. Every wait ends within SECONDS: it exits with 1
when no dialog came in time, 2 when the dialog could not be answered in time.
"""
import sys
import time
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

POLL = 0.1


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


def checked(node):
    return node.get_state_set().contains(Atspi.StateType.CHECKED)


def answer(dialog, choice, deadline):
    """Presses the chosen button; False when the dialog lacks what is needed or time runs out."""
    nodes = list(walk(dialog))
    if choice == "share":
        allow = named(nodes, Atspi.Role.CHECK_BOX, "Allow remote interaction")
        if allow is None:
            return False
        if not checked(allow):
            allow.get_action_iface().do_action(0)
        while not checked(allow):
            if time.monotonic() >= deadline:
                return False
            time.sleep(POLL)
        button = named(nodes, Atspi.Role.PUSH_BUTTON, "Share")
    else:
        button = named(nodes, Atspi.Role.PUSH_BUTTON, "Cancel")
    if button is None:
        return False
    button.get_action_iface().do_action(0)
    return True


def main():
    choice = sys.argv[1]
    deadline = time.monotonic() + float(sys.argv[2])
    dialog = None
    while dialog is None and time.monotonic() < deadline:
        try:
            dialog = find_dialog()
        except Exception:  # an application that went away while being walked
            dialog = None
        if dialog is None:
            time.sleep(POLL)
    if dialog is None:
        return 1
    # The dialog may still be filling in its widgets: try again until the deadline.
    while time.monotonic() < deadline:
        try:
            if answer(dialog, choice, deadline):
                print("answered", flush=True)
                return 0
        except Exception:
            pass
        time.sleep(POLL)
    return 2


sys.exit(main())
