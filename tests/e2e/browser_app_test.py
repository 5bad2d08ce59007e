#!/usr/bin/python3
"""The browser app served by the real `vornalith-cloud`, in headless Chromium (page_driver.mjs),
with a real desktop joined to the cloud on its test source (set up as cloud_desktop_test.py
does): sign-in with a pairing code and through the identity provider's double, the desktop's
encrypted thumbnail against `kest screenshot` of the same screen, adding a desktop and an agent
by running the commands the page shows (against release_host.py's double), revoking a token,
exporting the logs, signing out, and the failures the page must live through.

A screenshot of each screen goes to browser-app-screens/ in the working folder.

Usage: browser_app_test.py CLOUD_EXE VORNALITH_EXE BRIDGE_EXE KEST_EXE
"""
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cloud_desktop_test  # noqa: E402 - reads the programs from the command line
from cloud_desktop_test import NODE, api, eventually, free_port, time_limits  # noqa: E402
from release_host import ReleaseHost  # noqa: E402

SCREENS = os.path.abspath("browser-app-screens")
ADMIN_SCOPES = ["view", "control", "shell", "admin"]


class Page:
    """One headless Chromium with one page, driven through page_driver.mjs."""

    def __init__(self):
        self.process = subprocess.Popen([NODE, os.path.join(HERE, "page_driver.mjs")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)

    def __call__(self, op, **args):
        self.process.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the browser driver ended: " + self.process.stderr.read())
        answer = json.loads(line)
        if not answer["ok"]:
            raise AssertionError(f"{op} {args}: {answer['error']}\nconsole: "
                                 + "\n".join(self.console()))
        return answer.get("value")

    def console(self):
        self.process.stdin.write('{"op": "console"}\n')
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline()).get("value", [])

    def shot(self, name):
        os.makedirs(SCREENS, exist_ok=True)
        self("screenshot", path=os.path.join(SCREENS, name + ".png"))

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=time_limits.limit(30))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def need_browser():
    if not os.path.isdir(os.path.join(HERE, "..", "browser", "node_modules", "playwright-core")):
        raise unittest.SkipTest("playwright-core is not installed; run ./dev setup")


