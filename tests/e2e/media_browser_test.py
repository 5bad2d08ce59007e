#!/usr/bin/python3
"""Headless chromium decodes the desktop's video and audio: the desktop joined to a real
`vornalith-cloud` on its test source (set up as cloud_desktop_test.py does), and a page of the
cloud's origin (media_browser.mjs) that offers receive-only video and audio over /signal and reads
what it decoded from getStats().

Usage: media_browser_test.py CLOUD_EXE VORNALITH_EXE BRIDGE_EXE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cloud_desktop_test  # noqa: E402 - reads the same three programs from the command line
from media_local_test import DEBIAN_OPENH264, OPENH264_FILE  # noqa: E402

SECONDS = 4


def node():
    return shutil.which("node") or "/usr/bin/node"


# The cloud and the joined desktop of the cloud's own test; only this class's tests are run.
class MediaInChromium(cloud_desktop_test.DesktopThroughTheCloud):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(os.path.join(HERE, "..", "browser", "node_modules", "playwright-core")):
            raise unittest.SkipTest("playwright-core is not installed; run ./dev setup")
        # The desktop's bridge finds Debian's OpenH264 in its cache.
        cls.cache = tempfile.mkdtemp(prefix="vornalith-media-cache-")
        os.makedirs(os.path.join(cls.cache, "vornalith"))
        shutil.copy(DEBIAN_OPENH264, os.path.join(cls.cache, "vornalith", OPENH264_FILE))
        os.environ["XDG_CACHE_HOME"] = cls.cache
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.cache, ignore_errors=True)

    def watch(self, codec):
        ran = subprocess.run(
            [node(), os.path.join(HERE, "media_browser.mjs"), self.cloud.url, self.viewer_token,
             self.desktop["id"], codec, str(SECONDS)],
            capture_output=True, text=True, timeout=cloud_desktop_test.time_limits.limit(120))
        self.assertEqual(ran.returncode, 0, ran.stderr + self.desktop_log())
        return json.loads(ran.stdout.strip().splitlines()[-1])

    def test_decodes_video_and_audio(self):
        for codec, name in (("H264", "h264"), ("AV1", "av1")):
            with self.subTest(codec=codec):
                result = self.watch(codec)
                self.assertTrue(result["reply"]["ok"], result["reply"])
                status = result["status"]
                self.assertEqual(status["codec"], name)
                samples = [s for s in result["samples"] if s["video"] and s["audio"]]
                self.assertGreaterEqual(len(samples), 2, result["samples"])
                first, last = samples[0], samples[-1]
                self.assertEqual(last["codec"].lower(), "video/" + codec.lower())
                self.assertGreater(last["video"]["framesDecoded"], first["video"]["framesDecoded"])
                self.assertGreaterEqual(last["video"]["keyFramesDecoded"], 1)
                self.assertEqual((last["video"]["frameWidth"], last["video"]["frameHeight"]),
                                 (status["width"], status["height"]))
                self.assertGreater(last["audio"]["totalSamplesReceived"],
                                   first["audio"]["totalSamplesReceived"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + ["MediaInChromium.test_decodes_video_and_audio"])
