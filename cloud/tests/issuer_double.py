"""An OpenID Connect issuer on 127.0.0.1 for the cloud's sign-in tests.

Usage: issuer_double.py [CERT KEY]; with a certificate and key it speaks TLS. Prints its port.
The issuer is the server's own origin (http://127.0.0.1:PORT or https://...).

  GET  /.well-known/openid-configuration   discovery (see "discovery" below)
  GET  /authorize                           checks client_id, redirect_uri, response_type and the
                                            S256 challenge; approves at once as the scripted user
                                            and redirects to redirect_uri with code and state
  POST /token                               authorization_code (single-use code, verifier, Basic
                                            client secret when one is set) and device_code grants
  GET  /userinfo                            the scripted user record for a valid bearer token
  POST /device_authorization                starts a device sign-in
  POST /device                              user_code=...: a person approves that device sign-in

Test control (JSON bodies):
  POST /_script   replaces settings: client_id, client_secret (null: none), redirect_uri,
                  discovery ("ok", "no_device", "wrong_issuer", "500", "stall", "flood",
                  "trailing_slash"), user (the userinfo record, sent as given), deny_authorize
                  (error_description to redirect with), device_script (list of steps the next
                  device-code polls answer before the approval state decides: "authorization_pending",
                  "slow_down", "approved", "access_denied", "expired_token", "500", or an object
                  {"error": ..., "error_description": ...}), device_extra (members added to the
                  device authorization answer)
  GET  /_log      every request received so far: [{"method", "path", "headers", "body"}]
  GET  /_redirect?to=URL   302 to URL
  GET  /_twice    200 with the header X-Twice sent twice and an empty body
"""

import base64
import hashlib
import http.server
import json
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
STATE = {
    "client_id": "vornalith",
    "client_secret": None,
    "redirect_uri": None,
    "discovery": "ok",
    "user": {"sub": "alice", "email": "alice@example.com", "email_verified": True},
    "deny_authorize": None,
    "device_script": [],
    "device_extra": {},
}
CODES = {}  # code -> {"challenge", "redirect_uri", "user"}
ACCESS = {}  # access token -> user record
DEVICES = {}  # device_code -> {"user_code", "approved"}
LOG = []

FLOOD_BYTES = 5 * 1024 * 1024
STALL_SECONDS = 120