class BrowserApp(cloud_desktop_test.DesktopThroughTheCloud):
    @classmethod
    def setUpClass(cls):
        need_browser()
        super().setUpClass()
        cls.page = Page()
        programs = []
        for exe in (cloud_desktop_test.KEST_EXE,):
            shutil.copy(exe, cls.bin)
        for name in ("vornalith", "vornalith-bridge", "kest"):
            programs.append(os.path.join(cls.bin, name))
        cls.releases = ReleaseHost(os.path.join(cls.dir, "releases"), "1.2.3", programs)
        cls.homes = []

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.releases.close()
        for home in cls.homes:
            try:
                with open(os.path.join(home, "desktop.pid")) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        super().tearDownClass()

    def sign_in(self, name="browser"):
        """A fresh browser context signed in with an admin's pairing code."""
        code = api(self.cloud.url, "POST", "/api/pairings", self.admin,
                   {"kind": "controller", "name": name, "scopes": ADMIN_SCOPES})["code"]
        self.page("context")
        self.page("goto", url=self.cloud.url + "/")
        self.page("wait", selector="#code-form")
        self.page("fill", selector="#code", text=code)
        self.page("click", selector="#code-submit")
        self.page("wait", selector="#home")
        return code

    def run_shown(self, command):
        """Runs a command the page shows, as pasted into a shell in a fresh home."""
        home = tempfile.mkdtemp(prefix="home-", dir=self.dir)
        self.homes.append(home)
        env = {"HOME": home, "PATH": os.path.join(HERE, "bin") + ":/usr/bin:/bin",
               "E2E_DESKTOP_LOG": os.path.join(home, "desktop.log"),
               "E2E_DESKTOP_PID": os.path.join(home, "desktop.pid"),
               "VORNALITH_TEST_TIME_SCALE": str(time_limits.SCALE), **self.releases.env()}
        ran = subprocess.run(["/bin/sh", "-c", command], env=env, capture_output=True, text=True,
                             timeout=time_limits.limit(180))
        return home, ran

    def test_a_signs_in_with_a_code_and_shows_the_desktop(self):
        page = self.page
        page("context")
        page("goto", url=self.cloud.url + "/")
        page("wait", selector="#code-form")
        self.assertFalse(page("visible", selector="#provider"))
        page.shot("sign-in")

        page("fill", selector="#code", text="NOT-A-CODE")
        page("click", selector="#code-submit")
        error = page("eval", expression="""new Promise((done) => {
            const line = document.querySelector('#sign-in-error');
            const check = () => line.textContent ? done(line.textContent) : setTimeout(check, 50);
            check(); })""")
        self.assertTrue(error[0].isupper(), error)
        self.assertTrue(page("visible", selector="#sign-in"))
        page.shot("sign-in-error")

        self.sign_in()
        self.assertEqual(page("text", selector="#sign-in-error"), "")
        page("wait_text", selector="#desktops .name", text="e2e-desktop")
        width, height = self.desktop["width"], self.desktop["height"]
        self.assertEqual(page("text", selector="#desktops .detail"), f"Linux · {width}×{height}")
        page("wait", selector='#desktops img[src^="blob:"]')
        self.assertFalse(page("visible", selector="#desktops .notice"))

        # The decrypted thumbnail is the screen that kest sees.
        kest_home = os.path.join(self.dir, "kest-browser")
        os.makedirs(kest_home, exist_ok=True)
        code = api(self.cloud.url, "POST", "/api/pairings", self.admin,
                   {"kind": "controller", "name": "screenshots", "scopes": ["view"]})["code"]
        status, _, err = self.kest("pair", code, "--cloud", self.cloud.url, home=kest_home)
        self.assertEqual(status, 0, err)
        status, out, err = self.kest("e2e-desktop", "screenshot", "screen.png", home=kest_home)
        self.assertEqual(status, 0, err + self.desktop_log())
        with open(os.path.join(kest_home, "screen.png"), "rb") as f:
            reference = base64.b64encode(f.read()).decode()
        compared = page("image_difference", selector="#desktops img", png=reference)
        self.assertEqual(max(compared["width"], compared["height"]),
                         cloud_desktop_test.PREVIEW_SIDE, compared)
        self.assertLess(compared["difference"], 6, compared)
        page.shot("home")

        # The tile opens the viewer's screen under the desktop's id; "Desktops" goes back.
        page("click", selector="#desktops a")
        page("wait", selector="#viewer")
        self.assertEqual(page("eval", expression="location.hash"), "#" + self.desktop["id"])
        self.assertEqual(page("text", selector="#viewer-title"), "e2e-desktop")
        page.shot("viewer")
        page("click", selector="#viewer-back")
        page("wait", selector="#home")
        page("wait", selector='#desktops img[src^="blob:"]')

    def test_b_adds_a_desktop_and_an_agent_with_the_commands_shown(self):
        page = self.page
        self.sign_in()
        page("click", selector="#add-toggle")
        page("wait", selector="#add-panel")
        self.assertFalse(page("visible", selector="#downloads"))
        self.assertEqual(page("eval", expression="document.activeElement.id"), "pair-name")

        page("fill", selector="#pair-name", text="  second-desktop ")
        page("click", selector="#add-desktop")
        page("wait", selector="#pairing")
        hint = page("text", selector="#pair-hint")
        self.assertRegex(hint, r"^Run this on the computer before \d{1,2}:\d\d:$")
        command = page("text", selector="#pair-command")
        match = re.fullmatch(re.escape(f"curl -fsSL {self.cloud.url}/install.sh | sh -s -- --code ")
                             + r"(\S+)", command)
        self.assertTrue(match, command)
        self.assertEqual(page("text", selector="#pair-windows"),
                         f"& ([scriptblock]::Create((irm {self.cloud.url}/install.ps1))) "
                         f"--code {match.group(1)}")
        self.assertEqual(page("eval", expression="document.querySelector('#pair-name').value"), "")
        page.shot("add-desktop")
        home, ran = self.run_shown(command)
        self.assertIn(f"Joined {self.cloud.url} as second-desktop.", ran.stderr, ran.stdout)
        page("wait_text", selector="#desktops", text="second-desktop")

        page("fill", selector="#pair-name", text="agent-one")
        page("click", selector="#add-agent")
        page("wait_text", selector="#pair-hint", text="Run this where the agent works, before ")
        command = page("text", selector="#pair-command")
        match = re.fullmatch(re.escape(f"curl -fsSL {self.cloud.url}/install.sh | sh && "
                                       "~/.local/bin/kest pair ") + r"(\S+)"
                             + re.escape(f" --cloud {self.cloud.url}"), command)
        self.assertTrue(match, command)
        self.assertEqual(page("text", selector="#pair-windows"),
                         f"& ([scriptblock]::Create((irm {self.cloud.url}/install.ps1))); "
                         f"kest pair {match.group(1)} --cloud {self.cloud.url}")
        page.shot("add-agent")
        home, ran = self.run_shown(command)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertTrue(ran.stdout.endswith("Signed in as agent-one.\n"), ran.stdout)
        type(self).agent_home = home

    def test_c_revokes_a_token(self):
        page = self.page
        # A name made of markup is shown as the text it is.
        markup = '<img src=x onerror="window.injected = 1">Ève'
        code = api(self.cloud.url, "POST", "/api/pairings", self.admin,
                   {"kind": "controller", "name": markup, "scopes": ["view"]})["code"]
        api(self.cloud.url, "POST", "/api/redeem", body={"code": code})
        self.sign_in("revoker")
        page("click", selector="#add-toggle")
        row = '#tokens li:has(.name:text-is("agent-one"))'
        page("wait", selector=row)
        page("wait_text", selector="#tokens", text=markup)
        self.assertIsNone(page("eval", expression="document.querySelector('#tokens img')"))
        self.assertIsNone(page("eval", expression="window.injected ?? null"))
        self.assertEqual(page("eval", expression="""[...document.querySelectorAll('#tokens li')]
            .find((li) => li.querySelector('.name').textContent === 'revoker')
            .querySelector('.quiet').textContent"""), "admin · this browser")
        self.assertEqual(page("eval", expression="""[...document.querySelectorAll('#tokens li')]
            .find((li) => li.querySelector('.name').textContent === 'agent-one')
            .querySelector('.quiet').textContent"""), "agent")
        page.shot("manage-access")
        page("click", selector=row + " button")
        page("wait", selector=row, state="detached")
        self.assertEqual(page("dialogs")[-1], "Revoke agent-one? It loses access at once.")
        self.assertEqual(page("text", selector="#home-error"), "")
        # The agent's token is gone for good.
        env = dict(self.env, HOME=self.agent_home)
        ran = subprocess.run([os.path.join(self.agent_home, ".local", "bin", "kest"), "ls"],
                             env=env, capture_output=True, text=True,
                             timeout=time_limits.limit(60))
        self.assertNotEqual(ran.returncode, 0, ran.stdout)

    def test_d_failures_leave_the_page_going(self):
        page = self.page
        self.sign_in()
        page("wait", selector='#desktops img[src^="blob:"]')

        # A poll that fails says so in the home error area until the next one succeeds.
        page("fail_route", pattern="**/api/desktops", status=500)
        page("wait_text", selector="#home-error", text="Failed with 500")
        page.shot("poll-failed")
        page("unroute", pattern="**/api/desktops")
        page("eval", expression="""new Promise((done) => {
            const area = document.querySelector('#home-error');
            const check = () => area.textContent ? setTimeout(check, 50) : done();
            check(); })""")

        # Thumbnails that do not decrypt are dropped; the tile keeps waiting and the list goes on.
        page("corrupt_previews")
        page("goto", url=self.cloud.url + "/")
        page("wait_text", selector="#desktops", text="e2e-desktop")
        eventually(lambda: any("Thumbnail frame dropped" in line for line in page.console()), 30)
        self.assertTrue(any("Thumbnail frame dropped" in line for line in page.console()))
        self.assertFalse(page("eval", expression="!!document.querySelector('#desktops img[src]')"))
        self.assertEqual(page("text", selector="#desktops .notice"), "Connecting…")

        # Another tab signs in with another token (here: this page's own cookie is replaced):
        # the next poll sees another id and reloads the page, which shows the new sign-in.
        code = api(self.cloud.url, "POST", "/api/pairings", self.admin,
                   {"kind": "controller", "name": "other-tab", "scopes": ADMIN_SCOPES})["code"]
        page("eval", expression="window.beforeReload = true")
        page("eval", expression=f"""fetch('/api/redeem', {{method: 'POST',
            headers: {{'content-type': 'application/json'}},
            body: JSON.stringify({{code: '{code}', cookie: true}})}}).then((r) => r.status)""")
        def reloaded():
            try:
                return page("eval", expression="!window.beforeReload")
            except AssertionError:  # evaluated while the page was being replaced
                return False
        self.assertTrue(eventually(reloaded, 30))
        page("wait", selector="#home")
        page("click", selector="#add-toggle")
        page("wait_text", selector="#tokens", text="this browser")
        self.assertEqual(page("eval", expression="""[...document.querySelectorAll('#tokens li')]
            .find((li) => li.querySelector('.quiet').textContent.endsWith('this browser'))
            .querySelector('.name').textContent"""), "other-tab")

        # The sign-in's token revoked while the page is open: back to the sign-in screen.
        me = page("eval", expression="fetch('/api/me').then((r) => r.json())")
        api(self.cloud.url, "DELETE", "/api/tokens/" + me["id"], self.admin)
        page("wait", selector="#sign-in")
        self.assertEqual(page("eval", expression="location.hash"), "")

    def test_e_exports_redacted_logs_and_signs_out(self):
        page = self.page
        code = self.sign_in()
        secrets = ["abcdefghijklmnop", "hunter2", "alice@example.com", "/home/alice",
                   "SECRETCODE", "SECRETSESSION", "sk_live_0123456789abcdef", code]
        page("eval", expression="""console.error('Bearer abcdefghijklmnop failed; token=hunter2 '
            + 'for alice@example.com in /home/alice/notes.txt at https://x.test/cb?code=SECRETCODE '
            + 'with sk_live_0123456789abcdef')""")
        page("eval", expression="fetch('/api/tokens/nope?session=SECRETSESSION', "
                                "{method: 'DELETE'}).then((r) => r.status)")
        path = os.path.join(self.dir, "exported.jsonl")
        name = page("download", selector="#export-logs", path=path)
        self.assertRegex(name, r"^vornalith-logs-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.jsonl$")
        with open(path) as f:
            text = f.read()
        records = [json.loads(line) for line in text.splitlines()]
        messages = [r["msg"] for r in records]
        self.assertEqual(messages[0], "Session started.")
        self.assertIn("Console error.", messages)
        failed = [r for r in records if r["msg"] == "Request failed."]
        self.assertTrue(any(r["endpoint"] == self.cloud.url + "/api/tokens/nope"
                            and r["status"] == 404 for r in failed), failed)
        for secret in secrets:
            self.assertNotIn(secret, text)
        console = next(r for r in records if r["msg"] == "Console error.")["console"]
        self.assertIn("Bearer [redacted]", console)
        self.assertIn("token=[redacted]", console)
        self.assertIn("[email]", console)
        self.assertIn("https://x.test/cb?[redacted]", console)
        self.assertIn("[key]", console)

        page("click", selector="#sign-out")
        page("wait", selector="#sign-in")
        page.shot("signed-out")
        page("goto", url=self.cloud.url + "/")
        page("wait", selector="#code-form")
        self.assertFalse(page("visible", selector="#home"))


