#!/usr/bin/python3
"""An independent viewer of a desktop through the cloud: Debian's aiortc, signalled over the
cloud's /signal WebSocket with a controller's token.

Usage: cloud_viewer.py CLOUD_URL TOKEN DESKTOP_ID PNG_PATH [--session ID] [--hold SECONDS]

It offers a session to the desktop with a "control" data channel (its own candidates trickled as
"candidate" signals), and once the channel is open asks for a screenshot:
{"type":"request","id":7,"op":"screenshot"}. The reply is a JSON "reply" message followed by
binary messages, each an 8-byte big-endian request id and a piece of the PNG; the pieces together
must be exactly the reply's "bytes" long. The PNG goes to PNG_PATH.

With --hold it then waits that long (the session kept open), asks for a "ping" and waits for its
reply, so that a test can do things to the cloud meanwhile.

With --until-ended it then prints {"holding": true} and waits up to that many seconds for the
desktop to end the session on its own (the control channel closes), and reports how long that
took as "ended_after" (null when it did not end).

With --send-close REASON it then sends "close" for its session with that reason and ends (the
cloud forgets the session with it, so no "close" comes back).

With --close-op it then asks the desktop to end the session ({"op":"close"}) and waits for the
"close" signal that the desktop sends through the cloud; otherwise it ends by sending "close" for
its session itself. Standard output: one JSON line {"reply": <the screenshot reply>, "chunks": N,
"bytes": N, "pinged": true|false, "closed": <the reason of the desktop's "close", or null>}. Anything unexpected (a "close"
from the desktop, a malformed reply, a time-out) goes to standard error with exit status 1.
"""
import argparse
import asyncio
import json
import os
import struct
import sys
import uuid

import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peer",
                                "tests"))
from aiortc_signals import send_description, signalled_candidate  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "proto",
                                "tests"))
import time_limits  # noqa: E402

SCREENSHOT_ID = 7
PING_ID = 8
CLOSE_ID = 9
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Each binary piece of a reply: the id, then at most this many payload bytes.
MAX_PIECE = 65528
TIME_LIMIT = time_limits.limit(60)


class Failure(Exception):
    pass


def websocket_url(base):
    base = base.rstrip("/")
    if base.startswith("https://"):
        return "wss://" + base[len("https://"):] + "/signal"
    if base.startswith("http://"):
        return "ws://" + base[len("http://"):] + "/signal"
    return base + "/signal"


