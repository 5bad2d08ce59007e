#!/usr/bin/python3
"""The POSIX installer script as people run it: fetched from the real `vornalith-cloud` with curl
and piped into the shell, in a fresh home, against a double of the release host over loopback
HTTPS (release_host.py; its CA reaches curl through CURL_CA_BUNDLE), with a stand-in for
`systemctl` (bin/systemctl) that starts the installed unit on the bridge's test source.

Usage: installer_test.py CLOUD_EXE VORNALITH_EXE BRIDGE_EXE KEST_EXE
"""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cloud_desktop_test  # noqa: E402 - reads the programs from the command line
from cloud_desktop_test import api, eventually, time_limits  # noqa: E402
from release_host import ReleaseHost, archive  # noqa: E402

VERSION = "1.2.3"


def tree(root):
    """Every path under `root` with what it holds: a link's target or a file's digest."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                found[path] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[path] = hashlib.sha256(f.read()).hexdigest()
            else:
                found[path] = "dir"
    return found


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vornalith-installer-")
        cls.bin = os.path.join(cls.dir, "programs")
        os.makedirs(cls.bin)
        for exe in (cloud_desktop_test.VORNALITH_EXE, cloud_desktop_test.BRIDGE_EXE,
                    cloud_desktop_test.KEST_EXE):
            shutil.copy(exe, cls.bin)
        cls.programs = [os.path.join(cls.bin, os.path.basename(p)) for p in
                        (cloud_desktop_test.VORNALITH_EXE, cloud_desktop_test.BRIDGE_EXE,
                         cloud_desktop_test.KEST_EXE)]
        cls.releases = ReleaseHost(os.path.join(cls.dir, "releases"), VERSION, cls.programs)
        cls.cloud = cloud_desktop_test.Cloud(os.path.join(cls.dir, "cloud"))
        cls.cloud.start()
        cls.admin = api(cls.cloud.url, "POST", "/api/redeem",
                        body={"code": cls.cloud.admin_code})["token"]
        cls.homes = []

    @classmethod
    def tearDownClass(cls):
        for home in cls.homes:
            pid_file = os.path.join(home, "desktop.pid")
            if os.path.exists(pid_file):
                try:
                    with open(pid_file) as f:
                        os.kill(int(f.read()), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        cls.cloud.stop()
        cls.releases.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        # The release host names the same version again unless a test says otherwise.
        self.releases.publish(VERSION, archive(VERSION, self.programs))
        self.releases.requests.clear()

    def fresh_home(self):
        home = tempfile.mkdtemp(prefix="home-", dir=self.dir)
        self.homes.append(home)
        env = {"HOME": home, "PATH": os.path.join(HERE, "bin") + ":/usr/bin:/bin",
               "E2E_DESKTOP_LOG": os.path.join(home, "desktop.log"),
               "E2E_DESKTOP_PID": os.path.join(home, "desktop.pid"),
               "VORNALITH_TEST_TIME_SCALE": str(time_limits.SCALE)}
        env.update(self.releases.env())
        return home, env

    def install(self, env, *arguments, shell="sh", script=None):
        """`curl -fsSL <cloud>/install.sh | <shell> -s -- <arguments>`: (status, out, err)."""
        if script is None:
            command = f"curl -fsSL {self.cloud.url}/install.sh | {shell} -s --"
            command += "".join(" " + a for a in arguments)
            ran = subprocess.run(["/bin/sh", "-c", command], env=env, capture_output=True,
                                 text=True, timeout=time_limits.limit(120))
        else:
            ran = subprocess.run([shell, "-s", "--", *arguments], input=script, env=env,
                                 capture_output=True, text=True, timeout=time_limits.limit(60))
        return ran.returncode, ran.stdout, ran.stderr

    def test_joins_the_cloud_and_a_second_run_changes_nothing(self):
        home, env = self.fresh_home()
        code = api(self.cloud.url, "POST", "/api/pairings", self.admin,
                   {"kind": "desktop", "name": "installed-desktop"})["code"]
        status, out, err = self.install(env, "--code", code, "--wait", "0s")
        self.assertIn(f"Installing vornalith {VERSION}...\n", out, err)
        self.assertIn("Add ~/.local/bin to your PATH to run vornalith and kest by name.\n", out)
        self.assertIn(f"Joined {self.cloud.url} as installed-desktop.", err, out)
        installed = os.path.join(home, ".local", "share", "vornalith", "versions", VERSION)
        unit = os.path.join(home, ".config", "systemd", "user", "vornalith.service")
        with open(unit) as f:
            self.assertIn(f'ExecStart="{installed}/bin/vornalith" "--service"', f.read())
        self.assertEqual(os.readlink(os.path.join(home, ".local", "bin", "vornalith")),
                         os.path.join(installed, "vornalith"))
        self.assertIn(f"/vornalith/releases/{VERSION}/vornalith-x86_64-unknown-linux-gnu.zip",
                      self.releases.requests)

        def listed():
            return any(d["name"] == "installed-desktop"
                       for d in api(self.cloud.url, "GET", "/api/desktops", self.admin))
        self.assertTrue(eventually(listed, 60), open(env["E2E_DESKTOP_LOG"]).read())

        # Again, with the same version on the channel: nothing is downloaded or changed.
        before = {**tree(os.path.join(home, ".local", "bin")),
                  **tree(os.path.join(home, ".local", "share", "vornalith", "versions")),
                  **tree(os.path.join(home, ".config", "systemd"))}
        self.releases.requests.clear()
        env["PATH"] = os.path.join(home, ".local", "bin") + ":" + env["PATH"]
        status, out, err = self.install(env)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, f"vornalith {VERSION} is installed. To add this computer: vornalith "
                              f"up --cloud {self.cloud.url} --code <code>\n")
        self.assertEqual(self.releases.requests, ["/vornalith/channels/stable.json"])
        after = {**tree(os.path.join(home, ".local", "bin")),
                 **tree(os.path.join(home, ".local", "share", "vornalith", "versions")),
                 **tree(os.path.join(home, ".config", "systemd"))}
        self.assertEqual(after, before)

    def test_refusals_install_nothing(self):
        good = archive(VERSION, self.programs)
        cases = [
            ("checksum", VERSION, good, "0" * 64,
             "the download does not match the catalog's checksum"),
            ("two dots", "1..2", good, None, "the release catalog names no version"),
            ("nightly without digits", "1.2.3-nightly.", good, None,
             "the release catalog names no version"),
            ("trailing dot", "1.2.", good, None, "the release catalog names no version"),
            ("quote in version", "1.2'3", good, None, "the release catalog names no version"),
            ("not a zip", VERSION, b"not a zip", None,
             "cannot unpack the release; is unzip installed?"),
        ]
        for name, version, zipped, digest, message in cases:
            with self.subTest(name):
                home, env = self.fresh_home()
                self.releases.publish(version, zipped, digest)
                status, out, err = self.install(env, shell="dash")
                self.assertEqual((status, err), (1, f"vornalith install: {message}\n"), out)
                self.assertFalse(os.path.exists(os.path.join(home, ".local")))

        with self.subTest("no build for the target"):
            home, env = self.fresh_home()
            self.releases.publish(VERSION, good)
            self.releases.files["/vornalith/channels/stable.json"] = (
                self.releases.files["/vornalith/channels/stable.json"]
                .replace(b"x86_64-unknown-linux-gnu", b"riscv64-unknown-linux-gnu"))
            status, out, err = self.install(env, shell="dash")
            self.assertEqual((status, err), (1, f"vornalith install: release {VERSION} has no "
                                                "build for x86_64-unknown-linux-gnu\n"))

        with self.subTest("release host unreachable"):
            home, env = self.fresh_home()
            env["VORNALITH_RELEASE_HOST"] = "https://127.0.0.1:1"
            status, out, err = self.install(env, shell="dash")
            # After curl's own account of the failure.
            self.assertEqual((status, err.splitlines()[-1]),
                             (1, "vornalith install: cannot read "
                                 "https://127.0.0.1:1/vornalith/channels/stable.json"))

    def test_a_nightly_installs_under_its_own_name(self):
        home, env = self.fresh_home()
        nightly = "1.2.4-nightly.7"
        self.releases.publish(nightly, archive(nightly, self.programs))
        status, out, err = self.install(env, shell="dash")
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.isfile(os.path.join(home, ".local", "share", "vornalith",
                                                    "versions", nightly, "bin", "vornalith")))
        self.assertTrue(out.endswith(f"vornalith {nightly} is installed. To add this computer: "
                                     f"vornalith up --cloud {self.cloud.url} --code <code>\n"),
                        out)

    def test_a_script_cut_short_runs_nothing(self):
        script = subprocess.run(["curl", "-fsS", self.cloud.url + "/install.sh"],
                                capture_output=True, text=True, check=True).stdout
        self.assertTrue(script.rstrip().endswith('main "$@"'))
        for fraction in (0.1, 0.3, 0.5, 0.7, 0.9, 0.99):
            with self.subTest(fraction=fraction):
                home, env = self.fresh_home()
                self.releases.requests.clear()
                self.install(env, "--code", "X", shell="dash",
                             script=script[:int(len(script) * fraction)])
                self.assertEqual(self.releases.requests, [])
                self.assertEqual(os.listdir(home), [])

    def test_the_served_script_passes_shellcheck(self):
        script = subprocess.run(["curl", "-fsS", self.cloud.url + "/install.sh"],
                                capture_output=True, text=True, check=True).stdout
        self.assertIn(f"cloud='{self.cloud.url}'", script)
        self.assertIn("channel='stable'", script)
        checked = subprocess.run(["shellcheck", "-s", "sh", "-"], input=script,
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
