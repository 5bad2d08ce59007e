#!/usr/bin/python3
"""A desktop that sends real media, for kest's recording test: Debian's aiortc behind the desktop
service's local socket protocol.

It listens on the Unix socket given by --socket. Each connection starts with the line
{"type":"signal"}; the desktop then sends its ICE servers (none) and its announcement (id "local",
the name given by --name) and answers offers. The answer sends H.264 video of a moving 320 x 240
test pattern on the offer's video line and Opus audio on its audio line.

On the "control" channel it sends one status record for that video size once the channel is open,
answers every request with ok and no payload, and closes the session after answering "close".
The script runs until it is terminated; anything unexpected is written to standard error.
"""
import argparse
import asyncio
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "peer", "tests"))
sys.path.insert(0, os.path.join(TOP, "rtc", "tests", "interop"))

# The link, the candidate handling and aiortc's loopback-only gathering of the session peer; the
# moving test pattern of the engine's media interop peer.
from aiortc_session_peer import MAX_LINE, Link  # noqa: E402
from aiortc_signals import without_candidates  # noqa: E402
from aiortc_peer import pattern_track  # noqa: E402

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import AudioStreamTrack  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

WIDTH, HEIGHT = 320, 240


def status():
    return {"type": "status", "screen": [1, WIDTH, HEIGHT, WIDTH, HEIGHT], "codec": "h264",
            "encoder": "libx264", "width": WIDTH, "height": HEIGHT, "max_bitrate": 2000000,
            "quality": {}}


def announcement(name):
    return {"type": "desktop", "pixel_width": WIDTH, "pixel_height": HEIGHT, "id": "local",
            "name": name, "os": "linux", "version": "0.4.10", "width": WIDTH, "height": HEIGHT,
            "encoders": [{"codec": "h264", "name": "libx264", "hardware": False}]}


class Session:
    def __init__(self, link, session):
        self.link = link
        self.session = session
        self.pc = RTCPeerConnection()
        self.mid = None
        self.pc.on("datachannel", self.on_datachannel)

    async def answer(self, sdp):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp, "offer"))
        for transceiver in self.pc.getTransceivers():
            if transceiver.kind == "video":
                transceiver.sender.replaceTrack(pattern_track())
            elif transceiver.kind == "audio":
                transceiver.sender.replaceTrack(AudioStreamTrack())
            transceiver.direction = "sendonly"
        self.mid = self.pc.sctp.mid
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        stripped, candidates = without_candidates(self.pc.localDescription.sdp)
        await self.link.send({"type": "answer", "session": self.session, "sdp": stripped})
        for candidate in candidates:
            await self.link.send(
                {"type": "candidate", "session": self.session, "candidate": candidate})

    async def add_candidate(self, text):
        candidate = candidate_from_sdp(text[len("candidate:"):])
        candidate.sdpMid = self.mid
        await self.pc.addIceCandidate(candidate)

    def on_datachannel(self, channel):
        if channel.label != "control":
            sys.stderr.write(f"aiortc desktop: unexpected channel {channel.label}\n")
            return

        def on_open():
            channel.send(json.dumps(status(), separators=(",", ":")))

        def on_message(message):
            if isinstance(message, bytes):
                return
            request = json.loads(message)
            reply = {"type": "reply", "id": request["id"], "ok": True, "bytes": 0}
            channel.send(json.dumps(reply, separators=(",", ":")))
            if request["op"] == "close":
                asyncio.ensure_future(self.close_later(channel))

        channel.on("message", on_message)
        if channel.readyState == "open":
            on_open()
        else:
            channel.on("open", on_open)

    async def close_later(self, channel):
        # The reply leaves before the channel's end.
        await asyncio.sleep(0.2)
        channel.close()
        await self.pc.close()


async def serve(reader, writer, name):
    link = Link(reader, writer)
    sessions = {}
    try:
        first = await reader.readline()
        if first != b'{"type":"signal"}\n':
            return
        await link.send({"type": "ice_servers", "servers": []})
        await link.send(announcement(name))
        while True:
            signal = await link.recv()
            if signal is None:
                break
            kind = signal.get("type")
            if kind == "offer":
                session = Session(link, signal["session"])
                sessions[session.session] = session
                await session.answer(signal["sdp"])
            elif kind == "candidate" and signal["session"] in sessions:
                await sessions[signal["session"]].add_candidate(signal["candidate"])
            elif kind == "close" and signal["session"] in sessions:
                await sessions.pop(signal["session"]).pc.close()
    except Exception as failure:  # one link's failure ends that link only
        sys.stderr.write(f"aiortc desktop: {failure!r}\n")
    finally:
        for session in sessions.values():
            await session.pc.close()
        link.close()


async def main(path, name):
    server = await asyncio.start_unix_server(
        lambda reader, writer: serve(reader, writer, name), path=path, limit=MAX_LINE)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--name", default="aiortc")
    args = parser.parse_args()
    asyncio.run(main(args.socket, args.name))
