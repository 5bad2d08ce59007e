"""A full-screen GTK 3 window for the Wayland capture tests: four quadrants of known colours.

usage: wayland_painter.py CONTROL_FILE
The control file holds a number n: the colours are rotated n quadrants on (read every 50 ms; a
missing file counts as 0). After each drawing of a new n it prints "drawn <n>".
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

# Top left, top right, bottom left, bottom right; kept in step with wayland_test.cpp.
COLOURS = [(220, 30, 40), (30, 200, 60), (40, 60, 210), (240, 240, 240)]
turn = [0]
drawn = [-1]
# A small square at the top left corner changes all the time, so that the compositor always has a
# new frame to send (it sends none while the screen stays still).
TICKER = 8
tick = [0]


def draw(widget, cr):
    width, height = widget.get_allocated_width(), widget.get_allocated_height()
    for i in range(4):
        r, g, b = COLOURS[(i + turn[0]) % 4]
        cr.set_source_rgb(r / 255, g / 255, b / 255)
        cr.rectangle((i % 2) * width / 2, (i // 2) * height / 2, width / 2 + 1, height / 2 + 1)
        cr.fill()
    cr.set_source_rgb((tick[0] % 2) * 0.5, 0, 0)
    cr.rectangle(0, 0, TICKER, TICKER)
    cr.fill()
    if drawn[0] != turn[0]:
        drawn[0] = turn[0]
        # After the frame that carries this drawing has been presented.
        GLib.timeout_add(100, lambda n=turn[0]: (print("drawn", n, flush=True), False)[1])
    return False


def ticking():
    tick[0] += 1
    area.queue_draw_area(0, 0, TICKER, TICKER)
    return True


def check():
    try:
        with open(sys.argv[1]) as f:
            wanted = int(f.read().strip() or "0")
    except (OSError, ValueError):
        wanted = turn[0]
    if wanted != turn[0]:
        turn[0] = wanted
        area.queue_draw()
    return True


window = Gtk.Window(title="painter")
area = Gtk.DrawingArea()
area.connect("draw", draw)
window.add(area)
window.connect("destroy", Gtk.main_quit)
window.fullscreen()
window.show_all()
GLib.timeout_add(50, check)
GLib.timeout_add(50, ticking)
Gtk.main()
