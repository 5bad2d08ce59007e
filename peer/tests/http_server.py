"""An HTTP server on 127.0.0.1 for the cloud HTTP client's tests.

Usage: http_server.py [CERT KEY]; with a certificate and key it speaks TLS. Prints its port.

  /echo/...          200, {"name": <the Authorization header>} (no "name" without one)
  /port              200, the client's port: the same for requests over one connection
  /me/...            200, a full Me
  /status/CODE[/X]   CODE with the body X: "json-error", "number-error", "empty" or "text"
  /slow/...          200 with a body that trickles in over 3 s
  /redirect?to=URL   302 to URL
  /big/CODE/N        CODE with a body of N bytes of "x"
"""

import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse

BODIES = {
    "json-error": b'{"error":"wrong or expired code"}',
    "number-error": b'{"error":5}',
    "unauthorized": b'{"error":"unauthorized","oidc":true}',
    "empty": b"",
    "text": b"not json",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in separate writes; without this each answer waits for a delayed ACK.
    disable_nagle_algorithm = True

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] == "echo":
            auth = self.headers.get("Authorization")
            self.answer(200, json.dumps({} if auth is None else {"name": auth}).encode())
        elif parts[0] == "port":
            self.answer(200, str(self.client_address[1]).encode())
        elif parts[0] == "me":
            self.answer(200, b'{"kind":"desktop","name":"office","oidc":true,"user_account":true}')
        elif parts[0] == "status":
            self.answer(int(parts[1]), BODIES.get(parts[2], b"") if len(parts) > 2 else b"")
        elif parts[0] == "slow":
            self.send_response(200)
            self.send_header("Content-Length", "30")
            self.end_headers()
            for _ in range(30):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(0.1)
        elif parts[0] == "big":
            size = int(parts[2])
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * 65536
            try:
                while size > 0:
                    self.wfile.write(chunk[: min(size, len(chunk))])
                    size -= len(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif parts[0] == "redirect":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            self.answer(302, b"", [("Location", to)])
        else:
            self.answer(404, b"")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 2:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = tls.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
# The test closes standard input (or kills us) when it is done.
sys.stdin.read()
