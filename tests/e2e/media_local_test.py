#!/usr/bin/python3
"""Video and audio of the real desktop service to an independent viewer: `vornalith --local
--test-source` with its real bridge on a private Xvfb, reached through the service's local socket
by Debian's aiortc, which offers receive-only video and audio with a "control" channel, asks for
the streams with "stream" and decodes what arrives.

Usage: media_local_test.py VORNALITH_EXE BRIDGE_EXE
"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peer",
                                "tests"))
from aiortc_signals import without_candidates  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "proto",
                                "tests"))
import time_limits  # noqa: E402

# Gather on 127.0.0.1 only, whatever interfaces the machine has.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

VORNALITH_EXE, BRIDGE_EXE = sys.argv[1:3] if len(sys.argv) >= 3 else (None, None)
SCREEN = (1280, 720)
STREAM_ID = 3
QUALITY_ID = 4
PING_ID = 5
TIME_LIMIT = time_limits.limit(60)
# Debian's OpenH264, which a build without the vendor's digests accepts under the release's name.
DEBIAN_OPENH264 = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7"
OPENH264_FILE = "libopenh264-2.6.0-linux64.8.so"


class Failure(Exception):
    pass


class LocalViewer:
    """One session offered over the local socket's signalling link."""

    def __init__(self, socket_path, session="media-e2e"):
        self.socket_path = socket_path
        self.session = session
        self.pc = RTCPeerConnection()
        self.replies = {}
        self.statuses = []
        self.notices = []
        self.reply_waiters = {}
        self.tracks = {}
        self.channel = None
        self.opened = None

    async def connect(self):
        self.reader, self.writer = await asyncio.open_unix_connection(self.socket_path)
        self.writer.write(b'{"type":"signal"}\n')
        await self.writer.drain()
        self.signals = asyncio.ensure_future(self.read_signals())

    async def send_signal(self, signal):
        self.writer.write(json.dumps(signal, separators=(",", ":")).encode() + b"\n")
        await self.writer.drain()

    async def read_signals(self):
        while True:
            line = await self.reader.readline()
            if not line:
                return
            signal = json.loads(line)
            if signal.get("session") != self.session:
                continue
            kind = signal.get("type")
            if kind == "answer":
                await self.pc.setRemoteDescription(RTCSessionDescription(signal["sdp"], "answer"))
            elif kind == "candidate":
                line = signal["candidate"]
                line = line[2:] if line.startswith("a=") else line
                line = line[len("candidate:"):] if line.startswith("candidate:") else line
                candidate = candidate_from_sdp(line)
                candidate.sdpMid = self.pc.getTransceivers()[0].mid
                await self.pc.addIceCandidate(candidate)
            elif kind == "close":
                for waiter in self.reply_waiters.values():
                    if not waiter.done():
                        waiter.set_exception(Failure("the desktop closed: " + signal["reason"]))
                return

    async def offer(self, video=True, audio=True):
        if video:
            self.pc.addTransceiver("video", direction="recvonly")
        if audio:
            self.pc.addTransceiver("audio", direction="recvonly")
        self.pc.on("track", lambda track: self.tracks.__setitem__(track.kind, track))
        self.channel = self.pc.createDataChannel("control")
        self.opened = asyncio.get_running_loop().create_future()
        self.channel.on("open", lambda: self.opened.set_result(None))
        self.channel.on("message", self.on_message)
        await self.pc.setLocalDescription(await self.pc.createOffer())
        sdp, candidates = without_candidates(self.pc.localDescription.sdp)
        await self.send_signal({"type": "offer", "session": self.session, "desktop": "local",
                                "sdp": sdp})
        for candidate in candidates:
            await self.send_signal({"type": "candidate", "session": self.session,
                                    "candidate": candidate})
        await asyncio.wait_for(self.opened, TIME_LIMIT)

    def on_message(self, message):
        if not isinstance(message, str):
            return
        control = json.loads(message)
        if control.get("type") == "status":
            self.statuses.append(control)
        elif control.get("type") == "reply":
            if control["id"] == 0:
                self.notices.append(control)
            waiter = self.reply_waiters.pop(control["id"], None)
            if waiter and not waiter.done():
                waiter.set_result(control)

    async def request(self, id, op, **fields):
        waiter = asyncio.get_running_loop().create_future()
        self.reply_waiters[id] = waiter
        self.channel.send(json.dumps({"type": "request", "id": id, "op": op, **fields}))
        return await asyncio.wait_for(waiter, TIME_LIMIT)

    async def frames(self, kind, count):
        """Decodes `count` frames of the track; returns them."""
        for _ in range(200):
            if kind in self.tracks:
                break
            await asyncio.sleep(0.05)
        track = self.tracks[kind]
        return [await asyncio.wait_for(track.recv(), time_limits.limit(20)) for _ in range(count)]

    async def close(self):
        try:
            await self.send_signal({"type": "close", "session": self.session, "reason": "done"})
        except Exception:  # noqa: BLE001 - the link may be gone
            pass
        self.signals.cancel()
        await self.pc.close()
        self.writer.close()


