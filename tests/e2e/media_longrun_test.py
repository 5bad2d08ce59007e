#!/usr/bin/python3
"""A long run of the real desktop's media to an independent viewer: `vornalith --local` with its
real bridge capturing a private Xvfb (a small X client keeps the screen moving) and the monitor of
a PulseAudio null sink fed by a sine, reached over the local socket by Debian's aiortc, which
decodes the H.264 video and the Opus sound. The bridge is killed twice along the way: after each
new bridge is ready the video comes back by itself, starting with a key frame, without the viewer
asking again; the sound comes back too and runs at 50 Opus frames a second between the
restarts; and the bridge's resident memory is sampled throughout and reported.

Usage: media_longrun_test.py VORNALITH_EXE BRIDGE_EXE
Environment: VORNALITH_LONGRUN_SECONDS, the length of the stream in seconds (default 60).
Run by hand for now: on the current tree the desktop sometimes ends the session by itself
("closed") during the run, which is still being looked into.
"""
import asyncio
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from aiortc.codecs import h264

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_local_test import (  # noqa: E402
    DEBIAN_OPENH264, OPENH264_FILE, Failure, LocalViewer)

VORNALITH_EXE, BRIDGE_EXE = sys.argv[1:3] if len(sys.argv) >= 3 else (None, None)
SECONDS = float(os.environ.get("VORNALITH_LONGRUN_SECONDS", "60"))
SCREEN = (1280, 720)
STREAM_ID = 3
PING_ID = 4
KILLS = 2
# From a new bridge's "ready" to the first frame of the video it brings back.
RESUME_LIMIT = 2.0
# Opus frames of 20 ms a second, and how far a stretch between restarts may stray from that.
AUDIO_RATE = 50.0
AUDIO_TOLERANCE = 2.0
# Sound counted between restarts leaves out this much after a resume, while the stream settles.
AUDIO_SETTLE = 3.0
MEMORY_PERIOD = 0.5
# RTP ticks of video a second.
VIDEO_CLOCK = 90000

# Stands where the service looks for its bridge and runs the real one (dying with it), passing its
# events through untouched; it notes when each bridge has sent its "ready" event, the moment the
# video is to come back from.
BRIDGE_WRAPPER = r"""#!/usr/bin/python3
import ctypes, os, signal, subprocess, sys, time
real = os.path.join(os.path.dirname(os.path.abspath(__file__)), "real", "vornalith-bridge")
if sys.argv[1:2] == ["check"]:
    os.execv(real, [real] + sys.argv[1:])
libc = ctypes.CDLL(None, use_errno=True)
child = subprocess.Popen([real] + sys.argv[1:], stdout=subprocess.PIPE,
                         preexec_fn=lambda: libc.prctl(1, signal.SIGKILL))
out = child.stdout.fileno()
def exact(n):
    data = b""
    while len(data) < n:
        more = os.read(out, n - len(data))
        if not more:
            raise EOFError
        data += more
    return data
def put(data):
    while data:
        data = data[os.write(1, data):]
try:
    while True:
        head = exact(4)
        text = exact(int.from_bytes(head, "little"))
        size = exact(4)
        put(head + text + size + exact(int.from_bytes(size, "little")))
        if text.startswith(b'{"type":"ready"'):
            with open(os.environ["LONGRUN_READIES"], "a") as f:
                f.write(f"{time.monotonic()} {child.pid}\n")
            break
    while os.splice(out, 1, 1 << 20):
        pass
except (EOFError, OSError):
    pass
code = child.wait()
if code < 0:
    os.kill(os.getpid(), -code)
sys.exit(code)
"""

# Keeps the X screen changing, so that the capture has frames to send.
ANIMATOR = r"""
import time
from Xlib import X, display
d = display.Display()
s = d.screen()
w = s.root.create_window(0, 0, s.width_in_pixels, s.height_in_pixels, 0, s.root_depth,
                         X.InputOutput, X.CopyFromParent, background_pixel=s.black_pixel)
w.map()
gc = w.create_gc(foreground=s.white_pixel)
i = 0
while True:
    gc.change(foreground=(i * 2654435761) & 0xffffff)
    w.fill_rectangle(gc, (i * 37) % (s.width_in_pixels - 200), (i * 23) % (s.height_in_pixels - 200),
                     200, 200)
    d.flush()
    i += 1
    time.sleep(1 / 30)
"""


def nal_types(data):
    """The NAL unit types of an Annex B access unit."""
    types = []
    at = data.find(b"\x00\x00\x01")
    while at >= 0 and at + 3 < len(data):
        types.append(data[at + 3] & 0x1f)
        at = data.find(b"\x00\x00\x01", at + 3)
    return types


class Decoded:
    """Every H.264 access unit that aiortc hands its decoder: arrival time, RTP timestamp and
    whether it holds a key frame."""

    def __init__(self):
        self.units = []
        self.lock = threading.Lock()
        original = h264.H264Decoder.decode
        units, lock = self.units, self.lock

        def decode(decoder, encoded_frame):
            with lock:
                units.append((time.monotonic(), encoded_frame.timestamp,
                              5 in nal_types(encoded_frame.data)))
            return original(decoder, encoded_frame)

        h264.H264Decoder.decode = decode

    def snapshot(self):
        with self.lock:
            return list(self.units)


class MediaLongRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vornalith-longrun-")
        cls.processes = []
        runtime = os.path.join(cls.dir, "run")
        os.makedirs(runtime, mode=0o700)
        pulse_socket = os.path.join(runtime, "native")
        env = dict(os.environ, HOME=cls.dir, XDG_RUNTIME_DIR=runtime,
                   XDG_CACHE_HOME=os.path.join(cls.dir, "cache"),
                   PULSE_SERVER="unix:" + pulse_socket)
        env.pop("WAYLAND_DISPLAY", None)
        cls.start(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                   "--load=module-native-protocol-unix socket=" + pulse_socket
                   + " auth-anonymous=1",
                   "--load=module-null-sink sink_name=testsink",
                   "--load=module-sine sink=testsink frequency=440"], env)
        end = time.monotonic() + 20
        while subprocess.call(["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) != 0:
            if time.monotonic() > end:
                raise RuntimeError("PulseAudio did not start")
            time.sleep(0.1)

        read, write = os.pipe()
        cls.start(["Xvfb", "-displayfd", str(write), "-screen", "0",
                   f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp"], env, pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as f:
            env["DISPLAY"] = ":" + f.readline().strip()
        cls.start(["/usr/bin/python3", "-c", ANIMATOR], env)

        bin_dir = os.path.join(cls.dir, "bin")
        os.makedirs(os.path.join(bin_dir, "real"))
        shutil.copy(VORNALITH_EXE, bin_dir)
        shutil.copy(BRIDGE_EXE, os.path.join(bin_dir, "real"))
        wrapper = os.path.join(bin_dir, "vornalith-bridge")
        with open(wrapper, "w") as f:
            f.write(BRIDGE_WRAPPER)
        os.chmod(wrapper, 0o755)
        cls.readies_path = os.path.join(cls.dir, "readies")
        env["LONGRUN_READIES"] = cls.readies_path
        cache = os.path.join(cls.dir, "cache", "vornalith")
        os.makedirs(cache)
        shutil.copy(DEBIAN_OPENH264, os.path.join(cache, OPENH264_FILE))
        cls.config = os.path.join(cls.dir, "client.toml")
        cls.log_path = os.path.join(cls.dir, "service.log")
        cls.log = open(cls.log_path, "wb")
        cls.service = cls.start([os.path.join(bin_dir, "vornalith"), "--config", cls.config,
                                 "--local"], env, stdin=subprocess.PIPE, stdout=cls.log,
                                stderr=cls.log)
        cls.socket = os.path.join(cls.dir, "client.sock")
        end = time.monotonic() + 60
        while not os.path.exists(cls.socket) and time.monotonic() < end:
            time.sleep(0.1)
        if not os.path.exists(cls.socket):
            raise RuntimeError("the local vornalith did not come up: " + cls.service_log())

    @classmethod
    def start(cls, argv, env, **options):
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stdout", subprocess.DEVNULL)
        options.setdefault("stderr", subprocess.DEVNULL)
        process = subprocess.Popen(argv, env=env, **options)
        cls.processes.append(process)
        return process

    @classmethod
    def tearDownClass(cls):
        for process in reversed(cls.processes):
            process.kill()
            process.wait()
        cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def service_log(cls):
        with open(cls.log_path, errors="replace") as f:
            return f.read()

    def bridge_pid(self):
        """The real bridge: the child of the wrapper that the service runs."""
        try:
            for task in os.listdir(f"/proc/{self.service.pid}/task"):
                with open(f"/proc/{self.service.pid}/task/{task}/children") as f:
                    for wrapper in f.read().split():
                        with open(f"/proc/{wrapper}/task/{wrapper}/children") as g:
                            for pid in g.read().split():
                                return int(pid)
        except OSError:
            pass
        return None

    def readies(self):
        """The times at which bridges sent "ready"."""
        try:
            with open(self.readies_path) as f:
                return [float(line.split()[0]) for line in f if line.strip()]
        except OSError:
            return []

    @staticmethod
    def rss_mib(pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024
        except OSError:
            pass
        return None

    def test_media_outlast_two_bridge_kills(self):
        decoded = Decoded()
        memory = []    # (time, bridge pid, RSS in MiB)
        audio = []     # arrival times of decoded Opus frames
        kills = []     # (time of the kill, pid killed)
        streaming = []  # when the viewer asked for the streams
        states = []     # the viewer's connection states, seconds after the start
        started = time.monotonic()

        async def sample_memory():
            while True:
                pid = self.bridge_pid()
                rss = self.rss_mib(pid) if pid else None
                if rss is not None:
                    memory.append((time.monotonic(), pid, rss))
                await asyncio.sleep(MEMORY_PERIOD)

        async def drain(track, times):
            while True:
                await track.recv()
                times.append(time.monotonic())

        async def body(viewer):
            streaming.append(time.monotonic())
            reply = await viewer.request(STREAM_ID, "stream", video=True, audio=True)
            self.assertTrue(reply["ok"], reply)
            await viewer.frames("video", 1)
            await viewer.frames("audio", 1)
            video_times = []
            drains = [asyncio.ensure_future(drain(viewer.tracks["video"], video_times)),
                      asyncio.ensure_future(drain(viewer.tracks["audio"], audio))]
            began = time.monotonic()
            for k in range(1, KILLS + 1):
                await asyncio.sleep(began + SECONDS * k / (KILLS + 1) - time.monotonic())
                pid = self.bridge_pid()
                self.assertIsNotNone(pid, "no bridge runs")
                kills.append((time.monotonic(), pid))
                os.kill(pid, signal.SIGKILL)
            await asyncio.sleep(began + SECONDS - time.monotonic())
            pong = await viewer.request(PING_ID, "ping")
            self.assertTrue(pong["ok"], pong)
            for task in drains:
                task.cancel()
            return video_times, list(viewer.statuses), list(viewer.notices)

        async def main():
            helpers = [asyncio.ensure_future(sample_memory())]
            viewer = LocalViewer(self.socket, session="media-longrun")
            viewer.pc.on("connectionstatechange", lambda: states.append(
                (round(time.monotonic() - started, 1), viewer.pc.connectionState)))
            await viewer.connect()
            try:
                await viewer.offer()
                return await body(viewer)
            finally:
                await viewer.close()
                # The bridge after the session: idle again.
                await asyncio.sleep(3)
                for task in helpers:
                    task.cancel()

        try:
            video, statuses, notices = asyncio.run(main())
        except (Failure, asyncio.TimeoutError, KeyError) as e:
            self.fail(f"{e!r}; kills at {[round(t - started, 1) for t, _ in kills]} s; "
                      f"connection {states}\n{self.service_log()}")
        units = decoded.snapshot()
        log = self.service_log()
        readies = self.readies()

        self.assertEqual(notices, [])
        # The first video, then one more for each new bridge.
        self.assertEqual(len(statuses), KILLS + 1, statuses)
        report = []
        problems = []
        ready_times = []
        for k, (killed_at, pid) in enumerate(kills):
            ready = [t for t in readies if t > killed_at]
            if not ready:
                problems.append(f"no bridge was ready after kill {k + 1}")
                continue
            ready_at = ready[0]
            ready_times.append(ready_at)
            # Frames of the killed bridge may still complete after the ready (resent packets): the
            # new bridge's stream is the one whose clock is past the kill.
            before = [ts for t, ts, _ in units if t < killed_at]
            fresh = max(before) + VIDEO_CLOCK // 2 if before else 0
            after = [(t, key) for t, ts, key in units if t > ready_at and ts > fresh]
            if not after:
                problems.append(f"no video after the bridge of kill {k + 1} was ready")
                continue
            resumed = after[0][0] - ready_at
            report.append(f"kill {k + 1}: bridge ready {ready_at - killed_at:.2f} s after the "
                          f"kill, video {resumed:.2f} s after the ready, first "
                          f"{'a key frame' if after[0][1] else 'no key frame'}")
            if resumed > RESUME_LIMIT or not after[0][1]:
                problems.append(report[-1])

        # Sound between the restarts: from a settled resume to the next kill or the end.
        ends = [t for t, _ in kills] + [max(audio)]
        starts = [min(audio) + AUDIO_SETTLE]
        for ready_at in ready_times:
            resumed = [t for t in audio if t > ready_at]
            if resumed:
                starts.append(resumed[0] + AUDIO_SETTLE)
            else:
                problems.append("no sound after a bridge was ready")
        for k, (start, end) in enumerate(zip(starts, ends)):
            frames = len([t for t in audio if start <= t < end])
            rate = frames / (end - start)
            report.append(f"sound stretch {k + 1}: {rate:.1f} Opus frames a second of "
                          f"{AUDIO_RATE:.0f}")
            if abs(rate - AUDIO_RATE) > AUDIO_TOLERANCE:
                problems.append(report[-1])

        gaps = [b - a for a, b in zip(video, video[1:])]
        idle = [m for m in memory if m[0] < streaming[0]] or memory[:1]
        first_rss, peak_rss, last_rss = idle[-1][2], max(m[2] for m in memory), memory[-1][2]
        report.append(f"bridge RSS: start {first_rss:.0f} MiB (idle, before streaming), peak "
                      f"{peak_rss:.0f} MiB, end {last_rss:.0f} MiB (the last bridge, idle after "
                      f"the session) ({len(memory)} samples over "
                      f"{memory[-1][0] - memory[0][0]:.0f} s)")
        report.append(f"video: {len(video)} frames in {SECONDS:.0f} s, longest gap "
                      f"{max(gaps):.2f} s; {sum(1 for _, _, key in units if key)} key frames")
        print("\n".join(report), file=sys.stderr)
        self.assertEqual(problems, [], log)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
