"""End-to-end tests: the mpv plug-in in window mode, as a desktop launcher
starts mpv (--player-operation-mode=pseudo-gui), and in Celluloid, on a
virtual X display.

What is checked is what a person sees: that mpv's window exists while the
plug-in waits for the service and after a load failed, and that text is
drawn in it (the window is captured and its bright pixels counted: the
window is black without video, the on-screen text white).

Paths come from the environment: PZ_PLUGIN (pz.so), MPV_BIN, XVFB_BIN,
XWININFO_BIN, FFMPEG_BIN, CELLULOID_BIN and SMPLAYER_BIN (mpv's front ends;
their tests are skipped without them), and PZ_PRELOAD (a sanitizer runtime mpv must load
first, in sanitized builds). Every test starts its own X server and mock
on free numbers and stops them again.
"""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mock_service"))

import mock_premiumize as mockmod  # noqa: E402
from mock_premiumize import MockService  # noqa: E402

PZ = os.environ.get("PZ_PLUGIN", "pz.so")
MPV = os.environ.get("MPV_BIN") or "mpv"
XVFB = os.environ.get("XVFB_BIN") or "Xvfb"
XWININFO = os.environ.get("XWININFO_BIN") or "xwininfo"
FFMPEG = os.environ.get("FFMPEG_BIN") or "ffmpeg"
PRELOAD = os.environ.get("PZ_PRELOAD", "")
CELLULOID = os.environ.get("CELLULOID_BIN", "")
SMPLAYER = os.environ.get("SMPLAYER_BIN", "")
KEY = mockmod.API_KEY

CLIP_DIR = tempfile.TemporaryDirectory(prefix="pz-window-clip-")
CLIP = mockmod.make_clip(FFMPEG, os.path.join(CLIP_DIR.name, "clip.mkv"))

# More bright pixels than the window's corner cases show without text: a
# line of on-screen text at mpv's default size lights thousands.
TEXT_PIXELS = 1000


def sanitizer_settings():
    """In sanitized builds, the runtime mpv loads first and its settings."""
    if not PRELOAD:
        return {}
    env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
    env["LD_PRELOAD"] = PRELOAD
    return env


class Display:
    """An X server of this test's own, on a display number it picks."""

    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            [XVFB, "-displayfd", str(write), "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise AssertionError("Xvfb gave no display number")
        self.name = ":" + number

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def mpv_window(self):
        """(width, height, x, y) of mpv's window, or None."""
        tree = subprocess.run([XWININFO, "-root", "-tree"], env={"DISPLAY": self.name},
                              capture_output=True, text=True).stdout
        m = re.search(r'\("[^"]*" "mpv"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', tree)
        return tuple(int(v) for v in m.groups()) if m else None

    def bright_pixels(self, window):
        w, h, x, y = window
        raw = subprocess.run(
            [FFMPEG, "-v", "error", "-f", "x11grab", "-video_size", "%dx%d" % (w, h),
             "-i", "%s+%d,%d" % (self.name, max(x, 0), max(y, 0)), "-frames:v", "1",
             "-f", "rawvideo", "-pix_fmt", "gray", "-"],
            capture_output=True).stdout
        return sum(1 for b in raw if b > 128)


class Window(unittest.TestCase):
    def setUp(self):
        self.mock = MockService().start()
        self.addCleanup(self.mock.stop)
        self.display = Display()
        self.addCleanup(self.display.stop)
        self.home = tempfile.TemporaryDirectory(prefix="pz-window-")
        self.addCleanup(self.home.cleanup)

    def start(self, url, opts=()):
        script_opts = ["pz-api-root=" + self.mock.api_root] + list(opts)
        # The terminal, which window mode turns off, only for what the
        # test reads besides the screen.
        cmd = [MPV, "--no-config", "--player-operation-mode=pseudo-gui", "--terminal=yes",
               "--vo=x11", "--ao=null", "--script=" + PZ, "--script-opts=" + ",".join(script_opts), url]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home.name,
               "DISPLAY": self.display.name, "PREMIUMIZE_API_KEY": KEY,
               "LVPM_TEST_RECHECK_MS": "500"}
        env.update(sanitizer_settings())
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def seen(self, proc, until):
        """Looks at the screen every 0.2 s until until() holds or mpv ends:
        the largest count of bright pixels in mpv's window, and whether a
        window was seen at all."""
        most, window_seen = 0, False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None and not until():
            window = self.display.mpv_window()
            if window:
                window_seen = True
                most = max(most, self.display.bright_pixels(window))
            time.sleep(0.2)
        return window_seen, most

    def test_the_wait_for_a_transfer_is_on_screen(self):
        self.mock.fetched_after(mockmod.MAGNET_UNCACHED, 6, mockmod.pack(
            "Night.of.the.Living.Dead.1968", mockmod.UNCACHED_FILES))
        proc = self.start(mockmod.MAGNET_UNCACHED, ["pz-allow-writes=yes", "pz-wait=5"])
        # Until the content is there: the waiting text is on screen before.
        window_seen, most = self.seen(
            proc, lambda: len(self.mock.requests_to("transfer/directdl")) >= 5)
        self.assertTrue(window_seen, "no window while the plug-in waited")
        self.assertGreater(most, TEXT_PIXELS, "no text in the window while it waited")
        proc.kill()
        out = proc.communicate()[0].decode("utf-8", "replace")
        self.assertNotIn(KEY, out)

    def test_a_failure_stays_on_screen(self):
        proc = self.start("pz://fNoSuchItem00000000000")
        window_seen, most = self.seen(proc, lambda: False)
        out = proc.communicate(timeout=30)[0].decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 2, out)
        self.assertIn("item not found", out)
        self.assertTrue(window_seen, "no window showed the failure")
        self.assertGreater(most, TEXT_PIXELS, "the failure's reason was not in the window")