class MediaToLocalViewer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vornalith-media-")
        read, write = os.pipe()
        cls.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
             "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            display = ":" + f.readline().strip()
        bin_dir = os.path.join(cls.dir, "bin")
        os.makedirs(bin_dir)
        for exe in (VORNALITH_EXE, BRIDGE_EXE):
            shutil.copy(exe, bin_dir)
        cache = os.path.join(cls.dir, "cache", "vornalith")
        os.makedirs(cache)
        shutil.copy(DEBIAN_OPENH264, os.path.join(cache, OPENH264_FILE))
        env = dict(os.environ, DISPLAY=display, HOME=cls.dir,
                   XDG_CACHE_HOME=os.path.join(cls.dir, "cache"))
        env.pop("WAYLAND_DISPLAY", None)
        cls.config = os.path.join(cls.dir, "client.toml")
        cls.log = open(os.path.join(cls.dir, "service.log"), "wb")
        cls.service = subprocess.Popen(
            [os.path.join(bin_dir, "vornalith"), "--config", cls.config, "--test-source",
             "--local"], env=env, stdin=subprocess.PIPE, stdout=cls.log, stderr=cls.log)
        cls.socket = os.path.join(cls.dir, "client.sock")
        started = time_limits.Deadline(60)
        while not os.path.exists(cls.socket) and not started.passed():
            time.sleep(0.1)
        if not os.path.exists(cls.socket):
            raise RuntimeError(f"the local vornalith did not come up {started.report()}: "
                               + cls.service_log())

    @classmethod
    def tearDownClass(cls):
        for process in (cls.service, cls.xvfb):
            process.kill()
            process.wait()
        cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def service_log(cls):
        with open(os.path.join(cls.dir, "service.log"), errors="replace") as f:
            return f.read()

    def run_viewer(self, body, **offer):
        async def main():
            viewer = LocalViewer(self.socket)
            await viewer.connect()
            try:
                await viewer.offer(**offer)
                return await body(viewer)
            finally:
                await viewer.close()
        try:
            return asyncio.run(main())
        except (Failure, asyncio.TimeoutError, KeyError) as e:
            self.fail(f"{e!r}\n{self.service_log()}")

    def test_h264_and_opus_decode(self):
        async def body(viewer):
            reply = await viewer.request(STREAM_ID, "stream", video=True, audio=True)
            self.assertTrue(reply["ok"], reply)
            video = await viewer.frames("video", 30)
            audio = await viewer.frames("audio", 50)
            return video, audio, list(viewer.statuses)
        video, audio, statuses = self.run_viewer(body)
        # aiortc decodes only H.264 of our codecs, so that is what was negotiated.
        self.assertEqual([s["codec"] for s in statuses], ["h264"])
        self.assertEqual({(f.width, f.height) for f in video}, {SCREEN})
        pts = [f.pts for f in video]
        self.assertEqual(pts, sorted(pts))
        self.assertTrue(all(f.sample_rate == 48000 for f in audio))

    def test_status_reports_the_stream_and_quality_restarts_it(self):
        async def body(viewer):
            await viewer.request(STREAM_ID, "stream", video=True, audio=False)
            await viewer.frames("video", 5)
            first = list(viewer.statuses)
            reply = await viewer.request(QUALITY_ID, "quality", scale=0.5)
            self.assertTrue(reply["ok"], reply)
            for _ in range(100):
                frame = await viewer.frames("video", 1)
                if frame[0].width == SCREEN[0] // 2:
                    break
            # The same quality again changes nothing: answered without a restart.
            again = await viewer.request(QUALITY_ID + 10, "quality", scale=0.5)
            self.assertTrue(again["ok"], again)
            await viewer.frames("video", 5)
            return first, list(viewer.statuses), frame[0]
        first, statuses, frame = self.run_viewer(body)
        self.assertEqual(len(first), 1)
        status = first[0]
        self.assertEqual(status["codec"], "h264")
        self.assertEqual((status["width"], status["height"]), SCREEN)
        self.assertEqual(status["quality"]["scale"], 1.0)
        self.assertEqual(len(statuses), 2)
        self.assertEqual((statuses[1]["width"], statuses[1]["height"]),
                         (SCREEN[0] // 2, SCREEN[1] // 2))
        self.assertEqual((frame.width, frame.height), (SCREEN[0] // 2, SCREEN[1] // 2))

    def bridge_pid(self):
        # The supervisor thread starts the bridge: look through every thread's children.
        for task in os.listdir(f"/proc/{self.service.pid}/task"):
            with open(f"/proc/{self.service.pid}/task/{task}/children") as f:
                for pid in f.read().split():
                    with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                        if cmdline.read().split(b"\0")[0].endswith(b"/vornalith-bridge"):
                            return int(pid)
        return None

    def test_video_survives_a_bridge_restart(self):
        async def body(viewer):
            await viewer.request(STREAM_ID, "stream", video=True, audio=True)
            await viewer.frames("video", 3)
            os.kill(self.bridge_pid(), 9)
            # The stream ends with the bridge and comes back with the next one, reporting a new
            # status, without the viewer asking again.
            restarted = time_limits.Deadline(20)
            while not restarted.passed():
                if len(viewer.statuses) > 1:
                    break
                await asyncio.sleep(0.05)
            self.assertGreater(len(viewer.statuses), 1, self.service_log())
            frames = await viewer.frames("video", 10)
            audio = await viewer.frames("audio", 10)
            pong = await viewer.request(PING_ID, "ping")
            return frames, audio, pong, viewer.notices
        frames, audio, pong, notices = self.run_viewer(body)
        self.assertTrue(pong["ok"])
        self.assertEqual(len(frames), 10)
        self.assertEqual(len(audio), 10)
        # No reply answers a request the viewer did not make.
        self.assertEqual(notices, [])

    def test_stream_refusals_keep_the_session(self):
        async def body(viewer):
            no_audio = await viewer.request(STREAM_ID, "stream", video=False, audio=True)
            bad_scale = await viewer.request(QUALITY_ID, "quality", scale=0)
            pong = await viewer.request(PING_ID, "ping")
            return no_audio, bad_scale, pong
        no_audio, bad_scale, pong = self.run_viewer(body, audio=False)
        self.assertEqual(no_audio["error"], "the offer has no audio")
        self.assertEqual(bad_scale["error"], "scale must be between zero and one")
        self.assertTrue(pong["ok"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
