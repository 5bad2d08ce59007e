#!/usr/bin/python3
"""The far end of a peer session for the session interop test: Debian's aiortc.

It is signalled over the local link: one signal per line, compact JSON followed by a line feed, on
the connected Unix stream socket whose descriptor is given by --fd. Its own candidates are taken
out of its session description and sent as "candidate" signals, so the other side has to add them
one by one; candidates it receives are added to the peer connection.

  --role answer   the other side offers: this peer sends {"type":"ice_servers","servers":[]}
                  first, as a desktop does on its local socket, then answers the offer.
  --role offer    this peer offers: it waits for "ice_servers", creates the channel "chat" and
                  sends the offer for session "aiortc-1" to the desktop "local".

On "chat" (whoever created it) it greets with the text "hello from aiortc" once the channel is open
on its side, and then answers:
  text "!send N"   opens the channel "down", writes N random bytes to it, closes it once they are
                   all handed to SCTP, and then says "sent N SHA256" on "chat";
  text "!bye"      sends {"type":"close",...} for the session, closes the peer connection, waits
                   for the other side to end the link, and exits;
  other text T     "echo T";
  binary B         B reversed.
A channel "up" that the other side opens is read to its close; then "got N SHA256" goes on "chat".
A "close" signal closes the peer connection and the link, and ends the script.

Exit status 0 when the script ended the way the test meant it to; anything unexpected (a signal it
did not expect, a link that ends early) is written to standard error with status 1.
"""
import argparse
import asyncio
import hashlib
import json
import os
import socket
import sys

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription

from aiortc_signals import send_description, signalled_candidate

# aiortc reassembles messages of any size but announces a max-message-size of 64 KiB; the
# engine keeps to what a peer announces, so this peer announces the 256 KiB the tests send.
from aiortc.rtcsctptransport import RTCSctpCapabilities, RTCSctpTransport
RTCSctpTransport.getCapabilities = classmethod(
    lambda cls: RTCSctpCapabilities(maxMessageSize=262144))

# One signal line, line feed included, as the link allows it.
MAX_LINE = 0x30001
# Pieces in which "down" is written.
DOWN_PIECE = 16384
OFFER_SESSION = "aiortc-1"


class Failure(Exception):
    pass


