"""An HTTPS server on 127.0.0.1 standing in for the codec vendor's download host.

Usage: codec_host.py DIR CERT KEY. Prints its port. Serves the files of DIR under these prefixes:

  /ok/NAME            200 with the file
  /flaky/N/NAME       503 for the first N requests of that path, then the file
  /status/CODE/NAME   CODE with an empty body
  /count/PATH         200, how many requests PATH has had
"""

import http.server
import os
import ssl
import sys
import threading

ROOT = sys.argv[1]
COUNTS = {}
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if parts[0] == "count":
            path = "/" + "/".join(parts[1:])
            with LOCK:
                self.answer(200, str(COUNTS.get(path, 0)).encode())
            return
        with LOCK:
            COUNTS[self.path] = COUNTS.get(self.path, 0) + 1
            seen = COUNTS[self.path]
        if parts[0] == "status":
            self.answer(int(parts[1]))
            return
        if parts[0] == "flaky" and seen <= int(parts[1]):
            self.answer(503)
            return
        name = os.path.join(ROOT, os.path.basename(parts[-1]))
        if not os.path.exists(name):
            self.answer(404)
            return
        with open(name, "rb") as f:
            self.answer(200, f.read())


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
