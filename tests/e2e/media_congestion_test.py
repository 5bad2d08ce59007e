#!/usr/bin/python3
"""The desktop's video on a constrained path: `vornalith --local --test-source` plays a busy
recording (a zooming fractal made here with ffmpeg), and headless chromium, started inside a
network namespace made by the test, watches it through a veth pair: the desktop's end caps the
rate (tbf), and the namespace drops a share of what arrives during loss bursts (nftables). The
received video bit rate must follow a rate cap within 25%, rise again when the cap is lifted, and
loss bursts of 5% must freeze no picture for a second.

The test needs root and a kernel that lets it make the path (a network namespace, a veth pair,
tc's tbf, nftables); where it may not, it is skipped (exit 77).

The viewer offers one video codec: H.264 by default, or AV1. What it got is printed beside the
rates: the keyframes it decoded and the longest pause between two frames shown.

Usage: media_congestion_test.py VORNALITH_EXE BRIDGE_EXE [h264|av1]
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from media_local_test import DEBIAN_OPENH264, OPENH264_FILE  # noqa: E402
from media_local_test import time_limits  # noqa: E402

SKIP = 77
VORNALITH_EXE, BRIDGE_EXE = sys.argv[1:3]
CODEC = sys.argv[3] if len(sys.argv) > 3 else "h264"
# The recording: a busy picture (a zooming fractal, new detail in every frame) whose encoded
# rate spans the caps below with the encoder's quantiser.
RECORDING_SIZE = "1280x720"
RECORDING_FPS = 30
RECORDING_FRAMES = 45
# The path: the phases' caps (bits per second) and how long each lasts.
FIRST_CAP = 4_000_000
LOW_CAP = 1_500_000
LIFTED_CAP = 50_000_000
FIRST_SECONDS = 20
LOW_SECONDS = 15
LIFTED_SECONDS = 20
# What is judged: the mean bit rate of each phase's last seconds, within this share of the cap.
JUDGED_SECONDS = 6
TOLERANCE = 0.25
# The loss bursts, at the first cap: this loss for BURST_SECONDS, then a clean pause, LOSS_BURSTS
# times; no picture may stay longer than MAX_FREEZE_MS.
LOSS_PERCENT = 5
BURST_SECONDS = 2
PAUSE_SECONDS = 2
LOSS_BURSTS = 3
MAX_FREEZE_MS = 1000
# tbf's queue: packets wait at most this long at the cap, then are dropped. Its burst is kept
# small under a cap, so that a short burst of packets does not pass faster than the cap (a
# lifted cap needs more for its rate).
TBF_LATENCY = "100ms"
TBF_BURST = "10kb"
LIFTED_BURST = "64kb"
# How long the service and the browser may take to come up (times the tests' time scale).
START_TIME_LIMIT = time_limits.limit(60)


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def node():
    return shutil.which("node") or "/usr/bin/node"


class Path:
    """A namespace joined to the host by a veth pair; the host end shapes what goes to it."""

    def __init__(self):
        tag = os.getpid() % 100000
        self.ns = f"vlcong{tag}"
        self.host_if = f"vlch{tag}"
        self.ns_if = f"vlcn{tag}"
        subnet = f"10.{200 + tag % 50}.{tag // 50 % 250}"
        self.host_ip, self.ns_ip = subnet + ".1", subnet + ".2"
        self.made = False

    def make(self):
        run("ip", "netns", "add", self.ns)
        self.made = True
        run("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.ns_if)
        run("ip", "link", "set", self.ns_if, "netns", self.ns)
        run("ip", "addr", "add", self.host_ip + "/30", "dev", self.host_if)
        run("ip", "link", "set", self.host_if, "up")
        inside = ("ip", "netns", "exec", self.ns)
        run(*inside, "ip", "addr", "add", self.ns_ip + "/30", "dev", self.ns_if)
        run(*inside, "ip", "link", "set", self.ns_if, "up")
        run(*inside, "ip", "link", "set", "lo", "up")
        run("tc", "qdisc", "add", "dev", self.host_if, "root", "tbf", "rate", str(FIRST_CAP),
            "burst", TBF_BURST, "latency", TBF_LATENCY)
        run(*inside, "nft", "add", "table", "inet", "vornalith")
        run(*inside, "nft", "add", "chain", "inet", "vornalith", "input",
            "{ type filter hook input priority 0; policy accept; }")

    def cap(self, bps, burst=TBF_BURST):
        run("tc", "qdisc", "change", "dev", self.host_if, "root", "tbf", "rate", str(bps),
            "burst", burst, "latency", TBF_LATENCY)

    def loss(self, percent):
        inside = ("ip", "netns", "exec", self.ns)
        run(*inside, "nft", "flush", "chain", "inet", "vornalith", "input")
        if percent:
            run(*inside, "nft", "add", "rule", "inet", "vornalith", "input", "meta", "l4proto",
                "udp", "numgen", "random", "mod", "100", "<", str(percent), "drop")

    def remove(self):
        if not self.made:
            return
        run("ip", "link", "del", self.host_if, check=False)
        run("ip", "netns", "del", self.ns, check=False)


def permitted():
    """Whether this process may make namespaces and shape links; the reason when not."""
    if os.geteuid() != 0:
        return "not root"
    for tool in ("ip", "tc", "nft"):
        if not shutil.which(tool):
            return tool + " is not installed"
    probe = f"vlcongprobe{os.getpid()}"
    made = run("ip", "netns", "add", probe, check=False)
    if made.returncode != 0:
        return "ip netns add: " + made.stderr.strip()
    run("ip", "netns", "del", probe, check=False)
    return None


def rate(samples, start, end):
    """The mean received video bit rate between two wall clock instants (seconds)."""
    inside = [s for s in samples if start * 1000 <= s["at"] <= end * 1000]
    if len(inside) < 2:
        raise AssertionError(f"no samples between {start} and {end}")
    first, last = inside[0], inside[-1]
    bits = ((last["bytes"] + last["headerBytes"]) - (first["bytes"] + first["headerBytes"])) * 8
    return bits / ((last["at"] - first["at"]) / 1000)


def series(samples, since):
    """The bit rate of each second since `since`, for failure messages."""
    out = []
    for a, b in zip(samples[::4], samples[4::4]):
        if a["at"] >= since * 1000:
            bits = ((b["bytes"] + b["headerBytes"]) - (a["bytes"] + a["headerBytes"])) * 8
            out.append(round(bits / ((b["at"] - a["at"]) / 1000) / 1e6, 2))
    return out[::1]


def main():
    why = permitted()
    if why:
        print("skipped: " + why)
        return SKIP
    if not os.path.isdir(os.path.join(HERE, "..", "browser", "node_modules", "playwright-core")):
        print("skipped: playwright-core is not installed; run ./dev setup")
        return SKIP
    folder = tempfile.mkdtemp(prefix="vornalith-congestion-")
    path = Path()
    processes = []
    try:
        try:
            path.make()
        except subprocess.CalledProcessError as e:
            print(f"skipped: {' '.join(e.cmd)}: {e.stderr.strip()}")
            return SKIP
        recording = os.path.join(folder, "busy.y4m")
        run("ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
            f"mandelbrot=size={RECORDING_SIZE}:rate={RECORDING_FPS}",
            "-frames:v", str(RECORDING_FRAMES), "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe",
            recording)

        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp"],
                                pass_fds=(write,), stderr=subprocess.DEVNULL)
        processes.append(xvfb)
        os.close(write)
        with os.fdopen(read) as f:
            display = ":" + f.readline().strip()
        bin_dir = os.path.join(folder, "bin")
        os.makedirs(bin_dir)
        for exe in (VORNALITH_EXE, BRIDGE_EXE):
            shutil.copy(exe, bin_dir)
        cache = os.path.join(folder, "cache", "vornalith")
        os.makedirs(cache)
        shutil.copy(DEBIAN_OPENH264, os.path.join(cache, OPENH264_FILE))
        config = os.path.join(folder, "client.toml")
        # The encoder is to use all of the estimate (the default keeps a share of it free).
        with open(config, "w") as f:
            f.write(f"[video]\nquality = 100\nfps = {RECORDING_FPS}\n")
        env = dict(os.environ, DISPLAY=display, HOME=folder,
                   XDG_CACHE_HOME=os.path.join(folder, "cache"),
                   VORNALITH_TEST_RECORDING=recording)
        env.pop("WAYLAND_DISPLAY", None)
        log_path = os.path.join(folder, "service.log")
        log = open(log_path, "wb")
        service = subprocess.Popen(
            [os.path.join(bin_dir, "vornalith"), "--config", config, "--test-source", "--local"],
            env=env, stdin=subprocess.PIPE, stdout=log, stderr=log)
        processes.append(service)
        socket = os.path.join(folder, "client.sock")
        since = time.monotonic()
        while not os.path.exists(socket) and time.monotonic() < since + START_TIME_LIMIT:
            time.sleep(0.1)
        if not os.path.exists(socket):
            raise AssertionError("the local vornalith did not come up "
                                 + time_limits.waited(since, START_TIME_LIMIT))

        viewer = subprocess.Popen(
            ["ip", "netns", "exec", path.ns, node(), os.path.join(HERE, "media_congestion.mjs"),
             socket, CODEC], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr,
            text=True)
        processes.append(viewer)
        since = time.monotonic()
        ready, _, _ = select.select([viewer.stdout], [], [], START_TIME_LIMIT)
        line = viewer.stdout.readline() if ready else ""
        if line.strip() != "ready":
            raise AssertionError("the viewer did not start: " + repr(line) + " "
                                 + time_limits.waited(since, START_TIME_LIMIT))

        marks = {"start": time.time()}
        time.sleep(FIRST_SECONDS)
        marks["first"] = time.time()
        path.cap(LOW_CAP)
        time.sleep(LOW_SECONDS)
        marks["low"] = time.time()
        path.cap(LIFTED_CAP, LIFTED_BURST)
        time.sleep(LIFTED_SECONDS)
        marks["lifted"] = time.time()
        path.cap(FIRST_CAP)
        for _ in range(LOSS_BURSTS):
            path.loss(LOSS_PERCENT)
            time.sleep(BURST_SECONDS)
            path.loss(0)
            time.sleep(PAUSE_SECONDS)
        marks["bursts"] = time.time()

        out, _ = viewer.communicate("stop\n", timeout=time_limits.limit(60))
        result = json.loads(out.strip().splitlines()[-1])
        samples = result["samples"]
        report = {
            "first": rate(samples, marks["first"] - JUDGED_SECONDS, marks["first"]),
            "low": rate(samples, marks["low"] - JUDGED_SECONDS, marks["low"]),
            "lifted": rate(samples, marks["lifted"] - JUDGED_SECONDS, marks["lifted"]),
        }
        gaps = [g for g in result["gaps"] if g["at"] >= marks["lifted"] * 1000]
        lost = [b["packetsLost"] - a["packetsLost"] for a, b in zip(samples[::4], samples[4::4])]
        keyframes = samples[-1]["keyFramesDecoded"] if samples else 0
        minutes = (samples[-1]["at"] - samples[0]["at"]) / 60000 if len(samples) > 1 else 0
        print(json.dumps({"codec": CODEC, "keyframes": keyframes,
                          "keyframes_per_minute": round(keyframes / minutes, 1) if minutes else None,
                          "longest_gap_ms": round(result["longestGapMs"]),
                          "rates": report, "gaps": result["gaps"],
                          "per_second": series(samples, marks["start"]), "lost_per_second": lost,
                          "status": result["status"], "closed": result["closed"]}))
        failures = []
        for name, cap in (("first", FIRST_CAP), ("low", LOW_CAP)):
            if abs(report[name] - cap) > TOLERANCE * cap:
                failures.append(f"{name}: {report[name]:.0f} bit/s under a cap of {cap}")
        # Recovered: back to within the tolerance of what the first cap let through.
        if report["lifted"] < report["first"] * (1 - TOLERANCE):
            failures.append(f"lifted: {report['lifted']:.0f} bit/s, no recovery to "
                            f"{report['first']:.0f}")
        worst = max((g["ms"] for g in gaps), default=0)
        if worst > MAX_FREEZE_MS:
            failures.append(f"a picture froze for {worst:.0f} ms during the loss bursts")
        if failures:
            with open(log_path, errors="replace") as f:
                print(f.read()[-20000:])
            print("FAILED: " + "; ".join(failures))
            return 1
        print("passed")
        return 0
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.kill()
            process.wait()
        path.remove()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
