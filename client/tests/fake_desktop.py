"""A stand-in for a running desktop on its local socket, for the tests of `vornalith up`.

Usage: fake_desktop.py SOCKET. Answers each "status" request with this process's id and the state
given by the environment: FAKE_VERSION (default 0.4.10), FAKE_SERVICE ("0" for a desktop started by
hand), FAKE_CONNECTED ("0": not connected), FAKE_ERROR (the link's error), FAKE_STARTING ("1").
Answers "doctor" with a report whose checks all pass, but capture when FAKE_NO_CAPTURE is "1".
"""

import json
import os
import socket
import sys

path = sys.argv[1]
try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(16)
status = {
    "version": os.environ.get("FAKE_VERSION", "0.4.10"),
    "pid": os.getpid(),
    "name": "fake",
    "cloud": os.environ.get("FAKE_CLOUD", ""),
    "service": os.environ.get("FAKE_SERVICE", "1") != "0",
    "starting": os.environ.get("FAKE_STARTING", "0") == "1",
    "link": {"connected": os.environ.get("FAKE_CONNECTED", "1") != "0",
             "error": os.environ.get("FAKE_ERROR")},
    "missing": [],
}
while True:
    conn, _ = server.accept()
    with conn:
        data = b""
        while b"\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        answer = status
        if b'"doctor"' in data:
            capture = ({"result": "failed", "detail": "screenshot: no display"}
                       if os.environ.get("FAKE_NO_CAPTURE") == "1"
                       else {"result": "ok", "detail": "took a screenshot"})
            ok = {"result": "ok", "detail": "fine"}
            answer = {"ok": capture["result"] == "ok", "name": "fake", "version": status["version"],
                      "os": "linux",
                      "checks": {"cloud": ok, "capture": capture, "input": ok, "shell": ok}}
        conn.sendall((json.dumps(answer, separators=(",", ":")) + "\n").encode())