def form_encoded(value):
    return urllib.parse.quote_plus(value, safe="")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def issuer(self):
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        return "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])

    def answer(self, status, body, content_type="application/json", headers=()):
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def text(self, status, message):
        self.answer(status, message.encode(), "text/plain")

    def record(self, body=b""):
        with LOCK:
            LOG.append({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_log":
            with LOCK:
                return self.answer(200, LOG)
        self.record()
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == "/.well-known/openid-configuration":
            return self.discovery()
        if url.path == "/authorize":
            return self.authorize(query)
        if url.path == "/userinfo":
            return self.userinfo()
        if url.path == "/_redirect":
            return self.answer(302, b"", "text/plain", [("Location", query["to"])])
        if url.path == "/_twice":
            return self.answer(200, b"", "text/plain", [("X-Twice", "one"), ("X-Twice", "two")])
        self.text(404, "no such page")

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path == "/_script":
            with LOCK:
                STATE.update(json.loads(body))
            return self.answer(200, {})
        self.record(body)
        form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        if url.path == "/token":
            return self.token(form)
        if url.path == "/device_authorization":
            return self.device_authorization(form)
        if url.path == "/device":
            with LOCK:
                for device in DEVICES.values():
                    if device["user_code"] == form.get("user_code"):
                        device["approved"] = True
                        return self.text(200, "approved")
            return self.text(404, "no such code")
        self.text(404, "no such page")

    def discovery(self):
        mode = STATE["discovery"]
        if mode == "500":
            return self.text(500, "discovery is down")
        if mode == "stall":
            time.sleep(STALL_SECONDS)
            return
        if mode == "flood":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(FLOOD_BYTES))
            self.end_headers()
            chunk = b" " * 65536
            try:
                for _ in range(FLOOD_BYTES // len(chunk)):
                    self.wfile.write(chunk)
            except OSError:
                pass
            return
        base = self.issuer()
        doc = {
            "issuer": base + ("/" if mode == "trailing_slash" else ""),
            "authorization_endpoint": base + "/authorize",
            "token_endpoint": base + "/token",
            "userinfo_endpoint": base + "/userinfo",
            "device_authorization_endpoint": base + "/device_authorization",
            "response_types_supported": ["code"],
            "code_challenge_methods_supported": ["S256"],
        }
        if mode == "no_device":
            del doc["device_authorization_endpoint"]
        if mode == "wrong_issuer":
            doc["issuer"] = "https://elsewhere.example"
        self.answer(200, doc)

    def authorize(self, query):
        with LOCK:
            settings = dict(STATE)
        if query.get("client_id") != settings["client_id"]:
            return self.text(400, "unknown client_id")
        redirect_uri = query.get("redirect_uri", "")
        if settings["redirect_uri"] and redirect_uri != settings["redirect_uri"]:
            return self.text(400, "redirect_uri is not registered")
        if query.get("response_type") != "code":
            return self.text(400, "response_type must be code")
        if "openid" not in query.get("scope", "").split(" "):
            return self.text(400, "scope lacks openid")
        challenge = query.get("code_challenge", "")
        if query.get("code_challenge_method") != "S256" or len(challenge) != 43:
            return self.text(400, "an S256 code challenge is required")
        separator = "&" if "?" in redirect_uri else "?"
        if settings["deny_authorize"] is not None:
            params = {"error": "access_denied", "error_description": settings["deny_authorize"],
                      "state": query.get("state", "")}
        else:
            code = secrets.token_urlsafe(16)
            with LOCK:
                CODES[code] = {"challenge": challenge, "redirect_uri": redirect_uri,
                               "user": settings["user"]}
            params = {"code": code, "state": query.get("state", "")}
        location = redirect_uri + separator + urllib.parse.urlencode(params)
        self.answer(302, b"", "text/plain", [("Location", location)])

    def client_authenticated(self, form):
        with LOCK:
            client_id, secret = STATE["client_id"], STATE["client_secret"]
        if form.get("client_id") != client_id:
            return False
        if secret is None:
            return True
        # RFC 6749 2.3.1: both halves form-encoded before Base64.
        expected = base64.b64encode(
            ("%s:%s" % (form_encoded(client_id), form_encoded(secret))).encode()).decode()
        return self.headers.get("Authorization") == "Basic " + expected

    def token(self, form):
        if not self.client_authenticated(form):
            return self.answer(401, {"error": "invalid_client",
                                     "error_description": "client authentication failed"})
        grant = form.get("grant_type")
        if grant == "authorization_code":
            with LOCK:
                issued = CODES.pop(form.get("code", ""), None)
            if issued is None:
                return self.answer(400, {"error": "invalid_grant",
                                         "error_description": "unknown or used code"})
            if form.get("redirect_uri") != issued["redirect_uri"]:
                return self.answer(400, {"error": "invalid_grant",
                                         "error_description": "redirect_uri differs"})
            verifier = form.get("code_verifier", "").encode()
            computed = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=")
            if computed.decode() != issued["challenge"]:
                return self.answer(400, {"error": "invalid_grant",
                                         "error_description": "code_verifier does not match"})
            return self.issue(issued["user"])
        if grant == "urn:ietf:params:oauth:grant-type:device_code":
            with LOCK:
                device = DEVICES.get(form.get("device_code", ""))
                step = STATE["device_script"].pop(0) if STATE["device_script"] else None
                user = STATE["user"]
            if device is None:
                return self.answer(400, {"error": "invalid_grant"})
            if step is None:
                step = "approved" if device["approved"] else "authorization_pending"
            if step == "approved":
                return self.issue(user)
            if step == "500":
                return self.answer(500, b"<html>internal error</html>", "text/html")
            if isinstance(step, dict):
                return self.answer(400, step)
            return self.answer(400, {"error": step})
        self.answer(400, {"error": "unsupported_grant_type"})

    def issue(self, user):
        access = secrets.token_urlsafe(24)
        with LOCK:
            ACCESS[access] = user
        self.answer(200, {"access_token": access, "token_type": "Bearer", "expires_in": 300})

    def userinfo(self):
        auth = self.headers.get("Authorization", "")
        with LOCK:
            user = ACCESS.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        if user is None:
            return self.answer(401, {"error": "invalid_token"})
        self.answer(200, user)

    def device_authorization(self, form):
        with LOCK:
            client_id, extra = STATE["client_id"], dict(STATE["device_extra"])
        if form.get("client_id") != client_id:
            return self.answer(401, {"error": "invalid_client"})
        device_code = secrets.token_urlsafe(24)
        user_code = "%04d-%04d" % (secrets.randbelow(10000), secrets.randbelow(10000))
        with LOCK:
            DEVICES[device_code] = {"user_code": user_code, "approved": False}
        base = self.issuer()
        answer = {
            "device_code": device_code,
            "user_code": user_code,
            "verification_uri": base + "/device",
            "verification_uri_complete": base + "/device?user_code=" + user_code,
            "interval": 1,
            "expires_in": 600,
        }
        answer.update(extra)
        self.answer(200, answer)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up (time limits, body caps) are part of the tests.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Ends when the test closes our standard input.
    sys.stdin.read()


if __name__ == "__main__":
    main()