class Link:
    """The local signalling link: compact JSON lines."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    async def send(self, signal):
        self.writer.write(json.dumps(signal, separators=(",", ":")).encode() + b"\n")
        await self.writer.drain()

    async def recv(self):
        """The next signal, or None at the end of the link."""
        line = await self.reader.readline()
        if not line:
            return None
        if not line.endswith(b"\n"):
            raise Failure("unterminated signal line")
        return json.loads(line)

    def close(self):
        self.writer.close()


def ice_servers(servers):
    return [RTCIceServer(s["urls"], s.get("username"), s.get("credential")) for s in servers]


class Peer:
    def __init__(self, link, role):
        self.link = link
        self.role = role
        self.pc = None
        self.session = None
        self.mid = None
        self.chat = None
        self.closing = False
        self.done = asyncio.get_running_loop().create_future()

    def fail(self, message):
        if not self.done.done():
            self.done.set_exception(Failure(message))

    def finish(self):
        if not self.done.done():
            self.done.set_result(None)

    def spawn(self, coroutine):
        """Runs `coroutine` on its own; an exception in it fails the script."""

        def settled(task):
            if not task.cancelled() and task.exception() is not None:
                self.fail(f"{coroutine.__name__}: {task.exception()!r}")

        asyncio.ensure_future(coroutine).add_done_callback(settled)

    def create(self, servers):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=ice_servers(servers)))
        self.pc.on("datachannel", self.on_datachannel)

    async def send_description(self, kind, extra):
        signal = {"type": kind, "session": self.session}
        signal.update(extra)
        await send_description(self.link.send, signal, self.pc.localDescription.sdp)

    async def offer(self):
        self.session = OFFER_SESSION
        self.watch_chat(self.pc.createDataChannel("chat"))
        await self.pc.setLocalDescription(await self.pc.createOffer())
        self.mid = self.pc.sctp.mid
        await self.send_description("offer", {"desktop": "local"})

    async def on_offer(self, signal):
        self.session = signal["session"]
        await self.pc.setRemoteDescription(RTCSessionDescription(signal["sdp"], "offer"))
        self.mid = self.pc.sctp.mid
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        await self.send_description("answer", {})

    async def on_candidate(self, signal):
        candidate = signalled_candidate(signal["candidate"], self.mid)
        if candidate is None:
            raise Failure("candidate without its prefix: " + signal["candidate"])
        await self.pc.addIceCandidate(candidate)

    def on_datachannel(self, channel):
        if channel.label == "chat":
            self.watch_chat(channel)
        elif channel.label == "up":
            self.watch_up(channel)
        else:
            self.fail("unexpected channel " + channel.label)

    def watch_chat(self, channel):
        self.chat = channel

        def on_open():
            channel.send("hello from aiortc")

        def on_message(message):
            if isinstance(message, bytes):
                channel.send(message[::-1])
            elif message.startswith("!send "):
                self.spawn(self.send_down(int(message[len("!send "):])))
            elif message == "!bye":
                self.spawn(self.bye())
            else:
                channel.send("echo " + message)

        channel.on("message", on_message)
        if channel.readyState == "open":
            on_open()
        else:
            channel.on("open", on_open)

    def watch_up(self, channel):
        digest = hashlib.sha256()
        count = 0

        def on_message(message):
            nonlocal count
            if not isinstance(message, bytes):
                self.fail("text on up")
                return
            digest.update(message)
            count += len(message)

        def on_close():
            self.chat.send(f"got {count} {digest.hexdigest()}")

        channel.on("message", on_message)
        channel.on("close", on_close)

    async def send_down(self, total):
        channel = self.pc.createDataChannel("down")
        opened = asyncio.Event()
        channel.on("open", opened.set)
        await opened.wait()
        data = os.urandom(total)
        for at in range(0, total, DOWN_PIECE):
            channel.send(data[at:at + DOWN_PIECE])
        # Closing resets the stream once what is queued has its sequence numbers; wait until every
        # piece has left the channel's buffer.
        low = asyncio.Event()
        channel.on("bufferedamountlow", low.set)
        while channel.bufferedAmount > 0:
            low.clear()
            await low.wait()
        channel.close()
        self.chat.send(f"sent {total} {hashlib.sha256(data).hexdigest()}")

    async def bye(self):
        # From here on the end of the link is what the script waits for: the other side ends it
        # once it has seen the close.
        self.closing = True
        await self.link.send({"type": "close", "session": self.session, "reason": "done"})
        await self.pc.close()

    async def serve(self):
        """Reads signals until the session is over."""
        if self.role == "answer":
            await self.link.send({"type": "ice_servers", "servers": []})
            self.create([])
        while not self.done.done():
            signal = await self.link.recv()
            if self.done.done():
                break
            if signal is None:
                if self.closing:
                    self.finish()
                else:
                    self.fail("the link ended")
                break
            kind = signal["type"]
            if self.closing and kind == "candidate":
                continue
            if kind == "ice_servers" and self.role == "offer" and self.pc is None:
                self.create(signal["servers"])
                await self.offer()
            elif kind == "offer" and self.role == "answer" and self.session is None:
                await self.on_offer(signal)
            elif kind == "answer" and self.role == "offer" and signal["session"] == self.session:
                await self.pc.setRemoteDescription(RTCSessionDescription(signal["sdp"], "answer"))
            elif kind == "candidate" and signal["session"] == self.session:
                await self.on_candidate(signal)
            elif kind == "close" and signal["session"] == self.session:
                await self.pc.close()
                self.finish()
            else:
                self.fail("unexpected signal: " + json.dumps(signal))


async def main(fd, role):
    sock = socket.socket(fileno=fd)
    reader, writer = await asyncio.open_unix_connection(sock=sock, limit=MAX_LINE)
    link = Link(reader, writer)
    peer = Peer(link, role)
    peer.spawn(peer.serve())
    try:
        await peer.done
    finally:
        if peer.pc is not None:
            await peer.pc.close()
        link.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--role", choices=["offer", "answer"], required=True)
    args = parser.parse_args()
    try:
        asyncio.run(main(args.fd, args.role))
    except Failure as failure:
        sys.stderr.write(f"aiortc peer: {failure}\n")
        sys.exit(1)
