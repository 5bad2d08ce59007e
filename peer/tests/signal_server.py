"""A WebSocket server on 127.0.0.1 that plays one scenario against the signalling client.

Usage: signal_server.py SCENARIO [CERT KEY]; with a certificate and key it speaks TLS. Prints the port, then one line per finished connection:
"closed <code>" (1006 when the client dropped the connection without a close frame).

Scenarios:
  echo      sends {"type":"close","session":"auth","reason":<Authorization header>}, then answers
            every text frame with {"type":"close","session":"echo","reason":<the frame's text>}
  frames    sends frames of the size limit and one byte more, and frames the client must skip
  refuse    refuses the upgrade with status 403 and a body holding invalid UTF-8
  refuse-empty  refuses the upgrade with status 403 and no body
  flood     sends 33 signals at once
  silent    sends nothing for 1.5 s, then one signal
  keepalive sends a ping control frame every 0.1 s for 1.5 s, then one signal
  hangup    closes the connection at once, before any signal
"""

import asyncio
import http
import json
import ssl
import sys

import websockets

LIMIT = 0x30000


def padded_close(size):
    empty = json.dumps({"type": "close", "session": "big", "reason": ""}, separators=(",", ":"))
    text = json.dumps(
        {"type": "close", "session": "big", "reason": "x" * (size - len(empty))},
        separators=(",", ":"))
    assert len(text) == size
    return text


def close(session, reason):
    return json.dumps({"type": "close", "session": session, "reason": reason},
                      separators=(",", ":"))


async def play(ws, scenario):
    if scenario == "echo":
        await ws.send(close("auth", ws.request_headers.get("Authorization", "")))
        async for message in ws:
            if isinstance(message, str):
                await ws.send(close("echo", message))
    elif scenario == "frames":
        await ws.send(padded_close(LIMIT + 1))
        await ws.send(b'{"type":"close","session":"binary","reason":""}')
        await ws.send('{"type":"pong"}')
        await ws.send("not json")
        await ws.send('{"type":"ping"}')
        await ws.send(padded_close(LIMIT))
        await ws.send(close("last", ""))
        await ws.wait_closed()
    elif scenario == "hangup":
        await ws.close()
    elif scenario == "flood":
        for i in range(33):
            await ws.send(close(str(i), ""))
        await ws.wait_closed()
    elif scenario in ("silent", "keepalive"):
        for _ in range(15):
            await asyncio.sleep(0.1)
            if scenario == "keepalive":
                await ws.ping()
        await ws.send(close("after", ""))
        await ws.wait_closed()


async def main():
    scenario = sys.argv[1]

    async def refuse(path, headers):
        if scenario == "refuse":
            return http.HTTPStatus.FORBIDDEN, [], b"no such token \xff"
        if scenario == "refuse-empty":
            return http.HTTPStatus.FORBIDDEN, [], b""
        return None

    async def handler(ws, path=None):
        try:
            await play(ws, scenario)
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        print("closed", ws.close_code, flush=True)

    tls = None
    if len(sys.argv) > 3:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=refuse, ssl=tls,
                                ping_interval=None, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        # The test closes standard input (or kills us) when it is done.
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main())
