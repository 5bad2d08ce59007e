"""Time limits of the tests' waits on outside programs, for the Python drivers and peers.

The counterpart of time_limits.hpp beside this file: a limit at its call site is sized for a
loaded two-core machine, and VORNALITH_TEST_TIME_SCALE (a number, 1 when unset) scales them all.
A wait that runs out says how long it waited, its limit and the machine's load average.

A script elsewhere in the tree imports it with
    sys.path.insert(0, os.path.join(<repository>, "proto", "tests"))
"""
import os
import time

SCALE_VARIABLE = "VORNALITH_TEST_TIME_SCALE"
MIN_SCALE = 1.0
MAX_SCALE = 50.0


def _read_scale():
    try:
        factor = float(os.environ.get(SCALE_VARIABLE, "") or MIN_SCALE)
    except ValueError:
        return MIN_SCALE
    if not factor >= MIN_SCALE:
        return MIN_SCALE
    return min(factor, MAX_SCALE)


SCALE = _read_scale()


def limit(seconds):
    """`seconds` (sized for a loaded two-core machine) times the factor."""
    return seconds * SCALE


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def waited(since, limit_seconds):
    """For a failure message: how long since `since` (time.monotonic()), of which limit."""
    return (f"after {time.monotonic() - since:.1f} s of a {limit_seconds:.1f} s limit "
            f"(time scale {SCALE:g}, load average {load_average()})")


class Deadline:
    """A limit started now."""

    def __init__(self, seconds):
        self.start = time.monotonic()
        self.limit = limit(seconds)

    def left(self):
        return max(0.0, self.start + self.limit - time.monotonic())

    def passed(self):
        return self.left() <= 0

    def report(self):
        return waited(self.start, self.limit)

