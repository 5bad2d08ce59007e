#!/usr/bin/python3
"""An independent viewer of a local desktop: Debian's aiortc, signalled over the desktop's local
socket.

It connects to the socket given by --socket, asks for signalling ({"type":"signal"}), offers a
session with the data channel "control", and once the channel is open sends each request of
--request (JSON texts with "type" "request"; by default one screenshot). It reads the replies as
the control channel frames them: one JSON "reply", then binary messages that each begin with the
request id as 8 big-endian bytes and carry at most 65,528 payload bytes. The payload of the last
request is written to --out when given.

It prints one JSON line per reply: {"reply": <the reply>, "chunks": <binary messages>,
"payload_bytes": <bytes received>} and exits with status 0; anything unexpected goes to standard
error with status 1.
"""
import argparse
import asyncio
import json
import os
import struct
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "peer", "tests"))
from aiortc_signals import send_description, signalled_candidate  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "proto", "tests"))
import time_limits  # noqa: E402

SESSION = "aiortc-viewer"
CHUNK = 65528


class Failure(Exception):
    pass


async def send(writer, signal):
    writer.write(json.dumps(signal, separators=(",", ":")).encode() + b"\n")
    await writer.drain()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--request", action="append")
    parser.add_argument("--out")
    parser.add_argument("--timeout", type=float, default=60,
                        help="seconds for each step, times the tests' time scale")
    args = parser.parse_args()
    args.timeout = time_limits.limit(args.timeout)
    requests = args.request or ['{"type":"request","id":1,"op":"screenshot"}']

    reader, writer = await asyncio.open_unix_connection(args.socket, limit=0x40000)
    writer.write(b'{"type":"signal"}\n')
    await writer.drain()

    pc = RTCPeerConnection()
    channel = pc.createDataChannel("control")
    messages = asyncio.Queue()
    opened = asyncio.Event()
    channel.on("open", opened.set)
    channel.on("message", messages.put_nowait)
    channel.on("close", lambda: messages.put_nowait(None))

    await pc.setLocalDescription(await pc.createOffer())
    mid = pc.sctp.mid
    await send_description(lambda signal: send(writer, signal),
                           {"type": "offer", "session": SESSION, "desktop": "local"},
                           pc.localDescription.sdp)

    async def signals():
        while True:
            line = await reader.readline()
            if not line:
                return
            signal = json.loads(line)
            kind = signal.get("type")
            if kind == "answer" and signal["session"] == SESSION:
                await pc.setRemoteDescription(RTCSessionDescription(signal["sdp"], "answer"))
            elif kind == "candidate" and signal["session"] == SESSION:
                candidate = signalled_candidate(signal["candidate"], mid)
                if candidate is None:
                    raise Failure("a candidate without its prefix: " + signal["candidate"])
                await pc.addIceCandidate(candidate)
            elif kind == "close" and signal["session"] == SESSION:
                messages.put_nowait(("close", signal["reason"]))

    signalling = asyncio.ensure_future(signals())
    await asyncio.wait_for(opened.wait(), args.timeout)

    payload = b""
    for text in requests:
        request = json.loads(text)
        channel.send(text)
        reply = None
        payload = b""
        chunks = 0
        while reply is None or len(payload) < reply["bytes"]:
            message = await asyncio.wait_for(messages.get(), args.timeout)
            if message is None or isinstance(message, tuple):
                raise Failure(f"the session ended before the reply to {request['id']}: {message}")
            if isinstance(message, str):
                parsed = json.loads(message)
                if parsed.get("type") == "reply" and parsed.get("id") == request["id"]:
                    reply = parsed
                continue
            if reply is None:
                raise Failure("a binary message before its reply")
            (head,) = struct.unpack(">Q", message[:8])
            if head != request["id"]:
                raise Failure(f"a chunk for request {head} while reading {request['id']}")
            if len(message) - 8 > CHUNK:
                raise Failure(f"a chunk of {len(message) - 8} payload bytes")
            payload += message[8:]
            chunks += 1
        print(json.dumps({"reply": reply, "chunks": chunks, "payload_bytes": len(payload)},
                         separators=(",", ":")), flush=True)

    if args.out:
        with open(args.out, "wb") as out:
            out.write(payload)
    signalling.cancel()
    await pc.close()
    writer.close()


try:
    asyncio.run(main())
except Failure as failure:
    print(failure, file=sys.stderr)
    sys.exit(1)
