#!/usr/bin/python3
"""A small GTK 3 window for the bridge's accessibility tests: a button that changes a label, a
text field, a password field and a second button; prints READY once shown."""
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib

win = Gtk.Window(title="bridge test window")
win.set_default_size(400, 300)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
label = Gtk.Label(label="count 0")
press = Gtk.Button(label="Press me")
other = Gtk.Button(label="Other")
entry = Gtk.Entry()
entry.set_text("hello field")
secret = Gtk.Entry()
secret.set_visibility(False)
secret.set_text("hunter2")
count = [0]


def clicked(_button):
    count[0] += 1
    label.set_text("count %d" % count[0])


press.connect("clicked", clicked)
for w in (label, press, other, entry, secret):
    box.pack_start(w, False, False, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()
GLib.idle_add(lambda: print("READY", flush=True) and False)
Gtk.main()
