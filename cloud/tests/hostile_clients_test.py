#!/usr/bin/python3
"""The real vornalith-cloud against clients that try to take it down or make it lose what it
acknowledged: more connections than it has file descriptors, idle connections, heads and bodies
sent too slowly, a second cloud on its store, and kill -9 in the middle of redeeming pairing codes.

Usage: hostile_clients_test.py VORNALITH_CLOUD [unittest arguments]

VORNALITH_HOSTILE_SCALE (default 1) multiplies the numbers of hostile connections, for runs by
hand on a machine with room for them; the figures each run measures are printed."""

import http.client
import json
import os
import random
import resource
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CLOUD_EXE = sys.argv[1] if len(sys.argv) > 1 else "cloud/vornalith-cloud"
SCALE = int(os.environ.get("VORNALITH_HOSTILE_SCALE", "1"))
# The sanitizers the cloud was built with ("address,undefined"), empty in the normal build.
SANITIZERS = os.environ.get("VORNALITH_SANITIZERS", "")
# The front's limits this test leans on (cloud/http_front.hpp).
HEAD_TIME_LIMIT = 20
MAX_PER_ADDRESS = 256


def free_port():
    """A loopback port free a moment ago for TCP and UDP, below the kernel's outbound range, so
    that the cloud can be started again on it."""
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


