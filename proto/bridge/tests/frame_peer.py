#!/usr/bin/env python3
"""A second, independent speaker of the bridge frame format, for the pipe tests.

frame := u32 little-endian JSON length, JSON bytes, u32 little-endian payload length, payload

  frame_peer.py echo SEED            read frames on stdin, write each back in random-sized chunks
  frame_peer.py cuts FD...           write the first i bytes of a fixed stream to the i-th FD
  frame_peer.py payload LENGTH       write one packet event with a payload of LENGTH bytes
  frame_peer.py length JSON_LENGTH   write a frame head announcing JSON_LENGTH bytes, then a few

Exits with 3 when what it reads is not a well-formed stream of frames.
"""
import os
import random
import signal
import struct
import sys

LIMIT = 32 * 1024 * 1024

# The fixed stream of the cuts mode: two frames, the second with a payload.
CUT_STREAM = (
    struct.pack("<I", 29) + b'{"type":"started","stream":3}' + struct.pack("<I", 0)
    + struct.pack("<I", 32) + b'{"type":"read_clipboard","id":7}' + struct.pack("<I", 3) + b"abc"
)

PACKET = b'{"type":"packet","stream":1,"pts":2,"captured_at":3,"keyframe":true}'


def read_exact(fd, n, clean_end_ok=False):
    data = bytearray()
    while len(data) < n:
        chunk = os.read(fd, min(n - len(data), 1 << 20))
        if not chunk:
            if clean_end_ok and not data:
                return None
            sys.exit(3)
        data += chunk
    return bytes(data)


def echo(seed):
    rng = random.Random(seed)
    src, dst = 0, 1
    while True:
        head = read_exact(src, 4, clean_end_ok=True)
        if head is None:
            return
        (n,) = struct.unpack("<I", head)
        if n > LIMIT:
            sys.exit(3)
        body = read_exact(src, n)
        (m,) = struct.unpack("<I", read_exact(src, 4))
        if m > LIMIT:
            sys.exit(3)
        payload = read_exact(src, m)
        frame = head + body + struct.pack("<I", m) + payload
        at = 0
        while at < len(frame):
            step = rng.randint(1, 700)
            at += os.write(dst, frame[at:at + step])


def cuts(fds):
    for i, fd in enumerate(fds):
        os.write(fd, CUT_STREAM[:i])
        os.close(fd)


def write_all(data):
    view = memoryview(data)
    while view:
        view = view[os.write(1, view):]


def main():
    signal.alarm(30)  # never outlive a test that forgot this process
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "echo":
        echo(int(args[0]))
    elif mode == "cuts":
        cuts([int(a) for a in args])
    elif mode == "payload":
        n = int(args[0])
        payload = bytes(range(256)) * (n // 256) + bytes(range(n % 256))
        write_all(struct.pack("<I", len(PACKET)) + PACKET + struct.pack("<I", n) + payload)
    elif mode == "length":
        try:
            write_all(struct.pack("<I", int(args[0])) + b"{}" * 8)
        except BrokenPipeError:
            pass
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
