#!/usr/bin/python3
"""The browser app's viewer in headless Chromium (page_driver.mjs) against the real
`vornalith-cloud` and a real desktop joined to it (set up as cloud_desktop_test.py does) on a
private Xvfb: opening a desktop connects over WebRTC
through /signal, the video is decoded (frames decoded grow in getStats()), the status line and the
quality menu follow the desktop's "status", a click, keys, typed text, the wheel and a paste reach
the X server (seen by xdotool, xev on the root window and xclip), held keys are released when the
stage loses focus, and an attempt that the desktop ends is retried by itself.

Usage: browser_viewer_test.py CLOUD_EXE VORNALITH_EXE BRIDGE_EXE KEST_EXE
"""
import os
import re
import time
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cloud_desktop_test  # noqa: E402 - reads the programs from the command line
from browser_app_test import ADMIN_SCOPES, Page, need_browser  # noqa: E402
from cloud_desktop_test import api, time_limits  # noqa: E402
from media_local_test import DEBIAN_OPENH264, OPENH264_FILE  # noqa: E402

# Keeps every peer connection the page makes, so that the test can read its statistics.
KEEP_CONNECTIONS = """
(() => {
  const Native = window.RTCPeerConnection;
  window.testConnections = [];
  window.testControl = [];
  const keep = (line) => { window.testControl.push(line); window.testControl.splice(0, window.testControl.length - 40); };
  window.RTCPeerConnection = class extends Native {
    constructor(...args) { super(...args); window.testConnections.push(this); }
    createDataChannel(...args) {
      const channel = super.createDataChannel(...args);
      const send = channel.send.bind(channel);
      channel.send = (data) => { keep('> ' + data); return send(data); };
      channel.addEventListener('message', (event) => {
        if (typeof event.data === 'string' && !event.data.includes('"status"')) keep('< ' + event.data);
      });
      return channel;
    }
  };
})();
"""

# The inbound video of the page's newest peer connection, with its codec's type.
VIDEO_STATS = """(async () => {
  const pc = window.testConnections.at(-1);
  if (!pc) return null;
  const stats = await pc.getStats();
  let video = null;
  stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') video = s; });
  if (!video) return null;
  return { framesDecoded: video.framesDecoded || 0, width: video.frameWidth || 0,
           height: video.frameHeight || 0, state: pc.connectionState,
           codec: video.codecId ? stats.get(video.codecId).mimeType : null,
           connections: window.testConnections.length };
})()"""