def eventually(condition, limit=20.0, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


class Cloud:
    def __init__(self, folder, http_port=None, turn_port=None):
        self.folder = folder
        self.http_port = http_port or free_port()
        self.turn_port = turn_port or free_port()
        self.url = f"http://127.0.0.1:{self.http_port}"
        self.store = os.path.join(folder, "vornalith.db")
        self.err_path = os.path.join(folder, f"cloud-{self.http_port}.err")
        self.process = None
        self.admin_code = None

    def command(self):
        return [CLOUD_EXE, "--url", self.url, "--listen", f"127.0.0.1:{self.http_port}",
                "--turn-port", str(self.turn_port), "--turn-ip", "127.0.0.1", "--data",
                self.store]

    def start(self, open_files=None):
        def limit():
            if open_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        with open(self.err_path, "ab") as err:
            self.process = subprocess.Popen(self.command(), stdout=subprocess.PIPE, stderr=err,
                                            stdin=subprocess.DEVNULL, preexec_fn=limit)
        for raw in self.process.stdout:
            line = raw.decode()
            marker = "sign in with pairing code "
            if marker in line:
                self.admin_code = line.split(marker, 1)[1].split(" ", 1)[0].strip()
            if line.startswith("vornalith cloud on"):
                return self
        raise RuntimeError("vornalith-cloud did not start: " + self.errors())

    def errors(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def running(self):
        return self.process is not None and self.process.poll() is None

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def kill(self):
        if self.process:
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait()
            self.process.stdout.close()
        self.process = None

    def call(self, method, path, token=None, body=None, timeout=10):
        connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=timeout)
        try:
            headers = {"Authorization": "Bearer " + token} if token else {}
            data = None if body is None else json.dumps(body)
            if data is not None:
                headers["Content-Type"] = "application/json"
            connection.request(method, path, body=data, headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()


def connect(port, source="127.0.0.1", timeout=5.0):
    """A connected socket from `source`, or None when the connection is not made in time."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        return s
    except OSError:
        s.close()
        return None


def polite_latencies(cloud, count):
    """`count` GET /api/me on one kept-alive connection: their latencies in seconds and the
    statuses seen."""
    latencies, statuses = [], set()
    connection = http.client.HTTPConnection("127.0.0.1", cloud.http_port, timeout=10)
    for _ in range(count):
        began = time.perf_counter()
        connection.request("GET", "/api/me")
        answer = connection.getresponse()
        answer.read()
        latencies.append(time.perf_counter() - began)
        statuses.add(answer.status)
    connection.close()
    return latencies, statuses


def ended(sockets, within):
    """How many of the sockets the server closed within `within` seconds, with or without an
    answer of 408 (too slow) or 503 (over a cap)."""
    poller = select.poll()
    by_fd = {s.fileno(): s for s in sockets}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    done = 0
    end = time.monotonic() + within
    while by_fd and time.monotonic() < end:
        for fd, _ in poller.poll(100):
            s = by_fd.pop(fd)
            poller.unregister(fd)
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data == b"" or data.startswith((b"HTTP/1.1 408", b"HTTP/1.1 503")):
                done += 1
    return done


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


class HostileClients(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vornalith-hostile-")
        self.clouds = []
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def tearDown(self):
        for cloud in self.clouds:
            cloud.kill()
        shutil.rmtree(self.folder, ignore_errors=True)

    def cloud(self, **kwargs):
        cloud = Cloud(self.folder, **kwargs)
        self.clouds.append(cloud)
        return cloud

    def test_the_store_is_private_and_serves_one_cloud(self):
        first = self.cloud().start()
        self.assertEqual(first.call("GET", "/api/me")[0], 401)
        for suffix in ("", "-wal", "-shm"):
            mode = stat.S_IMODE(os.stat(first.store + suffix).st_mode)
            self.assertEqual(mode, 0o600, suffix)
        second = Cloud(self.folder)
        ran = subprocess.run(second.command(), capture_output=True, timeout=30)
        self.assertEqual(ran.returncode, 1)
        self.assertIn(b"another vornalith-cloud is running on the store " +
                      first.store.encode(), ran.stderr)
        self.assertTrue(first.running())
        self.assertEqual(first.call("GET", "/api/me")[0], 401)

    # UBSan checks the type of a polymorphic object by first writing its memory into a pipe, to
    # see that it is readable; with every descriptor taken there is no pipe, and it reports the
    # object as invalid and halts the program (the first system_error the cloud makes then, for
    # instance). The sanitizer cannot work without descriptors, so this case is the normal
    # build's.
    @unittest.skipIf("undefined" in SANITIZERS,
                     "UBSan's type check needs free descriptors to work")
    def test_running_out_of_file_descriptors_ends_nothing(self):
        cloud = self.cloud().start(open_files=64)
        held = []
        for _ in range(100 * SCALE):
            s = connect(cloud.http_port, timeout=0.5)
            if s:
                held.append(s)
        self.assertTrue(eventually(lambda: "http accept: Too many open files" in cloud.errors()),
                        cloud.errors())
        self.assertTrue(cloud.running())
        for s in held:
            s.close()
        # The well-behaved client is served once the others have gone.
        status = eventually(lambda: self.try_call(cloud), limit=30)
        self.assertEqual(status, 401)
        self.assertTrue(cloud.running())

    @staticmethod
    def try_call(cloud):
        try:
            return cloud.call("GET", "/api/me", timeout=2)[0]
        except OSError:
            return None

    def test_idle_slow_and_greedy_clients_leave_a_polite_one_served(self):
        cloud = self.cloud().start()
        base_rss = cloud.rss_kib()
        began = time.monotonic()
        # Groups from addresses of their own, each under the per-address cap but one.
        idle = [connect(cloud.http_port, "127.0.0.2") for _ in range(200 * SCALE)]
        slow_heads = []
        for i in range(200 * SCALE):
            s = connect(cloud.http_port, "127.0.0.3")
            s.sendall(b"GET /api/me HTTP/1.1\r\nhost: a\r\nx-slow: ")
            slow_heads.append(s)
        slow_bodies = []
        for i in range(100 * SCALE):
            s = connect(cloud.http_port, "127.0.0.4")
            s.sendall(b"POST /api/redeem HTTP/1.1\r\ncontent-length: 1048576\r\n\r\n")
            try:
                s.sendall(b"x" * (1048576 - 1))
            except OSError:
                pass  # refused: the body budget is spent
            slow_bodies.append(s)
        over_cap = [connect(cloud.http_port, "127.0.0.5") for _ in range(MAX_PER_ADDRESS + 20)]
        held_rss = cloud.rss_kib()

        latencies, statuses = polite_latencies(cloud, 500)
        self.assertEqual(statuses, {401})
        p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
        print(f"\npolite client under {len(idle)} idle, {len(slow_heads)} slow heads, "
              f"{len(slow_bodies)} slow bodies, {len(over_cap)} from one address: "
              f"p50 {p50 * 1e3:.2f} ms, p99 {p99 * 1e3:.2f} ms; RSS {base_rss // 1024} MB at "
              f"start, {held_rss // 1024} MB held", file=sys.stderr)
        # The bodies over the budget were refused; what is held stays near the budget of 64 MiB.
        self.assertLess(held_rss - base_rss, 160 * 1024)

        # Past the head's time limit the idle and slow connections are answered or closed.
        time.sleep(max(0.0, began + HEAD_TIME_LIMIT + 3 - time.monotonic()))
        for group, name in ((idle, "idle"), (slow_heads, "slow head")):
            self.assertEqual(ended(group, 5.0), len(group), name)
        self.assertTrue(cloud.running())
        self.assertEqual(cloud.call("GET", "/api/me")[0], 401)
        for s in idle + slow_heads + slow_bodies + over_cap:
            if s:
                s.close()

    def test_a_kill_during_redeems_loses_no_code(self):
        http_port, turn_port = free_port(), free_port()
        cloud = self.cloud(http_port=http_port, turn_port=turn_port).start()
        status, body = cloud.call("POST", "/api/redeem", body={"code": cloud.admin_code})
        self.assertEqual(status, 200, body)
        admin = json.loads(body)["token"]
        acknowledged = {}
        for trial in range(4):
            codes = {}
            for i in range(30):
                name = f"t{trial}-{i}"
                status, body = cloud.call("POST", "/api/pairings", token=admin,
                                          body={"kind": "controller", "name": name,
                                                "scopes": ["view"]})
                self.assertEqual(status, 200, body)
                codes[name] = json.loads(body)["code"]

            def redeem(name, code):
                try:
                    status, body = cloud.call("POST", "/api/redeem", body={"code": code})
                    if status == 200:
                        acknowledged[name] = json.loads(body)["token"]
                except (OSError, http.client.HTTPException):
                    pass
            threads = [threading.Thread(target=redeem, args=item) for item in codes.items()]
            for t in threads:
                t.start()
            time.sleep(random.uniform(0.0, 0.03))
            cloud.kill()
            for t in threads:
                t.join()
            cloud.start()
            status, body = cloud.call("GET", "/api/tokens", token=admin)
            self.assertEqual(status, 200, body)
            names = {t["name"] for t in json.loads(body)}
            for name, code in codes.items():
                if name in acknowledged:
                    self.assertEqual(cloud.call("GET", "/api/me", token=acknowledged[name])[0],
                                     200, name)
                    continue
                if name in names:
                    continue  # consumed, with its token made
                status, body = cloud.call("POST", "/api/redeem", body={"code": code})
                self.assertEqual(status, 200, f"{name}: {status} {body}")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
