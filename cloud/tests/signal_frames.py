#!/usr/bin/python3
"""Frames at and past the cloud's signal size limit, over a real WebSocket.

Usage: signal_frames.py URL TOKEN. Prints one line per check and exits 0 when all held.
"""
import asyncio
import json
import sys

import websockets

LIMIT = 196608


def padded(signal, size):
    text = json.dumps(signal, separators=(",", ":"))
    return text + " " * (size - len(text))


async def next_signal(ws):
    # The client's own pings are answered by pongs; skip nothing else.
    return json.loads(await asyncio.wait_for(ws.recv(), 10))


async def main(url, token):
    async with websockets.connect(url, extra_headers={"Authorization": "Bearer " + token},
                                  max_size=None, ping_interval=None) as ws:
        first = await next_signal(ws)
        assert first["type"] == "ice_servers", first
        assert len(first["servers"]) == 2, first
        print("ice_servers first")

        await ws.send(padded({"type": "ping"}, LIMIT))
        assert (await next_signal(ws))["type"] == "pong"
        print("a message of exactly the limit is handled")

        await ws.send("not json")
        await ws.send('{"type":"no such type"}')
        await ws.send(b"\x00binary")
        await ws.send('{"type":"ping"} trailing')
        await ws.send('{"type":"ping"}')
        assert (await next_signal(ws))["type"] == "pong"
        print("unreadable and binary messages are ignored")

        await ws.send(padded({"type": "ping"}, LIMIT + 1))
        try:
            reply = await asyncio.wait_for(ws.recv(), 10)
            print("unexpected reply", reply[:100])
            return 1
        except websockets.ConnectionClosed:
            print("a message past the limit ends the connection")
    return 0


sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2])))