class ProviderSignIn(unittest.TestCase):
    """A cloud with an identity provider (the double of cloud/tests/issuer_double.py)."""

    @classmethod
    def setUpClass(cls):
        need_browser()
        cls.dir = tempfile.mkdtemp(prefix="vornalith-browser-oidc-")
        cls.issuer = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "..", "..", "cloud", "tests",
                                              "issuer_double.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        issuer = "http://127.0.0.1:" + cls.issuer.stdout.readline().strip()
        port = free_port()
        cls.url = f"http://127.0.0.1:{port}"
        cls.cloud = subprocess.Popen(
            [cloud_desktop_test.CLOUD_EXE, "--url", cls.url, "--listen", f"127.0.0.1:{port}",
             "--turn-port", str(free_port()), "--turn-ip", "127.0.0.1",
             "--data", os.path.join(cls.dir, "vornalith.db"),
             "--oidc-issuer", issuer, "--oidc-client-id", "vornalith"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        for line in cls.cloud.stdout:
            if line.startswith("vornalith cloud on"):
                break
        cls.page = Page()

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        for process in (cls.cloud, cls.issuer):
            process.kill()
            process.wait()
            for stream in (process.stdin, process.stdout):
                if stream:
                    stream.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_signs_in_through_the_provider(self):
        page = self.page
        page("goto", url=self.url + "/")
        page("wait", selector="#provider")
        self.assertFalse(page("visible", selector="#code-form"))
        page.shot("sign-in-provider")
        page("click", selector="#provider")
        page("wait", selector="#home")
        page("wait_text", selector="#empty", text="Add a computer to see its screen here.")
        self.assertTrue(page("visible", selector="#add-toggle"))
        me = page("eval", expression="fetch('/api/me').then((r) => r.json())")
        self.assertTrue(me["user_account"])
        page.shot("home-provider")


def suite():
    """This file's tests only, not those of the cloud's own test it builds on."""
    tests = unittest.TestSuite()
    for case in (BrowserApp, ProviderSignIn):
        tests.addTests(case(name) for name in sorted(vars(case)) if name.startswith("test_"))
    return tests


if __name__ == "__main__":
    result = unittest.TextTestRunner(verbosity=2).run(suite())
    sys.exit(0 if result.wasSuccessful() else 1)
