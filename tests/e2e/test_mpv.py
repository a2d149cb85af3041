"""End-to-end tests: the mpv plug-in pz.so inside the real player, headless,
against the mock service.

Paths come from the environment: PZ_PLUGIN (pz.so), MPV_BIN and FFMPEG_BIN,
and PZ_PRELOAD (a sanitizer runtime mpv must load first, in sanitized
builds). With PZ_CONFIG_DIR set (the group Packaged), mpv gets that folder as
its configuration folder instead of --script, and loads pz.so from its
scripts/ as an installed package leaves it there. The clip is made by ffmpeg when the tests start; every test starts
its own mock on a random loopback port and stops it again.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mock_service"))

import mock_premiumize as mockmod  # noqa: E402
from mock_premiumize import MockService  # noqa: E402

PZ = os.environ.get("PZ_PLUGIN", "pz.so")
MPV = os.environ.get("MPV_BIN") or "mpv"
FFMPEG = os.environ.get("FFMPEG_BIN") or "ffmpeg"
PRELOAD = os.environ.get("PZ_PRELOAD", "")
CONFIG_DIR = os.environ.get("PZ_CONFIG_DIR", "")
KEY = mockmod.API_KEY
CLIP_DIR = tempfile.TemporaryDirectory(prefix="pz-mpv-")
CLIP_PATH = os.path.join(CLIP_DIR.name, "clip.mkv")


def make_clip():
    subprocess.run([FFMPEG, "-v", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                    "-f", "lavfi", "-i", "sine=duration=2",
                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                    "-shortest", CLIP_PATH], check=True, timeout=60)
    with open(CLIP_PATH, "rb") as f:
        return f.read()


CLIP = make_clip()
TITLE = re.compile(r"^PZTITLE=(.*)$", re.M)


class Run:
    def __init__(self, code, out, elapsed):
        self.code = code
        self.out = out
        self.elapsed = elapsed

    def titles(self):
        return TITLE.findall(self.out)

    def pz_lines(self):
        return [l for l in self.out.splitlines() if l.startswith("[pz] ")]


class MpvCase(unittest.TestCase):
    def setUp(self):
        self.mock = MockService(clip=CLIP).start()
        self.addCleanup(self.mock.stop)

    def command(self, url, opts=(), api_root=True, extra=()):
        script_opts = list(opts)
        if api_root:
            script_opts.insert(0, "pz-api-root=" + self.mock.api_root)
        load = ["--config-dir=" + CONFIG_DIR] if CONFIG_DIR else ["--no-config", "--script=" + PZ]
        cmd = [MPV] + load + ["--vo=null", "--ao=null", "--ao-null-untimed",
                              "--untimed", "--term-playing-msg=PZTITLE=${media-title}"]
        if script_opts:
            cmd.append("--script-opts=" + ",".join(script_opts))
        return cmd + list(extra) + [url]

    def environment(self, key):
        e = {k: v for k, v in os.environ.items() if k != "PREMIUMIZE_API_KEY"}
        if key is not None:
            e["PREMIUMIZE_API_KEY"] = key
        if PRELOAD:
            # mpv is not instrumented: the sanitizer's runtime must come first.
            e["LD_PRELOAD"] = PRELOAD
        return e

    def check_output(self, out, key):
        for s in {key, KEY} - {None}:
            self.assertNotIn(s, out, "the API key leaked")
            encoded = urllib.parse.quote(s, safe="")
            self.assertNotIn(encoded, out)
            self.assertNotIn(re.sub("%[0-9A-F]{2}", lambda m: m[0].lower(), encoded), out)
        self.assertNotIn("AddressSanitizer", out)
        self.assertNotIn("runtime error", out)

    def mpv(self, url, opts=(), key=KEY, api_root=True, extra=(), timeout=60, env=None):
        start = time.monotonic()
        e = self.environment(key)
        e.update(env or {})
        proc = subprocess.run(self.command(url, opts, api_root, extra),
                              env=e, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout)
        out = proc.stdout.decode("utf-8", "replace")
        self.check_output(out, key)
        return Run(proc.returncode, out, time.monotonic() - start)

    def plays(self, url, opts=(), **kw):
        r = self.mpv(url, opts, **kw)
        self.assertEqual(r.code, 0, r.out)
        self.assertIn("Exiting... (End of file)", r.out)
        self.assertEqual(r.pz_lines(), [], r.out)
        return r

    def fails(self, url, message, opts=(), **kw):
        """The load fails, with the message on the terminal after [pz]."""
        r = self.mpv(url, opts, **kw)
        self.assertEqual(r.code, 2, r.out)
        self.assertIn("(Errors when loading file)", r.out)
        lines = r.pz_lines()
        self.assertEqual(len(lines), 1, r.out)
        self.assertIn(message, lines[0])
        return r

    def media_requests(self):
        return [urllib.parse.unquote(q.path[len("/media/"):])
                for q in self.mock.requests if q.path.startswith("/media/")]


class Play(MpvCase):
    def test_file_plays_to_its_end_with_its_name_as_title(self):
        r = self.plays("pz://fZx8cVb7NmL6kJh5GfD4sA2")
        self.assertEqual(r.titles(), ["Show.S01E02.1080p.WEB.mkv"])
        self.assertIn("Show.S01E02.1080p.WEB.mkv", self.media_requests())
        self.assertEqual([q.endpoint for q in self.mock.api_requests()], ["item/details"])

    def test_season_folder_plays_in_episode_order_with_subtitles(self):
        r = self.plays("pz://f" + mockmod.SEASON_FOLDER)
        self.assertEqual(r.titles(), [
            "Show Season 1 Episode 1.mkv",
            "show.s01e02.mkv",
            "Show - 1x03 - Third.mkv",
            "Show - 04 [1080p].mkv",
            "Show.S01E10.720p.mkv",
            "Show.S02E01.mkv",
            # a subfolder opens when it is reached
            "Behind the #EXTM3U  Scenes.mkv",
            "Sample.mkv",
        ])
        # Subtitle files are tracks of their videos, never entries.
        media = self.media_requests()
        self.assertIn("Show.S01E02.en.srt", media)
        self.assertIn("Show Season 1 Episode 1.srt", media)
        self.assertNotIn("Unrelated.fr.srt", media)
        self.assertEqual(r.out.count("(external)"), 2, r.out)
        # One listing each for the folder and the subfolder; the files come
        # straight from the listing's links.
        # An id of unknown kind is asked for as a file first; the subfolder's
        # kind is known from the listing, and the files play from its links.
        self.assertEqual([q.endpoint for q in self.mock.api_requests()],
                         ["item/details", "folder/list", "folder/list"])

    def test_root_opens_transfers_then_files_as_nested_playlists(self):
        r = self.mpv("pz://", extra=["--end=0.05"])
        playing = re.findall(r"^Playing: (\S+)", r.out, re.M)
        self.assertEqual(playing[:3], ["pz://transfers", "pz://tPm4Rt6Yu8Io0Ka2Sd4Fg6h",
                                       "pz://fAm3l1eP0ula1nF1lm2001x"], r.out)
        self.assertIn("pz://files", playing)
        self.assertLess(playing.index("pz://tWq1Er2Ty3Ui4Op5As6Df7g"),
                        playing.index("pz://files"))
        self.assertIn("千と千尋の神隠し (2001).mkv", r.titles())
        # The one file whose link is no web address fails on its own: the
        # library answers such a link as none.
        self.assertEqual(r.pz_lines(), ["[pz] item/details returned no link"])

    def test_plain_file_path_plays_without_any_request(self):
        # The dynamic loader's trace shows whether the library was loaded.
        trace = {"LD_DEBUG": "files"}
        r = self.plays(CLIP_PATH, env=trace)
        self.assertEqual(r.titles(), ["clip.mkv"])
        self.assertEqual(self.mock.requests, [])
        self.assertIn("pz.so", r.out)
        self.assertNotIn("libquarnel-lumiva-premiumize-client", r.out)
        r = self.plays("pz://fZx8cVb7NmL6kJh5GfD4sA2", env=trace)
        self.assertIn("libquarnel-lumiva-premiumize-client", r.out)

    def test_magnet_plays_instant_file_when_writes_are_allowed(self):
        r = self.plays(mockmod.MAGNET_MOVIE, ["pz-allow-writes=yes"])
        self.assertEqual(r.titles(), ["Sintel.2010.1080p.mkv"])
        self.assertEqual([q.endpoint for q in self.mock.api_requests()],
                         ["transfer/create", "transfer/directdl"])

    def test_pack_episode_through_add(self):
        r = self.plays("pz://add/" + mockmod.MAGNET_PACK,
                       ["pz-allow-writes=yes", "pz-season=2", "pz-episode=5"])
        self.assertEqual(r.titles(), ["Show.S02E05.1080p.WEB.mkv"])
        # A web link to a torrent file: the largest file of its content.
        r = self.plays("pz://add/" + self.mock.link("show.torrent"), ["pz-allow-writes=yes"])
        self.assertEqual(r.titles(), ["Show.S03E04.1080p.WEB.mkv"])

    def test_magnet_is_refused_without_writes(self):
        self.fails(mockmod.MAGNET_MOVIE, "pz-allow-writes=yes")
        self.assertEqual(self.mock.requests, [])

    def test_uncached_magnet_says_where_the_transfer_is(self):
        r = self.fails(mockmod.MAGNET_UNCACHED, "not instantly available",
                       ["pz-allow-writes=yes"])
        self.assertIn("Night.of.the.Living.Dead.1968", r.pz_lines()[0])
        self.assertIn("pz://transfers", r.pz_lines()[0])
        r = self.fails(mockmod.MAGNET_UNCACHED.replace("0f1e", "0f1f"), "removed again",
                       ["pz-allow-writes=yes", "pz-keep-instant-only=yes"])
        self.assertEqual(len(self.mock.requests_to("transfer/delete")), 1)


    def test_readme_examples_play(self):
        with open(os.path.join(HERE, "..", "..", "README.md"), encoding="utf-8") as f:
            readme = f.read().replace("\\\n", " ")
        examples = re.findall(r"^mpv --script=build/tools/mpv/pz\.so (.*pz://\S+|.*'magnet:.*')$",
                              readme, re.M)
        self.assertGreaterEqual(len(examples), 3, examples)
        # pz://files would also list the one file whose link is no web address.
        del self.mock.account.files[mockmod.HOSTILE_FILE]
        for example in examples:
            with self.subTest(example=example):
                args = shlex.split(example)
                url = args.pop()
                opts = [o for a in args if a.startswith("--script-opts=")
                        for o in a[len("--script-opts="):].split(",")]
                extra = [a for a in args if not a.startswith("--script-opts=")]
                self.plays(url, opts, extra=extra + ["--end=0.05"])


class Errors(MpvCase):
    def test_names_from_the_service_cannot_steer_the_terminal(self):
        # The transfer's name comes from the magnet's dn: a right-to-left
        # override, a C1 control and an escape sequence reach the message.
        hostile = urllib.parse.quote("Evil\u202eKCAP\u009b31m\x1b[2J.mkv", safe="")
        link = mockmod.MAGNET_UNCACHED.replace("0f1e", "0e1e") + "." + hostile
        r = self.fails(link, "not instantly available", ["pz-allow-writes=yes"])
        line = r.pz_lines()[0]
        self.assertIn("Evil", line)
        for bad in ("\u202e", "\u009b", "\x1b"):
            self.assertNotIn(bad, line)

    def test_unknown_id(self):
        self.fails("pz://fNoSuchItem000000000000", "item not found")

    def test_refused_key(self):
        self.fails("pz://fZx8cVb7NmL6kJh5GfD4sA2", "Not logged in", key="wrongkey0000000x")

    def test_server_error(self):
        self.mock.fault("*", "status", code=500)
        self.fails("pz://fZx8cVb7NmL6kJh5GfD4sA2", "answered HTTP 500")

    def test_slow_service_past_the_timeout(self):
        self.mock.fault("*", "slow", delay=10)
        r = self.fails("pz://fZx8cVb7NmL6kJh5GfD4sA2", "timed out", ["pz-timeout=0.5"])
        self.assertLess(r.elapsed, 5)

    def test_answer_bound_is_an_option(self):
        for i in range(6000):
            self.mock.account.files["Bulk%018d" % i] = (
                "Clip %04d %s.mkv" % (i, "x" * 120), mockmod.ROOT_ID, i, "video/x-matroska")
        self.fails("pz://files", "answer larger than 1 MiB (the bound is set with pz-max-answer)",
                   ["pz-max-answer=1"])
        self.fails("pz://files", "pz-max-answer needs a whole number", ["pz-max-answer=0"])

    def test_no_key(self):
        self.fails("pz://files", "PREMIUMIZE_API_KEY", key=None)
        self.assertEqual(self.mock.requests, [])

    def test_no_library_found_says_where_it_looked(self):
        with tempfile.TemporaryDirectory() as d:
            alone = os.path.join(d, "pz.so")
            shutil.copy(PZ, alone)
            cmd = [a if not a.startswith("--script=") else "--script=" + alone
                   for a in self.command("pz://files")]
            proc = subprocess.run(cmd, env=self.environment(KEY), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        out = proc.stdout.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 2, out)
        (line,) = [l for l in out.splitlines() if l.startswith("[pz] ")]
        self.assertIn("no plug-in found: looked for " + d + "/libquarnel-lumiva-premiumize-client.so",
                      line)
        self.assertIn("on the system's loader path", line)
        self.assertIn("pz-plugin=PATH", line)
        self.assertEqual(self.mock.requests, [])

    def test_key_file(self):
        # Read as lvpm reads one: a byte-order mark dropped, only the first
        # line, a directory or an over-long file refused.
        with tempfile.NamedTemporaryFile("w", suffix=".key", encoding="utf-8-sig") as f:
            f.write(KEY + "\nsecond line\n")
            f.flush()
            r = self.plays("pz://fZx8cVb7NmL6kJh5GfD4sA2", ["pz-api-key-file=" + f.name],
                           key=None)
            self.assertEqual(len(r.titles()), 1)
        asked = len(self.mock.requests)
        with tempfile.TemporaryDirectory() as d:
            self.fails("pz://files", "is a directory", ["pz-api-key-file=" + d], key=None)
        self.fails("pz://files", "longer than 4 KiB", ["pz-api-key-file=/dev/zero"], key=None)
        self.assertEqual(len(self.mock.requests), asked)

    def test_only_http_links_reach_the_player(self):
        self.fails("pz://f" + mockmod.HOSTILE_FILE, "item/details returned no link")
        self.assertNotIn("/etc/hostname", self.mock_paths_opened())

    def mock_paths_opened(self):
        return "".join(q.path for q in self.mock.requests)

    def test_bad_addresses_and_options(self):
        for url, opts, message in [
                ("pz://f", (), "not an address this plug-in serves"),
                ("pz://fab/../../etc", (), "not an address this plug-in serves"),
                ("pz://add/file:///etc/passwd", (), "not an address this plug-in serves"),
                ("pz://files", ["pz-api-key=" + KEY], "never an option"),
                ("pz://files", ["pz-timeout=soon"], "pz-timeout"),
                ("pz://files", ["pz-api-root=http://example.com/api/"], "loopback")]:
            with self.subTest(url=url, opts=opts):
                self.fails(url, message, opts, api_root=not any(
                    o.startswith("pz-api-root") for o in opts))
        self.assertEqual(self.mock.api_requests(), [])

    def test_key_in_a_name_is_starred_in_either_escape_case(self):
        # A key that percent-encodes, and a transfer name that holds it
        # encoded with lower-case escape digits.
        key = "Kq7+v9x/4b1n8c3z"
        self.mock.api_key = key
        encoded = re.sub("%[0-9A-F]{2}", lambda m: m[0].lower(),
                         urllib.parse.quote(key, safe=""))
        link = (mockmod.MAGNET_UNCACHED.replace("0f1e", "0d1e") + "." +
                urllib.parse.quote(encoded, safe=""))
        r = self.fails(link, "not instantly available", ["pz-allow-writes=yes"], key=key)
        self.assertIn("Night.of.the.Living.Dead.1968.****", r.pz_lines()[0])

    def test_key_never_shows_in_verbose_output(self):
        self.mock.fault("*", "status", code=503, times=1)
        r = self.mpv("pz://f" + mockmod.SEASON_FOLDER, extra=["-v", "--end=0.05"])
        # Without a video output the on-screen message goes to the status line.
        self.assertIn("[statusline] [pz] item/details answered HTTP 503", r.out)
        r = self.mpv("pz://fZx8cVb7NmL6kJh5GfD4sA2", extra=["-v"])
        self.assertEqual(r.code, 0, r.out)

    def test_quit_during_a_slow_request(self):
        self.mock.fault("*", "slow", delay=30)
        proc = subprocess.Popen(self.command("pz://fZx8cVb7NmL6kJh5GfD4sA2"),
                                env=self.environment(KEY), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 10
            while not self.mock.api_requests() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(self.mock.api_requests(), "the request never came")
            start = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            out, _ = proc.communicate(timeout=10)
            elapsed = time.monotonic() - start
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertLess(elapsed, 1.0, out)
        self.check_output(out.decode("utf-8", "replace"), KEY)


@unittest.skipUnless(CONFIG_DIR, "PZ_CONFIG_DIR names no configuration folder")
class Packaged(MpvCase):
    """pz.so as the package installs it: a link in the scripts folder of
    mpv's configuration folder, pointing at the plug-in in its own folder."""

    def test_link_in_scripts_folder_loads_plugin_that_finds_the_library(self):
        link = os.path.join(CONFIG_DIR, "scripts", "pz.so")
        self.assertTrue(os.path.islink(link), link)
        r = self.plays("pz://fZx8cVb7NmL6kJh5GfD4sA2")
        self.assertEqual(r.titles(), ["Show.S01E02.1080p.WEB.mkv"])
        self.assertEqual([q.endpoint for q in self.mock.api_requests()], ["item/details"])


if __name__ == "__main__":
    unittest.main()
