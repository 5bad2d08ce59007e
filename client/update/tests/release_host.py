"""A release host on 127.0.0.1 over HTTPS for the updater's tests.

Usage: release_host.py FOLDER [CERT KEY]; plain HTTP without a certificate. Prints its port, then
serves GET requests:

  /files/PATH      the file FOLDER/PATH (the catalog lives at vornalith/channels/stable.json)
  /short/PATH      the file's length announced, half of it sent, then the connection closed
  /missing/...     404
  anything else    the file FOLDER/<path without its leading slash>, else 404
"""

import http.server
import os
import ssl
import sys
import threading

folder = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        short = path.startswith("/short/")
        if short:
            path = path[len("/short"):]
        if path.startswith("/files/"):
            path = path[len("/files"):]
        local = os.path.normpath(os.path.join(folder, path.lstrip("/")))
        if not local.startswith(os.path.abspath(folder)) or not os.path.isfile(local):
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(local, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if short:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
# Ends when its standard input closes.
sys.stdin.read()
server.shutdown()
