#!/usr/bin/python3
"""An independent WebRTC peer for the interop tests, driven over stdin/stdout with JSON lines.

Modes:
  ice --controlling 0|1       ICE only: prints {"type":"ice", ufrag, pwd, candidates}, reads the
                              same from stdin, connects, reports {"event":"connected"}, then echoes
                              every datagram it receives on the selected pair.
  pc --role offer|answer [--sink]
                              A peer connection. As offerer it prints {"type":"offer","sdp"} and
                              reads {"type":"answer","sdp"}; as answerer the other way round.
                              Channels it opens or accepts echo every message back and report
                              {"event":"open"|"message"|"close", "label", ...}.
  Commands on stdin once connected:
    {"cmd":"open","label":L}                      open a channel; "ordered", "maxRetransmits"
                                                  and "maxPacketLifeTime" as in the W3C API
    {"cmd":"send","label":L,"binary":B,"size":N}  send N pattern bytes: byte i is i % 251, or
                                                  for text the letter 'a' + i % 26
    {"cmd":"close","label":L}                     close that channel
    {"cmd":"expect","label":L,"bytes":N}          (--sink) report {"event":"received",
                                                  "bytes", "sha256"} once N more bytes have
                                                  arrived on L (the digest of all of them)
    {"cmd":"blast","label":L,"size":S,"count":C}  send C binary messages of S bytes; with
                                                  "random": true each is fresh random bytes,
                                                  and {"event":"sent","label","bytes","sha256"}
                                                  follows the last
    {"cmd":"quit"}                                close everything and exit
  media --role offer         offers receive-only video and audio and a data channel "control";
                              decodes what arrives and reports {"event":"frames","kind",
                              "count","width","height","errors"} every 10 frames of a kind
                              (errors: the decoders' warnings so far).
  media --role answer        answers an offer whose video the peer receives, sending video from
                              a moving test pattern; reports {"event":"sending"}.
  bench [--size N] [--count C]: two peer connections in this process move C messages of N bytes
  over loopback and print {"event":"bench","bytes":..,"seconds":..}.

Only loopback is used: every candidate is gathered on 127.0.0.1.
"""
import argparse
import asyncio
import hashlib
import json
import logging
import os
import sys
import time

import aioice
import aioice.ice

# Gather on 127.0.0.1 only, whatever interfaces the machine has.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

# aiortc reassembles messages of any size but announces a max-message-size of 64 KiB; the
# engine keeps to what a peer announces, so this peer announces the 256 KiB the tests send.
from aiortc.rtcsctptransport import RTCSctpCapabilities, RTCSctpTransport
RTCSctpTransport.getCapabilities = classmethod(
    lambda cls: RTCSctpCapabilities(maxMessageSize=262144))


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def pattern(size):
    return bytes(i % 251 for i in range(size))


def text_pattern(size):
    return "".join(chr(97 + i % 26) for i in range(size))


async def read_line(loop):
    line = await loop.run_in_executor(None, sys.stdin.readline)
    if not line:
        raise SystemExit(0)
    return json.loads(line)


async def run_ice(controlling):
    loop = asyncio.get_running_loop()
    conn = aioice.Connection(ice_controlling=controlling, use_ipv6=False)
    await conn.gather_candidates()
    emit({"type": "ice", "ufrag": conn.local_username, "pwd": conn.local_password,
          "candidates": ["candidate:" + c.to_sdp() for c in conn.local_candidates]})
    remote = await read_line(loop)
    conn.remote_username = remote["ufrag"]
    conn.remote_password = remote["pwd"]
    for text in remote["candidates"]:
        await conn.add_remote_candidate(aioice.Candidate.from_sdp(text.split(":", 1)[1]))
    await conn.add_remote_candidate(None)
    # Nothing more comes on stdin: its end is the signal to stop.
    loop.add_reader(sys.stdin.fileno(), lambda: sys.stdin.buffer.read() or os._exit(0))
    await conn.connect()
    emit({"event": "connected"})
    try:
        while True:
            data, component = await asyncio.wait_for(conn.recvfrom(), 10)
            await conn.sendto(data, component)
    except (asyncio.TimeoutError, ConnectionError):
        pass
    await conn.close()