class FrontEnds(unittest.TestCase):
    """The other mpv front ends, each with the one step its README gives:
    Celluloid, which loads scripts from its own folder with load-script and
    opens the address given at once, before the plug-in's hook is in; and
    SMPlayer, which starts mpv with --no-config."""

    def setUp(self):
        # The front ends' own libraries are not made to run under a
        # sanitizer; the plug-in's part in them is covered by mpv's groups.
        if PRELOAD:
            self.skipTest("front ends are not run with a sanitizer runtime")
        self.mock = MockService(clip=CLIP).start()
        self.addCleanup(self.mock.stop)
        self.display = Display()
        self.addCleanup(self.display.stop)
        self.home = tempfile.TemporaryDirectory(prefix="pz-celluloid-")
        self.addCleanup(self.home.cleanup)

    def environment(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home.name,
               "XDG_CONFIG_HOME": os.path.join(self.home.name, ".config"),
               "DISPLAY": self.display.name, "PREMIUMIZE_API_KEY": KEY}
        return env

    def played(self, cmd, env):
        """The media files the stand-in served while the front end ran
        (until the first, or 30 s), and what it printed."""
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 30
        media = lambda: [q.path for q in self.mock.requests if q.path.startswith("/media/")]
        while time.monotonic() < deadline and proc.poll() is None and not media():
            time.sleep(0.1)
        served = media()
        proc.terminate()
        try:
            out = proc.communicate(timeout=10)[0].decode("utf-8", "replace")
        except subprocess.TimeoutExpired:
            proc.kill()
            out = proc.communicate()[0].decode("utf-8", "replace")
        self.assertNotIn(KEY, out)
        return served, out

    def test_smplayer_plays_with_the_plug_in_in_its_mpv_options(self):
        if not SMPLAYER:
            self.skipTest("smplayer is not installed")
        # SMPlayer starts mpv with --no-config: the one step is its options
        # for mpv (Preferences, Advanced), kept in smplayer.ini.
        folder = os.path.join(self.home.name, ".config", "smplayer")
        os.makedirs(folder)
        with open(os.path.join(folder, "smplayer.ini"), "w") as f:
            f.write("[%%General]\nmplayer_bin=%s\nvo=x11\nao=null\n\n[advanced]\n"
                    "mplayer_additional_options=--script=%s --script-opts=pz-api-root=%s\n"
                    % (MPV, os.path.abspath(PZ), self.mock.api_root))
        env = dict(self.environment(), QT_QPA_PLATFORM="xcb")
        served, out = self.played([SMPLAYER, "pz://fZx8cVb7NmL6kJh5GfD4sA2"], env)
        self.assertEqual(served[:1], ["/media/Show.S01E02.1080p.WEB.mkv"], out[-3000:])

    def test_celluloid_plays_from_the_first_launch_with_a_script_link(self):
        if not CELLULOID:
            self.skipTest("celluloid is not installed")
        scripts = os.path.join(self.home.name, ".config", "celluloid", "scripts")
        os.makedirs(scripts)
        os.symlink(os.path.abspath(PZ), os.path.join(scripts, "pz.so"))
        env = dict(self.environment(), GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   GSETTINGS_BACKEND="memory")
        served, out = self.played(
            [CELLULOID, "--mpv-script-opts=pz-api-root=" + self.mock.api_root, "--mpv-ao=null",
             "--mpv-vo=x11", "pz://fZx8cVb7NmL6kJh5GfD4sA2"], env)
        self.assertEqual(served[:1], ["/media/Show.S01E02.1080p.WEB.mkv"], out[-3000:])


if __name__ == "__main__":
    unittest.main()