class Viewer:
    def __init__(self, ws, session, desktop, png_path, hold, close_op):
        self.ws = ws
        self.session = session
        self.desktop = desktop
        self.png_path = png_path
        self.hold = hold
        self.close_op = close_op
        self.send_close = None
        self.closed = None
        self.pc = RTCPeerConnection()
        self.channel = None
        self.reply = None
        self.payload = bytearray()
        self.chunks = 0
        self.pinged = False
        self.until_ended = None
        self.ended_after = None
        self.ended = asyncio.get_running_loop().create_future()
        self.pong = asyncio.get_running_loop().create_future()
        self.done = asyncio.get_running_loop().create_future()

    def fail(self, message):
        if not self.done.done():
            self.done.set_exception(Failure(message))

    async def send(self, signal):
        await self.ws.send(json.dumps(signal, separators=(",", ":")))

    async def offer(self):
        self.channel = self.pc.createDataChannel("control")
        self.channel.on("open", self.on_open)
        self.channel.on("message", self.on_message)
        self.channel.on("close", self.on_close)
        await self.pc.setLocalDescription(await self.pc.createOffer())
        await send_description(self.send, {"type": "offer", "session": self.session,
                                           "desktop": self.desktop},
                               self.pc.localDescription.sdp)

    def on_open(self):
        self.channel.send(json.dumps({"type": "request", "id": SCREENSHOT_ID,
                                      "op": "screenshot"}))

    def on_close(self):
        if not self.ended.done():
            self.ended.set_result(asyncio.get_running_loop().time())

    def on_message(self, message):
        try:
            self.take(message)
        except Failure as e:
            self.fail(str(e))

    def take(self, message):
        if isinstance(message, str):
            control = json.loads(message)
            if control.get("type") != "reply":
                return  # status, cursor and clipboard messages are not asked about here
            if control.get("id") == CLOSE_ID:
                return  # the session's end follows as a "close" signal
            if control.get("id") == PING_ID:
                if not control.get("ok"):
                    raise Failure(f"ping failed: {message}")
                if not self.pong.done():
                    self.pong.set_result(None)
                return
            if control.get("id") != SCREENSHOT_ID or self.reply is not None:
                raise Failure(f"unexpected reply: {message}")
            if not control.get("ok"):
                raise Failure(f"screenshot failed: {message}")
            self.reply = control
            self.check_complete()
            return
        if self.reply is None:
            raise Failure("a binary piece before its reply")
        if len(message) < 8 or struct.unpack(">Q", message[:8])[0] != SCREENSHOT_ID:
            raise Failure("a binary piece without the request's id")
        piece = message[8:]
        if len(piece) > MAX_PIECE:
            raise Failure(f"a piece of {len(piece)} bytes")
        self.payload += piece
        self.chunks += 1
        if len(piece) < MAX_PIECE and len(self.payload) < self.reply["bytes"]:
            raise Failure("a short piece before the last one")
        self.check_complete()

    def check_complete(self):
        if self.reply is None or len(self.payload) < self.reply["bytes"]:
            return
        if len(self.payload) != self.reply["bytes"]:
            raise Failure(f"{len(self.payload)} bytes for a reply of {self.reply['bytes']}")
        if not self.payload.startswith(PNG_SIGNATURE):
            raise Failure("the payload is no PNG")
        with open(self.png_path, "wb") as out:
            out.write(self.payload)
        asyncio.ensure_future(self.after_screenshot())

    async def after_screenshot(self):
        try:
            if self.until_ended is not None:
                print(json.dumps({"holding": True}), flush=True)
                started = asyncio.get_running_loop().time()
                try:
                    at = await asyncio.wait_for(asyncio.shield(self.ended), self.until_ended)
                    self.ended_after = at - started
                except asyncio.TimeoutError:
                    pass
            if self.hold is not None:
                print(json.dumps({"holding": True}), flush=True)
                await asyncio.sleep(self.hold)
                self.channel.send(json.dumps({"type": "request", "id": PING_ID, "op": "ping"}))
                await asyncio.wait_for(self.pong, time_limits.limit(20))
                self.pinged = True
            if self.send_close is not None:
                await self.send({"type": "close", "session": self.session,
                                 "reason": self.send_close})
                self.closed = self.send_close
                # Stays connected a moment: a viewer that leaves the cloud at once has its
                # sessions ended by the cloud, which may overtake the close just sent.
                await asyncio.sleep(2)
                if not self.done.done():
                    self.done.set_result(None)
                return
            if self.close_op:
                self.channel.send(json.dumps({"type": "request", "id": CLOSE_ID, "op": "close"}))
                return  # done once the desktop's "close" arrives
            if not self.done.done():
                self.done.set_result(None)
        except Exception as e:  # noqa: BLE001 - any failure ends the script
            self.fail(f"after the screenshot: {e!r}")

    async def signals(self):
        async for text in self.ws:
            signal = json.loads(text)
            kind = signal.get("type")
            if kind == "answer" and signal.get("session") == self.session:
                await self.pc.setRemoteDescription(RTCSessionDescription(signal["sdp"], "answer"))
            elif kind == "candidate" and signal.get("session") == self.session:
                line = signal["candidate"]
                if line.startswith("a="):
                    line = line[2:]
                candidate = signalled_candidate(line, self.pc.sctp.mid if self.pc.sctp else "0")
                if candidate is None:
                    raise Failure(f"a candidate without its prefix: {line}")
                await self.pc.addIceCandidate(candidate)
            elif kind == "close" and signal.get("session") == self.session:
                if self.close_op and self.reply is not None:
                    self.closed = signal.get("reason")
                    if not self.done.done():
                        self.done.set_result(None)
                else:
                    self.fail(f"the desktop closed the session: {signal.get('reason')}")
                return
        # The cloud link ended. After the screenshot that is the test's doing; before, a failure.
        if self.reply is None:
            self.fail("the cloud closed the signalling link")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cloud")
    parser.add_argument("token")
    parser.add_argument("desktop")
    parser.add_argument("png")
    parser.add_argument("--session", default=None)
    parser.add_argument("--hold", type=float, default=None)
    parser.add_argument("--close-op", action="store_true")
    parser.add_argument("--until-ended", type=float, default=None)
    parser.add_argument("--send-close", default=None)
    args = parser.parse_args()
    session = args.session or "e2e-" + uuid.uuid4().hex
    async with websockets.connect(websocket_url(args.cloud),
                                  extra_headers={"Authorization": "Bearer " + args.token},
                                  max_size=None) as ws:
        first = json.loads(await asyncio.wait_for(ws.recv(), time_limits.limit(10)))
        if first.get("type") != "ice_servers":
            raise Failure(f"the cloud began with {first}")
        viewer = Viewer(ws, session, args.desktop, args.png, args.hold, args.close_op)
        viewer.until_ended = args.until_ended
        viewer.send_close = args.send_close
        reader = asyncio.ensure_future(viewer.signals())
        try:
            await viewer.offer()
            limit = TIME_LIMIT + (args.hold or 0) + (args.until_ended or 0)
            await asyncio.wait_for(viewer.done, limit)
        finally:
            reader.cancel()
            if viewer.closed is None:
                try:
                    await viewer.send({"type": "close", "session": session, "reason": "done"})
                except Exception:  # noqa: BLE001 - the link may be gone by now
                    pass
            await viewer.pc.close()
    print(json.dumps({"reply": viewer.reply, "chunks": viewer.chunks,
                      "bytes": len(viewer.payload), "pinged": viewer.pinged,
                      "closed": viewer.closed, "ended_after": viewer.ended_after}), flush=True)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except Failure as e:
        print(f"cloud_viewer: {e}", file=sys.stderr)
        sys.exit(1)
    except asyncio.TimeoutError:
        print("cloud_viewer: timed out", file=sys.stderr)
        sys.exit(1)