# Sink mode (benchmarks): count what arrives instead of echoing it, and report once the total
# reaches what an "expect" command announced.
SINK = {"on": False, "expect": {}, "received": {}, "digest": {}}


async def blast(channel, size, count, random=False):
    """Sends `count` binary messages of `size` bytes, keeping at most 1 MiB buffered."""
    low = asyncio.Event()
    channel.bufferedAmountLowThreshold = 512 * 1024
    channel.on("bufferedamountlow", low.set)
    payload = pattern(size)
    digest = hashlib.sha256()
    for _ in range(count):
        while channel.bufferedAmount > 1 << 20:
            low.clear()
            await low.wait()
        if random:
            payload = os.urandom(size)
            digest.update(payload)
        channel.send(payload)
    if random:
        emit({"event": "sent", "label": channel.label, "bytes": size * count,
              "sha256": digest.hexdigest()})


def watch_channel(channel):
    def on_open():
        emit({"event": "open", "label": channel.label, "ordered": channel.ordered,
              "maxRetransmits": channel.maxRetransmits,
              "maxPacketLifeTime": channel.maxPacketLifeTime})

    def on_message(message):
        if SINK["on"]:
            total = SINK["received"].get(channel.label, 0) + len(message)
            SINK["received"][channel.label] = total
            digest = SINK["digest"].setdefault(channel.label, hashlib.sha256())
            digest.update(message if isinstance(message, bytes) else message.encode())
            expect = SINK["expect"].get(channel.label)
            if expect is not None and total >= expect:
                del SINK["expect"][channel.label]
                emit({"event": "received", "label": channel.label, "bytes": total,
                      "sha256": digest.hexdigest()})
            return
        binary = isinstance(message, bytes)
        emit({"event": "message", "label": channel.label, "binary": binary,
              "size": len(message)})
        channel.send(message)

    def on_close():
        emit({"event": "close", "label": channel.label})

    channel.on("open", on_open)
    channel.on("message", on_message)
    channel.on("close", on_close)
    if channel.readyState == "open":
        on_open()


async def run_pc(role):
    from aiortc import RTCPeerConnection, RTCSessionDescription

    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()
    channels = {}

    @pc.on("datachannel")
    def on_datachannel(channel):
        channels[channel.label] = channel
        watch_channel(channel)

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "state", "state": pc.connectionState})

    if role == "offer":
        channel = pc.createDataChannel("from-aiortc")
        channels[channel.label] = channel
        watch_channel(channel)
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "offer", "sdp": pc.localDescription.sdp})
        answer = await read_line(loop)
        await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))
    else:
        offer = await read_line(loop)
        await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"type": "answer", "sdp": pc.localDescription.sdp})

    while True:
        cmd = await read_line(loop)
        if cmd["cmd"] == "open":
            channel = pc.createDataChannel(cmd["label"], ordered=cmd.get("ordered", True),
                                           maxRetransmits=cmd.get("maxRetransmits"),
                                           maxPacketLifeTime=cmd.get("maxPacketLifeTime"))
            channels[channel.label] = channel
            watch_channel(channel)
        elif cmd["cmd"] == "send":
            size = cmd["size"]
            channels[cmd["label"]].send(pattern(size) if cmd["binary"] else text_pattern(size))
        elif cmd["cmd"] == "expect":
            SINK["expect"][cmd["label"]] = cmd["bytes"] + SINK["received"].get(cmd["label"], 0)
        elif cmd["cmd"] == "blast":
            asyncio.ensure_future(blast(channels[cmd["label"]], cmd["size"], cmd["count"],
                                        cmd.get("random", False)))
        elif cmd["cmd"] == "close":
            channels[cmd["label"]].close()
        elif cmd["cmd"] == "quit":
            break
    await pc.close()


