#!/usr/bin/python3
"""A desktop reached through its cloud, with real programs only: `vornalith-cloud` on loopback,
`vornalith` joined to it with a pairing code by `vornalith up` and run as its unit would run it
(on the bridge's test source), and an independent viewer, Debian's aiortc (cloud_viewer.py),
signalled through the cloud's /signal with a controller's token.

Usage: cloud_desktop_test.py CLOUD_EXE VORNALITH_EXE BRIDGE_EXE

The programs are copied into a private folder (the service finds its bridge beside itself), with
a stand-in for `systemctl` (bin/systemctl) on the PATH of a private home.
"""
import asyncio
import base64
import hashlib
import json
import math
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

import websockets
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "proto", "tests"))
import time_limits  # noqa: E402
PYTHON = "/usr/bin/python3"
def free_port():
    """A loopback port free a moment ago for TCP and UDP; the cloud is started again on the same one.
    It is drawn from below the kernel's range for outbound connections, so that no other program's
    connection is given it while the cloud is down."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_start = int(f.read().split()[0])
    if ephemeral_start <= 11000:
        ephemeral_start = 65536
    while True:
        port = random.randrange(10000, ephemeral_start)
        try:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, kind) as s:
                    s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue


HTTP_PORT = free_port()
TURN_PORT = free_port()
PIECE = 65528
NODE = shutil.which("node") or "/usr/bin/node"
# The longest side of a preview thumbnail.
PREVIEW_SIDE = 480

CLOUD_EXE, VORNALITH_EXE, BRIDGE_EXE, KEST_EXE = (sys.argv[1:5] + [None] * 4)[:4]


def api(url, method, path, token=None, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url + path, data=data, method=method)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(request, timeout=time_limits.limit(10)) as answer:
        return json.loads(answer.read() or b"null")


def eventually(condition, limit=30.0, step=0.1):
    """Polls `condition` for `limit` seconds (times the tests' time scale); its last value."""
    end = time.monotonic() + time_limits.limit(limit)
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


class Cloud:
    def __init__(self, store):
        self.store = store
        self.url = f"http://127.0.0.1:{HTTP_PORT}"
        self.process = None
        self.admin_code = None

    def start(self):
        os.makedirs(self.store, exist_ok=True)
        with open(os.path.join(self.store, "cloud.err"), "ab") as err:
            self.process = subprocess.Popen(
                [CLOUD_EXE, "--url", self.url, "--listen", f"127.0.0.1:{HTTP_PORT}",
                 "--turn-port", str(TURN_PORT), "--turn-ip", "127.0.0.1",
                 "--data", os.path.join(self.store, "vornalith.db")],
                stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        for raw in self.process.stdout:
            line = raw.decode()
            marker = "sign in with pairing code "
            if marker in line:
                self.admin_code = line.split(marker, 1)[1].split(" ", 1)[0].strip()
            if line.startswith("vornalith cloud on"):
                return
        raise RuntimeError("vornalith-cloud did not start")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process:
            self.process.stdout.close()
        self.process = None


class DesktopThroughTheCloud(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vornalith-e2e-")
        cls.home = os.path.join(cls.dir, "home")
        cls.bin = os.path.join(cls.dir, "bin")
        os.makedirs(cls.home)
        os.makedirs(cls.bin)
        for exe in (VORNALITH_EXE, BRIDGE_EXE):
            shutil.copy(exe, cls.bin)
        cls.env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "VORNALITH_CLOUD",
                     "VORNALITH_SERVICE"):
            cls.env.pop(name, None)
        cls.env["HOME"] = cls.home
        cls.env["PATH"] = os.path.join(HERE, "bin") + ":" + cls.env.get("PATH", "/usr/bin:/bin")
        cls.env["E2E_DESKTOP_LOG"] = os.path.join(cls.dir, "desktop.log")
        cls.env["E2E_DESKTOP_PID"] = os.path.join(cls.dir, "desktop.pid")

        cls.cloud = Cloud(os.path.join(cls.dir, "cloud"))
        cls.cloud.start()
        admin = api(cls.cloud.url, "POST", "/api/redeem", body={"code": cls.cloud.admin_code})
        cls.admin = admin["token"]
        paired = api(cls.cloud.url, "POST", "/api/pairings", cls.admin,
                     {"kind": "controller", "name": "viewer", "scopes": ["view"]})
        cls.viewer_token = api(cls.cloud.url, "POST", "/api/redeem",
                               body={"code": paired["code"]})["token"]

        # The desktop joins with a pairing code, as a person sets it up.
        code = api(cls.cloud.url, "POST", "/api/pairings", cls.admin,
                   {"kind": "desktop", "name": "e2e-desktop"})["code"]
        up = subprocess.run([os.path.join(cls.bin, "vornalith"), "up", "--cloud", cls.cloud.url,
                             "--code", code, "--wait", "0s"],
                            env=cls.env, capture_output=True, text=True,
                            timeout=time_limits.limit(120))
        if f"Joined {cls.cloud.url} as e2e-desktop." not in up.stderr:
            raise RuntimeError(f"up failed ({up.returncode}): {up.stderr}")
        cls.desktop = cls.listed()
        if not cls.desktop:
            raise RuntimeError("the desktop never announced itself: " + cls.desktop_log())

    @classmethod
    def tearDownClass(cls):
        pid_file = cls.env["E2E_DESKTOP_PID"]
        if os.path.exists(pid_file):
            try:
                with open(pid_file) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        cls.cloud.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def desktop_log(cls):
        try:
            with open(cls.env["E2E_DESKTOP_LOG"]) as f:
                return f.read()
        except OSError:
            return ""

    @classmethod
    def listed(cls, limit=60.0):
        def find():
            try:
                for desktop in api(cls.cloud.url, "GET", "/api/desktops", cls.admin):
                    if desktop["name"] == "e2e-desktop":
                        return desktop
            except OSError:
                return None
            return None
        return eventually(find, limit)

    def view(self, png, *extra, wait=True, token=None):
        args = [PYTHON, os.path.join(HERE, "cloud_viewer.py"), self.cloud.url,
                token or self.viewer_token, self.desktop["id"], png, *extra]
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        if not wait:
            return process
        out, err = process.communicate(timeout=time_limits.limit(120))
        self.assertEqual(process.returncode, 0, err + self.desktop_log())
        return json.loads(out.strip().splitlines()[-1])

    def check_screenshot(self, result, png):
        reply = result["reply"]
        self.assertTrue(reply["ok"])
        self.assertEqual(result["bytes"], reply["bytes"])
        self.assertEqual(result["chunks"], math.ceil(reply["bytes"] / PIECE))
        self.assertEqual(os.path.getsize(png), reply["bytes"])
        width, height = png_size(png)
        self.assertEqual((width, height), (reply["capture"]["width"], reply["capture"]["height"]))

    def test_a_viewer_takes_a_screenshot(self):
        self.assertEqual(self.desktop["os"], "linux")
        self.assertTrue(self.desktop["encoders"])
        png = os.path.join(self.dir, "shot.png")
        result = self.view(png, "--close-op")
        self.check_screenshot(result, png)
        # A session the viewer asked the desktop to end ends cleanly: "closed", no error.
        self.assertEqual(result["closed"], "closed")

    def kest(self, *words, home):
        """`kest` with its own configuration folder under `home`: (status, output, errors)."""
        env = dict(self.env)
        for name in ("VORNALITH_TOKEN", "VORNALITH_CLOUD"):
            env.pop(name, None)
        env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
        env["XDG_STATE_HOME"] = os.path.join(home, "state")
        ran = subprocess.run([KEST_EXE, *words], env=env, cwd=home, capture_output=True,
                             text=True, timeout=time_limits.limit(120))
        return ran.returncode, ran.stdout, ran.stderr

    @unittest.skipUnless(KEST_EXE, "no kest given")
    def test_kest_pairs_lists_and_drives_the_desktop(self):
        home = os.path.join(self.dir, "kest")
        os.makedirs(home)
        code = api(self.cloud.url, "POST", "/api/pairings", self.admin,
                   {"kind": "controller", "name": "agent", "scopes": ["view", "control"]})["code"]
        status, out, err = self.kest("pair", code, "--cloud", self.cloud.url, home=home)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "Signed in as agent.\n")

        status, out, err = self.kest("ls", home=home)
        self.assertEqual(status, 0, err)
        listed = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([d["id"] for d in listed], [self.desktop["id"]])

        status, out, err = self.kest("e2e-desktop", "screenshot", "kest.png", home=home)
        self.assertEqual(status, 0, err + self.desktop_log())
        result = json.loads(out)
        self.assertTrue(result["ok"])
        self.assertEqual(png_size(os.path.join(home, "kest.png")),
                         (result["width"], result["height"]))

        status, out, err = self.kest(self.desktop["id"], "click", "10", "20", home=home)
        self.assertEqual((status, out), (0, '{"ok":true}\n'), err + self.desktop_log())

    def test_the_cloud_drops_and_returns_under_a_session(self):
        png = os.path.join(self.dir, "held.png")
        viewer = self.view(png, "--hold", "10", wait=False)
        self.assertEqual(json.loads(viewer.stdout.readline()), {"holding": True},
                         viewer.stderr.read() if viewer.poll() is not None else "")
        # The session is up; the cloud goes away and comes back on the same port and store.
        self.cloud.stop()
        time.sleep(1)
        self.cloud.start()
        self.assertTrue(self.listed(), "the desktop did not come back: " + self.desktop_log())
        out, err = viewer.communicate(timeout=time_limits.limit(120))
        self.assertEqual(viewer.returncode, 0, err + self.desktop_log())
        result = json.loads(out.strip().splitlines()[-1])
        self.check_screenshot(result, png)
        # The session answered a request after the cloud's return.
        self.assertTrue(result["pinged"])
        # And a new viewer gets through the returned cloud.
        again = os.path.join(self.dir, "again.png")
        self.check_screenshot(self.view(again), again)

    def test_a_revoked_token_ends_its_session(self):
        # A controller of its own, revoked while its session runs: the desktop's next lease
        # renewal, at most 10 s later, is refused, and the desktop ends the session.
        paired = api(self.cloud.url, "POST", "/api/pairings", self.admin,
                     {"kind": "controller", "name": "revoked-viewer", "scopes": ["view"]})
        token = api(self.cloud.url, "POST", "/api/redeem", body={"code": paired["code"]})["token"]
        ids = [t["id"] for t in api(self.cloud.url, "GET", "/api/tokens", self.admin)
               if t["name"] == "revoked-viewer"]
        self.assertEqual(len(ids), 1)
        png = os.path.join(self.dir, "revoked.png")
        viewer = self.view(png, "--until-ended", "120", wait=False, token=token)
        try:
            self.assertEqual(json.loads(viewer.stdout.readline()), {"holding": True},
                             viewer.stderr.read() if viewer.poll() is not None else "")
            revoked_at = time.monotonic()
            api(self.cloud.url, "DELETE", "/api/tokens/" + ids[0], self.admin)
            ended = "session: session authorization was revoked or expired"
            self.assertTrue(eventually(lambda: ended in self.desktop_log(), 30),
                            self.desktop_log())
            # The next renewal comes at most 10 s after the previous attempt ended; the rest is
            # the time the renewal and the log take on this machine.
            self.assertLess(time.monotonic() - revoked_at, 10 + time_limits.limit(3),
                            time_limits.waited(revoked_at, 10 + time_limits.limit(3)))
        finally:
            viewer.kill()
            viewer.communicate()
    def test_a_viewers_close_reason_is_shown_escaped_and_capped(self):
        # Standard error shows the viewer's reason escaped (no terminal control reaches it) and cut
        # to 1,024 characters.
        reason = "bye\n\x1b[2J\r\tnow" + "é" * 2000
        png = os.path.join(self.dir, "bye.png")
        self.view(png, "--send-close", reason)
        shown = "bye\\n\\u001b[2J\\r\\tnow" + "é" * (1024 - 13) + "…"

        def ended():
            return [line for line in self.desktop_log().splitlines()
                    if line.startswith("session: bye")]
        self.assertTrue(eventually(ended, 20), self.desktop_log())
        self.assertEqual(ended(), ["session: " + shown])

    async def previews(self, key, count):
        """Asks the desktop for previews under `key` as the browser app does and returns the first
        `count` "preview" signals, then ends the previews with a "close"."""
        session = "preview-" + uuid.uuid4().hex
        url = self.cloud.url.replace("http://", "ws://") + "/signal"
        async with websockets.connect(url, extra_headers={"Authorization": "Bearer " +
                                                          self.viewer_token},
                                      max_size=None) as ws:
            got = []
            await ws.send(json.dumps({"type": "preview_request", "session": session,
                                      "desktop": self.desktop["id"], "key": key}))
            while len(got) < count:
                signal = json.loads(await asyncio.wait_for(ws.recv(), time_limits.limit(30)))
                if signal.get("session") != session:
                    continue
                self.assertEqual(signal["type"], "preview", signal)
                got.append(signal)
            await ws.send(json.dumps({"type": "close", "session": session, "reason": "done"}))
            return got

    def test_previews_open_in_the_browser(self):
        # The browser's key pair is made by Chromium's Web Crypto in a small page; the desktop
        # sends its thumbnails encrypted through the cloud, and the page opens them.
        page = subprocess.Popen([NODE, os.path.join(HERE, "preview_page.mjs")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            line = page.stdout.readline()
            self.assertTrue(line, page.stderr.read() if page.poll() is not None else "")
            browser = json.loads(line)
            reference = os.path.join(self.dir, "preview-reference.png")
            self.check_screenshot(self.view(reference), reference)
            with open(reference, "rb") as f:
                reference_b64 = base64.b64encode(f.read()).decode()

            first, second = asyncio.run(self.previews(browser["key"], 2))
            # One key for the session, a new nonce for every thumbnail.
            self.assertEqual(first["key"], second["key"])
            self.assertEqual(len(first["key"]), 88)
            self.assertEqual(len(first["nonce"]), 16)
            self.assertNotEqual(first["nonce"], second["nonce"])

            scale = PREVIEW_SIDE / max(self.desktop["width"], self.desktop["height"])
            size = (round(self.desktop["width"] * scale), round(self.desktop["height"] * scale))
            for preview in (first, second):
                page.stdin.write(json.dumps({"preview": preview,
                                             "reference": reference_b64}) + "\n")
                page.stdin.flush()
                opened = json.loads(page.stdout.readline())
                self.assertTrue(opened["ok"], opened)
                plain = base64.b64decode(opened["plain"])
                self.assertEqual(plain[:3], b"\xff\xd8\xff")
                self.assertEqual((opened["width"], opened["height"]), size)
                self.assertFalse(opened["other_session_opens"])
                # The screen the viewer saw, scaled by the browser: the same picture.
                self.assertLess(opened["difference"], 6, opened["difference"])
                # And an independent opening with the browser's private key gives the same bytes.
                self.assertEqual(self.open_preview(browser["private"], preview), plain)
        finally:
            page.stdin.close()
            try:
                page.wait(timeout=time_limits.limit(30))
            except subprocess.TimeoutExpired:
                page.kill()
                page.wait()
            page.stdout.close()
            page.stderr.close()

    @staticmethod
    def open_preview(jwk, preview):
        def number(text):
            return int.from_bytes(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)), "big")
        ours = ec.derive_private_key(number(jwk["d"]), ec.SECP256R1())
        theirs = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(),
                                                             base64.b64decode(preview["key"]))
        key = hashlib.sha256(ours.exchange(ec.ECDH(), theirs)).digest()
        return AESGCM(key).decrypt(base64.b64decode(preview["nonce"]),
                                   base64.b64decode(preview["frame"]),
                                   preview["session"].encode())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
