"""A stand-in for the cloud's HTTP API on 127.0.0.1, for the tests of `vornalith up`.

Usage: fake_cloud.py LOG [OIDC]. Prints its port. Every request is appended to LOG as one JSON
line {"method","path","auth","body"}. Desktop tokens it knows: "vlt_saved" (accepted) and what it
minted. /api/redeem takes the code "PAIR-OK" and mints "vlt_minted" named "office-pc"; other codes
get 400 {"error":"wrong or expired code"}. With OIDC=1 the cloud offers the device sign-in, which is
pending once and then mints "vlt_device" under the name asked for; with OIDC=pending it stays
pending, and the code expires after 3 s.
"""

import http.server
import json
import sys
import threading

LOG = sys.argv[1]
OIDC = len(sys.argv) > 2 and sys.argv[2] in ("1", "pending")
FOREVER_PENDING = len(sys.argv) > 2 and sys.argv[2] == "pending"
TOKENS = {"vlt_saved": "saved-name"}
POLLS = {"count": 0}
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, body):
        with LOCK, open(LOG, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "auth": self.headers.get("Authorization"),
                                  "body": body}) + "\n")

    def do_GET(self):
        self.record("")
        if self.path != "/api/me":
            return self.answer(404, {"error": "not found"})
        auth = self.headers.get("Authorization") or ""
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if token in TOKENS:
            return self.answer(200, {"id": "0123456789abcdef", "name": TOKENS[token],
                                     "kind": "desktop", "scopes": [], "oidc": OIDC,
                                     "user_account": OIDC, "email_updates": None})
        return self.answer(401, {"error": "unauthorized", "oidc": OIDC})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode()
        self.record(raw)
        body = json.loads(raw) if raw else {}
        if self.path == "/api/redeem":
            if body.get("code") == "PAIR-OK":
                TOKENS["vlt_minted"] = "office-pc"
                return self.answer(200, {"token": "vlt_minted", "name": "office-pc",
                                         "kind": "desktop"})
            return self.answer(400, {"error": "wrong or expired code"})
        if self.path == "/api/device" and OIDC:
            return self.answer(200, {"device_code": "dev-1", "user_code": "ABCD-EFGH",
                                     "verification_uri": "https://cloud.example/device",
                                     "verification_uri_complete":
                                         "https://cloud.example/device?code=ABCD-EFGH",
                                     "interval": 1, "expires_in": 3 if FOREVER_PENDING else 30})
        if self.path == "/api/device/token" and OIDC:
            POLLS["count"] += 1
            if POLLS["count"] == 1 or FOREVER_PENDING:
                return self.answer(200, {"pending": True})
            TOKENS["vlt_device"] = body.get("name", "")
            return self.answer(200, {"token": "vlt_device", "name": body.get("name", "")})
        return self.answer(404, {"error": "not found"})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