DECODE_ERRORS = {"count": 0}


class CountErrors(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            DECODE_ERRORS["count"] += 1


async def consume(track):
    count = 0
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        count += 1
        if count % 10 == 0:
            emit({"event": "frames", "kind": track.kind, "count": count,
                  "width": getattr(frame, "width", 0), "height": getattr(frame, "height", 0),
                  "errors": DECODE_ERRORS["count"]})


def pattern_track():
    import av
    from aiortc import VideoStreamTrack

    class Pattern(VideoStreamTrack):
        async def recv(self):
            pts, time_base = await self.next_timestamp()
            frame = av.VideoFrame(320, 240, "yuv420p")
            shade = (pts // 3000) % 200
            for i, plane in enumerate(frame.planes):
                row = bytes((shade + x + 40 * i) % 256 for x in range(plane.line_size))
                plane.update(row * (plane.buffer_size // plane.line_size))
            frame.pts = pts
            frame.time_base = time_base
            return frame

    return Pattern()


async def run_media(role):
    from aiortc import RTCPeerConnection, RTCSessionDescription

    for name in ("aiortc.codecs", "aiortc.rtcrtpreceiver"):
        logging.getLogger(name).addHandler(CountErrors())
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(consume(track))

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "state", "state": pc.connectionState})

    if role == "offer":
        pc.addTransceiver("video", direction="recvonly")
        pc.addTransceiver("audio", direction="recvonly")
        pc.createDataChannel("control")
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "offer", "sdp": pc.localDescription.sdp})
        answer = await read_line(loop)
        await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))
    else:
        offer = await read_line(loop)
        await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], "offer"))
        for transceiver in pc.getTransceivers():
            if transceiver.kind == "video":
                transceiver.sender.replaceTrack(pattern_track())
                transceiver.direction = "sendonly"
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"type": "answer", "sdp": pc.localDescription.sdp})
        emit({"event": "sending"})
    while True:
        cmd = await read_line(loop)
        if cmd["cmd"] == "quit":
            break
    await pc.close()


async def run_bench(size, count):
    """aiortc to aiortc in one process over loopback: the reference figure."""
    from aiortc import RTCPeerConnection

    a, b = RTCPeerConnection(), RTCPeerConnection()
    channel = a.createDataChannel("bench")
    done = asyncio.get_running_loop().create_future()
    received = 0

    @b.on("datachannel")
    def on_datachannel(remote):
        @remote.on("message")
        def on_message(message):
            nonlocal received
            received += len(message)
            if received >= size * count and not done.done():
                done.set_result(time.monotonic())

    opened = asyncio.get_running_loop().create_future()
    channel.on("open", lambda: opened.set_result(None))
    await a.setLocalDescription(await a.createOffer())
    await b.setRemoteDescription(a.localDescription)
    await b.setLocalDescription(await b.createAnswer())
    await a.setRemoteDescription(b.localDescription)
    await opened
    start = time.monotonic()
    await blast(channel, size, count)
    end = await asyncio.wait_for(done, 120)
    emit({"event": "bench", "bytes": received, "seconds": end - start})
    await a.close()
    await b.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["ice", "pc", "media", "bench"])
    parser.add_argument("--controlling", type=int, default=1)
    parser.add_argument("--role", choices=["offer", "answer"], default="offer")
    parser.add_argument("--sink", action="store_true")
    parser.add_argument("--size", type=int, default=65536)
    parser.add_argument("--count", type=int, default=256)
    args = parser.parse_args()
    if args.mode == "ice":
        asyncio.run(run_ice(bool(args.controlling)))
    elif args.mode == "media":
        asyncio.run(run_media(args.role))
    elif args.mode == "pc":
        SINK["on"] = args.sink
        asyncio.run(run_pc(args.role))
    else:
        asyncio.run(run_bench(args.size, args.count))


if __name__ == "__main__":
    main()