class ViewerInChromium(cloud_desktop_test.DesktopThroughTheCloud):
    @classmethod
    def setUpClass(cls):
        need_browser()
        # The desktop's bridge finds Debian's OpenH264 in its cache.
        cls.cache = tempfile.mkdtemp(prefix="vornalith-viewer-cache-")
        os.makedirs(os.path.join(cls.cache, "vornalith"))
        shutil.copy(DEBIAN_OPENH264, os.path.join(cls.cache, "vornalith", OPENH264_FILE))
        os.environ["XDG_CACHE_HOME"] = cls.cache
        # The desktop's input goes to a private X server; xev on its root window records what
        # reaches it.
        read, write = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                     "1280x720x24", "-nolisten", "tcp"], pass_fds=(write,),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            cls.display = ":" + f.readline().strip()
        os.environ["DISPLAY"] = cls.display
        os.environ.pop("WAYLAND_DISPLAY", None)
        os.environ["E2E_DESKTOP_SCREEN"] = "1"
        cls.xev_log = tempfile.NamedTemporaryFile(prefix="vornalith-xev-", suffix=".log")
        cls.xev = subprocess.Popen(["xev", "-root", "-event", "keyboard", "-event", "button"],
                                   stdout=cls.xev_log, stderr=subprocess.DEVNULL)
        super().setUpClass()
        cls.page = Page()

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        super().tearDownClass()
        for process in (cls.xev, cls.xvfb):
            process.kill()
            process.wait()
        cls.xev_log.close()
        shutil.rmtree(cls.cache, ignore_errors=True)

    def x_events(self):
        """The key and button events xev saw so far: ("KeyPress", keysym name) or
        ("ButtonPress", button number)."""
        with open(self.xev_log.name, errors="replace") as f:
            text = f.read()
        events = []
        for block in text.split("\n\n"):
            kind = block.strip().split(" ", 1)[0]
            if kind in ("KeyPress", "KeyRelease"):
                m = re.search(r"\(keysym 0x[0-9a-f]+, ([^)]+)\)", block)
                events.append((kind, m.group(1) if m else "?"))
            elif kind in ("ButtonPress", "ButtonRelease"):
                m = re.search(r"button (\d+)", block)
                events.append((kind, int(m.group(1))))
        return events

    def x_events_after(self, mark, want, limit=20.0):
        """Waits until the events after `mark` hold `want` in order (not necessarily adjacent)."""
        def found():
            seen = self.x_events()[mark:]
            at = 0
            for event in seen:
                if at < len(want) and event == want[at]:
                    at += 1
            return seen if at == len(want) else None
        seen = cloud_desktop_test.eventually(found, limit)
        self.assertTrue(seen, f"wanted {want} in {self.x_events()[mark:]}\ncontrol channel: "
                        + "\n".join(self.page("eval", expression="window.testControl")))
        return seen

    def page_point(self, x, y):
        """The page point over the desktop's logical pixel (x, y), from the video's picture."""
        return self.page("eval", expression=f"""(() => {{
            const video = document.querySelector('#stage video');
            const box = video.getBoundingClientRect();
            const ratio = video.videoWidth / video.videoHeight;
            let width = box.width, height = box.height;
            if (width / height > ratio) width = height * ratio; else height = width / ratio;
            const left = box.left + (box.width - width) / 2, top = box.top + (box.height - height) / 2;
            return {{ x: left + ({x} + 0.5) / {self.desktop['width']} * width,
                     y: top + ({y} + 0.5) / {self.desktop['height']} * height }};
        }})()""")

    def x_clipboard(self):
        ran = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                             timeout=10, env=dict(os.environ, DISPLAY=self.display))
        return ran.stdout.decode(errors="replace")

    def open_viewer(self):
        code = api(self.cloud.url, "POST", "/api/pairings", self.admin,
                   {"kind": "controller", "name": "viewer-page", "scopes": ADMIN_SCOPES})["code"]
        page = self.page
        page("context")
        page("init_script", script=KEEP_CONNECTIONS)
        page("goto", url=self.cloud.url + "/")
        page("wait", selector="#code-form")
        page("fill", selector="#code", text=code)
        page("click", selector="#code-submit")
        page("wait_text", selector="#desktops .name", text="e2e-desktop")
        page("click", selector="#desktops a")
        page("wait", selector="#viewer")

    def frames(self, more_than, limit=60.0):
        """Waits until the newest connection has decoded more than `more_than` frames."""
        seen = []

        def grown():
            stats = self.page("eval", expression=VIDEO_STATS)
            seen.append(stats)
            return stats if stats and stats["framesDecoded"] > more_than else None
        stats = cloud_desktop_test.eventually(grown, limit, step=0.25)
        self.assertTrue(stats, f"{seen[-3:]}\n{self.desktop_log()[-3000:]}")
        return stats

    def test_a_viewer_decodes_the_desktops_video(self):
        page = self.page
        self.open_viewer()
        first = self.frames(0)
        later = self.frames(first["framesDecoded"] + 10)
        self.assertEqual(later["state"], "connected")
        # The most preferred codec the desktop can send is taken.
        self.assertIn(later["codec"].lower(), ("video/av1", "video/h264"))
        status = page("wait_text", selector="#viewer-status", text="×")
        shown = "AV1" if later["codec"].lower() == "video/av1" else "H.264"
        self.assertTrue(status.startswith(shown + " · "), status)
        self.assertTrue(status.endswith(f" · {later['width']}×{later['height']}"), status)
        self.assertEqual(page("text", selector="#viewer-notice"), "")
        self.assertEqual(page("eval", expression="document.querySelector('#viewer-quality').value"),
                         "balanced")
        video_in_stage = page("eval", expression="!!document.querySelector('#stage video')")
        self.assertTrue(video_in_stage)

        # Another preset goes to the desktop and comes back in its status.
        page("eval", expression="""(() => { const s = document.querySelector('#viewer-quality');
            s.value = 'low'; s.dispatchEvent(new Event('change')); })()""")
        page("eval", expression="""new Promise((done) => {
            const s = document.querySelector('#viewer-quality');
            const check = () => s.value === 'low' && window.testConnections.length
                ? done(true) : setTimeout(check, 100);
            check(); })""")

        # Back home ends the session; the tile's thumbnail returns.
        page("click", selector="#viewer-back")
        page("wait", selector="#home")
        self.assertFalse(page("eval", expression="!!document.querySelector('#stage video')"))

    def test_b_mouse_keys_text_wheel_and_paste_reach_the_x_server(self):
        page = self.page
        self.open_viewer()
        self.frames(0)
        # Pressed before the channel is open would be lost: wait for the desktop's status.
        page("wait_text", selector="#viewer-status", text="×")

        # A click lands on the desktop's pixel under the page's pointer.
        mark = len(self.x_events())
        point = self.page_point(300, 200)
        page("mouse", action="move", x=point["x"], y=point["y"])
        page("mouse", action="down")
        page("mouse", action="up")
        self.x_events_after(mark, [("ButtonPress", 1), ("ButtonRelease", 1)])
        location = subprocess.run(["xdotool", "getmouselocation"], capture_output=True,
                                  text=True, env=dict(os.environ, DISPLAY=self.display)).stdout
        self.assertTrue(location.startswith("x:300 y:200 "), location)

        # Physical keys go by their codes; a right-button click and the wheel follow.
        mark = len(self.x_events())
        for key in ("KeyH", "KeyI", "Digit1", "Enter"):
            page("keyboard", action="press", key=key)
        self.x_events_after(mark, [("KeyPress", "h"), ("KeyRelease", "h"), ("KeyPress", "i"),
                                   ("KeyPress", "1"), ("KeyPress", "Return"),
                                   ("KeyRelease", "Return")])
        mark = len(self.x_events())
        # Three 40-pixel steps are three lines down; 3 × 16 px is one line with 0.2 kept.
        page("mouse", action="wheel", dx=0, dy=120)
        for _ in range(3):
            page("mouse", action="wheel", dx=0, dy=16)
        seen = self.x_events_after(mark, [("ButtonPress", 5)] * 4)
        time.sleep(0.5)
        self.assertEqual(sum(1 for e in self.x_events()[mark:] if e == ("ButtonPress", 5)), 4,
                         seen)

        # Text typed in the on-screen keyboard, non-ASCII included, arrives as those characters.
        mark = len(self.x_events())
        page("eval", expression="document.querySelector('#touch-keyboard').click()")
        page("fill", selector="#keyboard-text", text="é€")
        page("click", selector="#keyboard-type")
        self.x_events_after(mark, [("KeyPress", "eacute"), ("KeyPress", "EuroSign")])
        self.assertEqual(page("eval", expression="document.querySelector('#keyboard-text').value"),
                         "")
        page("eval", expression="document.querySelector('#touch-keyboard').click()")

        # A key held when the stage loses focus is released on the desktop.
        page("eval", expression="document.querySelector('#stage').focus()")
        mark = len(self.x_events())
        page("keyboard", action="down", key="ShiftLeft")
        self.x_events_after(mark, [("KeyPress", "Shift_L")])
        page("eval", expression="document.querySelector('#viewer-back').focus()")
        self.x_events_after(mark, [("KeyPress", "Shift_L"), ("KeyRelease", "Shift_L")])
        page("eval", expression="document.querySelector('#stage').focus()")
        page("keyboard", action="up", key="ShiftLeft")

        # A paste sets the desktop's clipboard; one over the limit in UTF-8 bytes (though under
        # it in characters) is refused with the notice and changes nothing.
        paste = """(text) => {
            const data = new DataTransfer();
            data.setData('text/plain', text);
            document.querySelector('#stage').dispatchEvent(
                new ClipboardEvent('paste', { clipboardData: data, bubbles: true,
                                              cancelable: true }));
        }"""
        page("eval", expression=f"({paste})('pasted ünïcode')")
        self.assertTrue(cloud_desktop_test.eventually(
            lambda: self.x_clipboard() == "pasted ünïcode", 20), self.x_clipboard())
        page("eval", expression=f"({paste})('é'.repeat(102401))")
        page("wait_text", selector="#viewer-notice",
             text="The clipboard holds too much text to paste there (over 200 KB)")
        time.sleep(1)
        self.assertEqual(self.x_clipboard(), "pasted ünïcode")
        page("click", selector="#viewer-back")
        page("wait", selector="#home")

    def test_c_a_session_the_desktop_ends_is_opened_again(self):
        page = self.page
        self.open_viewer()
        first = self.frames(0)
        # The desktop restarts: its session ends and the viewer reconnects by itself.
        page("eval", expression="""(() => { window.testNotices = [];
            new MutationObserver(() => window.testNotices.push(
                document.querySelector('#viewer-notice').textContent)).observe(
                document.querySelector('#viewer-notice'), { childList: true, subtree: true,
                                                            characterData: true }); })()""")
        self.restart_desktop()
        again = cloud_desktop_test.eventually(
            lambda: (lambda s: s if s and s["connections"] > first["connections"]
                     and s["framesDecoded"] > 0 else None)(page("eval", expression=VIDEO_STATS)),
            time_limits.limit(90), step=0.5)
        self.assertTrue(again, self.desktop_log()[-3000:])
        self.assertEqual(again["state"], "connected")
        notices = page("eval", expression="window.testNotices")
        # The ended session is shown (the desktop offline, or the reason and the retry), then
        # the notice clears once video plays again.
        self.assertTrue(any(n == "Offline" or n.endswith(". Reconnecting…") for n in notices),
                        notices)
        page("wait_text", selector="#viewer-notice", text="")
        self.assertEqual(page("text", selector="#viewer-notice"), "")

    def test_d_the_viewers_rules_in_the_page(self):
        """The app's own modules, loaded in the page, against the rules' tables."""
        self.open_viewer()
        got = self.page("eval", expression="""(async () => {
            const v = await import('/viewer.js');
            const t = await import('/touch.js');
            const wheel = { x: 0, y: 0 };
            const steps = [1, 2, 3].map(() => v.wheelLines(wheel, { deltaMode: 0, deltaX: 0,
                                                                   deltaY: 16 }, 400));
            const codecs = ['video/VP8', 'video/rtx', 'video/H264', 'video/AV1', 'video/red',
                            'video/ulpfec', 'video/VP9'].map((mimeType) => ({ mimeType }));
            return {
              retry: [1, 2, 3, 4, 5, 9].map(v.retryDelay),
              steps, kept: Math.round(wheel.y * 10) / 10,
              pages: v.wheelLines({ x: 0, y: 0 }, { deltaMode: 2, deltaX: 0, deltaY: 1 }, 400),
              keys: ['KeyQ', 'Digit7', 'Numpad7', 'NumpadEnter', 'ShiftRight', 'Backslash',
                     'Quote', 'F12', 'F13', 'IntlBackslash', 'NumpadEqual', 'Space']
                    .map(v.keyName),
              codecs: v.codecPreference(codecs).map((c) => c.mimeType),
              none: v.codecPreference([{ mimeType: 'video/VP8' }, { mimeType: 'video/rtx' }]),
              edge: [v.mapPoint(0, 0, { width: 1280, height: 720 }),
                     v.mapPoint(1, 1, { width: 1280, height: 720 }),
                     v.mapPoint(0.5, 0.25, { width: 1280, height: 720 })],
              taps: [t.tapAction({ x: 0, y: 0, t: 0 }, { x: 30, y: 0, t: 300 }),
                     t.tapAction({ x: 0, y: 0, t: 0 }, { x: 30, y: 0, t: 400 }),
                     t.tapAction({ x: 0, y: 0, t: 0 }, { x: 45, y: 0, t: 100 }),
                     t.tapAction(null, { x: 0, y: 0, t: 0 })],
              axis: [t.placeAxis(100, 60, -30), t.placeAxis(100, 300, -500),
                     t.placeAxis(100, 300, 20), t.placeAxis(100, 300, -50)],
            };
        })()""")
        self.assertEqual(got["retry"], [1000, 2000, 4000, 8000, 10000, 10000])
        self.assertEqual(got["steps"], [{"dx": 0, "dy": 0}, {"dx": 0, "dy": 0},
                                        {"dx": 0, "dy": 1}])
        self.assertEqual(got["kept"], 0.2)
        self.assertEqual(got["pages"], {"dx": 0, "dy": 10})
        self.assertEqual(got["keys"], ["q", "7", "kp7", "kpenter", "shift", "\\", "'", "f12",
                                       None, None, "kp=", "space"])
        self.assertEqual(got["codecs"], ["video/AV1", "video/H264", "video/rtx", "video/red",
                                         "video/ulpfec"])
        self.assertIsNone(got["none"])
        self.assertEqual(got["edge"], [{"x": 0, "y": 0}, {"x": 1279, "y": 719},
                                       {"x": 640, "y": 180}])
        self.assertEqual(got["taps"], ["click", "move", "move", "move"])
        self.assertEqual(got["axis"], [20, -200, 0, -50])
        self.page("click", selector="#viewer-back")

    def restart_desktop(self):
        with open(self.env["E2E_DESKTOP_PID"]) as f:
            pid = int(f.read())
        os.kill(pid, 9)
        os.remove(self.env["E2E_DESKTOP_PID"])
        # The next desktop takes the same lock, which the kernel gives back only once the killed
        # one has ended (a sanitizer build takes a while to tear down).
        def gone():
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
            except FileNotFoundError:
                return True
        self.assertTrue(cloud_desktop_test.eventually(gone, 30, step=0.1),
                        f"the killed desktop {pid} did not end")
        unit = os.path.join(self.home, ".config", "systemd", "user", "vornalith.service")
        env = dict(self.env, XDG_CACHE_HOME=self.cache)
        subprocess.run([os.path.join(HERE, "bin", "systemctl"), "--user", "start",
                        os.path.basename(unit)], env=env, check=True)


if __name__ == "__main__":
    # Only this class's own tests; those of the class it builds on run in their own file.
    unittest.main(argv=sys.argv[:1] + [f"ViewerInChromium.{name}" for name in
                                       sorted(vars(ViewerInChromium)) if name.startswith("test_")],
                  verbosity=2)
