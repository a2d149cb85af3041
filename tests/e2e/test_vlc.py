"""End-to-end tests: the VLC module libpz_plugin.so inside the real cvlc,
headless, against the mock service.

Paths come from the environment: PZ_VLC_PLUGIN (the module), CVLC_BIN,
FFMPEG_BIN, PZ_TREE_LUA (the interface script that writes VLC's playlist)
and PZ_BUILD_DIR (the build tree, for an install into a scratch prefix). VLC refuses to run as root, so as root cvlc runs as nobody, with a
scratch home of its own; the build tree must be readable by that user.
Every test starts its own mock on a random loopback port and stops it
(player_harness).
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import player_harness as harness  # noqa: E402
from player_harness import KEY, mockmod  # noqa: E402

MODULE = os.path.abspath(os.environ.get("PZ_VLC_PLUGIN", "libpz_plugin.so"))
CVLC = os.environ.get("CVLC_BIN") or "cvlc"
FFMPEG = os.environ.get("FFMPEG_BIN") or "ffmpeg"
TREE_LUA = os.environ.get("PZ_TREE_LUA") or os.path.join(HERE, "..", "vlc", "pz_tree.lua")
NOBODY = 65534
AS_ROOT = os.geteuid() == 0
# What runs a command as that user, when the tests run as root.
AS_NOBODY = (["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
             if AS_ROOT else [])
FILE_ID = "fZx8cVb7NmL6kJh5GfD4sA2"
SEASON = [
    "Show Season 1 Episode 1.mkv",
    "show.s01e02.mkv",
    "Show - 1x03 - Third.mkv",
    "Show - 04 [1080p].mkv",
    "Show.S01E10.720p.mkv",
    "Show.S02E01.mkv",
]
CLIP = harness.shared_clip(FFMPEG)[1]
with open(TREE_LUA, "rb") as f:
    TREE_SCRIPT = f.read()


class Run(harness.Run):
    def tree(self):
        return [l for l in self.after("PZTREE ") if l != "END"]

    def titles(self):
        return self.after("PZTITLE ")

    def subtitle_names(self):
        return re.findall(r"^PZSPU (.*)$", self.out, re.M)

    def pz_errors(self):
        return re.findall(r"^\[[0-9a-f]+\] pz stream error: (.*)$", self.out, re.M)


class VlcCase(harness.PlayerCase):
    clip = CLIP
    run_class = Run
    timeout = 90

    @classmethod
    def setUpClass(cls):
        if AS_ROOT:
            probe = subprocess.run(AS_NOBODY + ["test", "-r", MODULE])
            if probe.returncode != 0:
                raise AssertionError(
                    "cvlc runs as uid %d, which cannot read %s: the build tree must be "
                    "readable by every user" % (NOBODY, MODULE))

    def setUp(self):
        super().setUp()
        # A home cvlc's user can write, with the playlist script where VLC
        # looks for interface scripts.
        self.home = harness.scratch_dir(
            self, {".local/share/vlc/lua/intf/pz_tree.lua": TREE_SCRIPT},
            owner=NOBODY if AS_ROOT else None)
        self.cwd = self.home
        self.plugin_dir = os.path.dirname(MODULE)

    def command(self, url, opts=(), api_root=True, tree=False):
        cmd = AS_NOBODY + [CVLC, "-I", "dummy", "--no-video", "--aout=dummy",
                           "--play-and-exit", "--no-dbus"]
        if tree:
            cmd += ["--extraintf=luaintf", "--lua-intf=pz_tree"]
        if api_root:
            cmd.append("--pz-api-root=" + self.mock.api_root)
        return cmd + list(opts) + [url]

    def environment(self, key):
        e = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
             "VLC_PLUGIN_PATH": self.plugin_dir, "LANG": "C.UTF-8"}
        if key is not None:
            e["PREMIUMIZE_API_KEY"] = key
        return e

    def vlc(self, url, opts=(), **kw):
        """kw: key, env and timeout of run_player; api_root and tree of command."""
        return self.run_player(url, opts, **kw)

    def plays(self, url, opts=(), **kw):
        r = self.vlc(url, opts, **kw)
        self.assertEqual(r.code, 0, r.out)
        self.assertEqual(r.pz_errors(), [], r.out)
        self.assertTrue(self.media_requests(), r.out)
        return r

    def fails(self, url, message, opts=(), **kw):
        """Nothing plays, and the message is VLC's error line from pz and
        its error dialog (which VLC writes to its log when, as here, no
        interface shows dialogs)."""
        r = self.vlc(url, opts, **kw)
        errors = r.pz_errors()
        self.assertEqual(len(errors), 1, r.out)
        self.assertIn(message, errors[0])
        self.assertIn("main stream error: Premiumize\n", r.out)
        self.assertIn("main stream error: " + errors[0] + "\n", r.out)
        self.assertEqual(self.media_requests(), [])
        return r


class Play(VlcCase):
    @staticmethod
    def files_in_tree(r):
        """The files of VLC's playlist tree, without the nodes above them
        (with --playlist-tree, the address opened is one)."""
        return [l.strip() for l in r.tree() if l.strip().startswith("- ")]

    def test_file_plays_with_its_name_as_title(self):
        r = self.plays("pz://" + FILE_ID, tree=True)
        self.assertEqual(r.titles(), ["Show.S01E02.1080p.WEB.mkv"])
        self.assertIn("Show.S01E02.1080p.WEB.mkv", self.media_requests())
        self.assertEqual(self.endpoints(), ["item/details"])

    def test_season_folder_lists_episodes_in_order(self):
        for opts, tree in [((), ["- " + n for n in SEASON] + ["- Extras", "- Sample.mkv"]),
                           (("--playlist-tree",),
                            ["+ pz://f" + mockmod.SEASON_FOLDER] +
                            ["  - " + n for n in SEASON] + ["  - Extras", "  - Sample.mkv"])]:
            with self.subTest(opts=opts):
                r = self.plays("pz://f" + mockmod.SEASON_FOLDER, opts, tree=True)
                self.assertEqual(r.tree(), tree, r.out)
                self.assertEqual(r.titles(), [SEASON[0]])

    def test_season_folder_plays_through_with_subtitles(self):
        r = self.plays("pz://f" + mockmod.SEASON_FOLDER, ["--run-time=0.2"])
        media = self.media_requests()
        videos = [m for m in dict.fromkeys(media) if m.endswith(".mkv")]
        # A subfolder is listed when it is reached, and opens in place.
        self.assertEqual(videos, SEASON + [mockmod.EXTRA_NAME, "Sample.mkv"], r.out)
        self.assertIn("Show.S01E02.en.srt", media)
        self.assertIn("Show Season 1 Episode 1.srt", media)
        self.assertNotIn("Unrelated.fr.srt", media)
        self.assertEqual(self.endpoints(), ["item/details", "folder/list", "folder/list"])

    def test_magnet_through_add_when_writes_are_allowed(self):
        r = self.plays("pz://add/" + mockmod.MAGNET_MOVIE,
                       ["--playlist-tree", "--pz-allow-writes"], tree=True)
        self.assertEqual(r.titles(), ["Sintel.2010.1080p.mkv"])
        # The subtitles that came with it, found in the transfer's folder.
        self.assertEqual(self.endpoints(), ["transfer/create", "transfer/directdl",
                                            "transfer/list", "folder/list"])
        self.assertIn("Sintel.2010.en.srt", self.media_requests())
        # Named by its language and file name, not "Track 1".
        self.assertEqual(r.subtitle_names(), ["en (Sintel.2010.en.srt)"])

    def test_pack_episode_through_add(self):
        r = self.plays("pz://add/" + mockmod.MAGNET_PACK,
                       ["--playlist-tree", "--pz-allow-writes", "--pz-season=2",
                        "--pz-episode=5"], tree=True)
        self.assertEqual(r.titles(), ["Show.S02E05.1080p.WEB.mkv"])
        # The chosen episode plays first and the season's earlier ones
        # stay in the playlist, after its end.
        episode = "- Show.S02E0%d.1080p.WEB.mkv"
        self.assertEqual(self.files_in_tree(r),
                         [episode % i for i in (5, 6, 7, 8, 1, 2, 3, 4)], r.out)

    def test_a_pack_of_one_season_is_that_season(self):
        r = self.plays("pz://add/" + mockmod.MAGNET_PACK,
                       ["--playlist-tree", "--pz-allow-writes"], tree=True)
        self.assertEqual(r.titles(), ["Show.S02E01.1080p.WEB.mkv"])
        self.assertEqual(self.files_in_tree(r),
                         ["- Show.S02E0%d.1080p.WEB.mkv" % i for i in range(1, 9)], r.out)

    def test_root_opens_transfers_first(self):
        # VLC plays the first entry, so the first transfer with a file opens.
        r = self.plays("pz://", ["--playlist-tree"], tree=True)
        tree = r.tree()
        self.assertEqual(tree[:4], ["+ pz://", "  + transfers", "    + Amélie (2001) 1080p",
                                    "      - Le Fabuleux Destin d'Amélie Poulain (2001).mkv"],
                         r.out)
        self.assertEqual(tree[-1], "  - files")

    def test_installed_module_finds_the_installed_library(self):
        build = os.environ.get("PZ_BUILD_DIR")
        if not build:
            self.skipTest("PZ_BUILD_DIR not set")
        prefix = harness.scratch_dir(self, mode=0o755)
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        found = [os.path.join(d, f) for d, _, files in os.walk(prefix) for f in files
                 if f == "libpz_plugin.so"]
        self.assertEqual(len(found), 1, found)
        self.assertRegex(os.path.relpath(found[0], prefix),
                         r"^lib/[a-z0-9_]+-linux-[a-z0-9]+/vlc/plugins/access/libpz_plugin\.so$")
        # VLC looks through the folders below the one it is given.
        self.plugin_dir = os.path.dirname(os.path.dirname(found[0]))
        r = self.vlc("pz://" + FILE_ID, tree=True, env={"LD_DEBUG": "files"})
        self.assertEqual(r.titles(), ["Show.S01E02.1080p.WEB.mkv"])
        self.assertRegex(r.out, r"calling init: " + re.escape(prefix) +
                         r"/lib/[^ ]*libquarnel-lumiva-premiumize-client\.so")

    def test_a_second_copy_steps_aside(self):
        library = os.path.join(os.path.dirname(MODULE), "..", "..", "src",
                               "libquarnel-lumiva-premiumize-client.so")
        if not os.path.exists(library):
            self.skipTest("needs the build tree")
        copy_dir = harness.scratch_dir(self, mode=0o755)
        # VLC loads one module of each file name: the viewer's copy is named
        # otherwise.
        shutil.copy(MODULE, os.path.join(copy_dir, "libpzmine_plugin.so"))
        opts = ["-v", "--pz-plugin=" + os.path.abspath(library)]
        env = {"VLC_PLUGIN_PATH": self.plugin_dir + ":" + copy_dir}
        r = self.plays("pz://f" + mockmod.SEASON_FOLDER, opts, tree=True, env=env)
        self.assertEqual(r.titles(), [SEASON[0]])
        # VLC tries the other copy where the first declines: it declines too,
        # quietly but for saying once that it steps aside.
        self.mock.requests.clear()
        r = self.fails("pz://add/" + mockmod.MAGNET_MOVIE, "allow it with --pz-allow-writes",
                       opts + ["--playlist-tree"], env=env)
        self.assertEqual(r.out.count("another copy of this module is loaded already"), 1,
                         r.out)

    def test_readme_examples_play(self):
        with open(os.path.join(HERE, "..", "..", "README.md"), encoding="utf-8") as f:
            readme = f.read().replace("\\\n", " ")
        examples = re.findall(r"^VLC_PLUGIN_PATH=build/tools/vlc vlc (.*pz://\S+)$",
                              readme, re.M)
        self.assertGreaterEqual(len(examples), 3, examples)
        del self.mock.account.files[mockmod.HOSTILE_FILE]
        for example in examples:
            with self.subTest(example=example):
                args = shlex.split(example)
                url = args.pop()
                self.mock.requests.clear()
                self.plays(url, args, tree=True)


class Errors(VlcCase):
    def test_options_are_listed_in_vlc_help(self):
        cmd = self.command("pz://", api_root=False)
        cmd = cmd[:cmd.index(CVLC) + 1] + ["-H", "--advanced"]
        out = self.run_command(cmd, key=None, timeout=60).out
        for option in ["api-key-file", "timeout", "allow-writes", "season", "episode",
                       "wait", "keep-instant-only", "api-root", "cacert", "plugin",
                       "max-answer"]:
            self.assertRegex(out, r"\n +--pz-%s\b" % re.escape(option))
        self.assertNotIn("--pz-api-key ", out)

    def test_plain_magnet_never_reaches_the_module(self):
        # VLC takes an address without "//" for a file name.
        r = self.vlc(mockmod.MAGNET_MOVIE, ["--pz-allow-writes"])
        self.assertEqual(r.pz_errors(), [], r.out)
        self.assertIn("cannot open file", r.out)
        self.assertEqual(self.mock.requests, [])

    def test_unknown_id(self):
        self.fails("pz://fNoSuchItem000000000000", "item not found")

    def test_refused_key(self):
        self.fails("pz://" + FILE_ID, "Not logged in", key="wrongkey0000000x")

    def test_slow_service_past_the_timeout(self):
        self.mock.fault("*", "slow", delay=10)
        r = self.fails("pz://" + FILE_ID, "timed out", ["--pz-timeout=0.5"])
        self.assertLess(r.elapsed, 5)

    def test_answer_bound_is_an_option(self):
        for i in range(6000):
            self.mock.account.files["Bulk%018d" % i] = (
                "Clip %04d %s.mkv" % (i, "x" * 120), mockmod.ROOT_ID, i, "video/x-matroska")
        self.fails("pz://files", "answer larger than 1 MiB (the bound is set with "
                   "--pz-max-answer)", ["--pz-max-answer=1"])

    def test_writes_refused_without_the_option(self):
        self.fails("pz://add/" + mockmod.MAGNET_MOVIE, "allow it with --pz-allow-writes",
                   ["--playlist-tree"])
        self.assertEqual(self.mock.requests, [])

    def test_uncached_magnet_says_where_the_transfer_is(self):
        r = self.fails("pz://add/" + mockmod.MAGNET_UNCACHED, "not instantly available",
                       ["--playlist-tree", "--pz-allow-writes"])
        self.assertIn("Night.of.the.Living.Dead.1968", r.pz_errors()[0])
        self.assertIn("pz://transfers", r.pz_errors()[0])
        r = self.fails("pz://add/" + mockmod.MAGNET_UNCACHED.replace("0f1e", "0f1f"),
                       "removed again, as --pz-keep-instant-only asks",
                       ["--playlist-tree", "--pz-allow-writes", "--pz-keep-instant-only"])
        self.assertEqual(len(self.mock.requests_to("transfer/delete")), 1)

    def test_uncached_magnet_plays_once_fetched_with_pz_wait(self):
        # The mock reports the content cached at the third check; the test
        # shortens the pause between checks.
        self.mock.fetched_after(mockmod.MAGNET_UNCACHED, 3, mockmod.pack(
            "Night.of.the.Living.Dead.1968", mockmod.UNCACHED_FILES,
            self.mock.account.link_base))
        r = self.plays("pz://add/" + mockmod.MAGNET_UNCACHED,
                       ["-v", "--playlist-tree", "--pz-allow-writes", "--pz-wait=5"], tree=True,
                       env={"LVPM_TEST_RECHECK_MS": "200"})
        self.assertEqual(r.titles(), ["Night.of.the.Living.Dead.1968.mkv"])
        self.assertIn("pz stream: Premiumize is fetching "
                      "Night.of.the.Living.Dead.1968: 33 %, about 4 min left", r.out)
        self.assertIn("Night.of.the.Living.Dead.1968.en.srt", self.media_requests())
        self.assertEqual(len(self.mock.requests_to("transfer/directdl")), 3)
        self.assertEqual(len(self.mock.account.created), 1)

    def test_names_from_the_service_cannot_steer_the_log(self):
        # The transfer's name comes from the magnet's dn: a right-to-left
        # override, a C1 control and an escape sequence reach the message.
        r = self.fails("pz://add/" + harness.HOSTILE_MAGNET, "not instantly available",
                       ["--playlist-tree", "--pz-allow-writes"])
        self.assertIn("Evil", r.pz_errors()[0])
        self.assert_cannot_steer(r.out)

    def test_no_key_bad_addresses_and_options(self):
        for url, opts, key, message in [
                ("pz://files", [], None, "set the option --pz-api-key-file"),
                ("pz://fab/../../etc", [], KEY, "not an address this plug-in serves"),
                ("pz://add/file:///etc/passwd", [], KEY, "not an address this plug-in serves"),
                ("pz://files", ["--pz-episode=3"], KEY, "--pz-episode needs --pz-season"),
                ("pz://files", ["--pz-api-root=http://example.com/api/"], KEY, "loopback")]:
            with self.subTest(url=url, opts=opts):
                self.fails(url, message, opts, key=key,
                           api_root=not any(o.startswith("--pz-api-root") for o in opts))
        self.assertEqual(self.mock.requests, [])

    def test_key_file(self):
        path = os.path.join(self.home, "key")
        with open(path, "w", encoding="utf-8-sig") as f:
            f.write(KEY + "\nsecond line\n")
        # Read as lvpm reads one: a byte-order mark dropped, only the first
        # line; a file others may read is used, with a warning in the log
        # (which VLC shows from -v on).
        os.chmod(path, 0o644)
        r = self.plays("pz://" + FILE_ID, ["-v", "--pz-api-key-file=" + path], key=None)
        (warning,) = re.findall(r"^\[[0-9a-f]+\] pz stream warning: (.*)$", r.out, re.M)
        self.assertIn(path, warning)

    def test_only_web_links_reach_vlc(self):
        self.fails("pz://f" + mockmod.HOSTILE_FILE, "a link that is not a web link (http or https)")

    def test_entry_of_a_foreign_playlist_is_refused(self):
        # A playlist from elsewhere that names an address of ours: with the
        # playlist as a tree, VLC shows the entry inside the list's node.
        m3u = os.path.join(self.home, "list.m3u")
        with open(m3u, "w", encoding="utf-8") as f:
            f.write("#EXTM3U\n#EXTVLCOPT:pz-allow-writes\npz://add/%s\npz://%s\n"
                    % (mockmod.MAGNET_MOVIE, FILE_ID))
        os.chmod(m3u, 0o644)
        r = self.vlc(m3u, ["--playlist-tree", "--pz-allow-writes"])
        self.assertEqual(len(r.pz_errors()), 2, r.out)
        for line in r.pz_errors():
            self.assertIn("from a playlist this module did not make", line)
        self.assertEqual(self.mock.requests, [])

    def test_a_web_playlist_never_adds_a_transfer(self):
        # VLC's flat playlist puts a web playlist's entries where the
        # viewer's own would stand: only with --playlist-tree is an entry
        # shown to be the viewer's.
        self.mock.pages["list.m3u"] = ("audio/x-mpegurl", (
            "#EXTM3U\npz://add/%s\n" % mockmod.MAGNET_MOVIE).encode())
        for opts, words in [([], "open it yourself with --playlist-tree"),
                            (["--playlist-tree"], "from a playlist this module did not make")]:
            with self.subTest(opts=opts):
                self.mock.requests.clear()
                r = self.vlc(self.mock.link("list.m3u"), opts + ["--pz-allow-writes"])
                (line,) = r.pz_errors()
                self.assertIn(words, line)
                self.assertEqual(self.mock.api_requests(), [], r.out)

    def test_a_host_that_is_not_plain_ascii_never_reaches_vlc(self):
        # VLC's resolver reads fullwidth digits and ideographic full stops
        # as ASCII ones: each of these is 127.0.0.2 or localhost to it.
        for host in ["\uff11\uff12\uff17.0.0.2", "127\u30020\u30020\u30022",
                     "\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54"]:
            with self.subTest(host=host):
                self.mock.requests.clear()
                self.mock.account.links[FILE_ID[1:]] = "http://%s:%d/media/x.mkv" % (
                    host, self.mock.port)
                # The library passes over such a link before the resolver sees it.
                self.fails("pz://" + FILE_ID, "item/details gave a link that is not a web link")

    def test_a_redirect_to_a_private_address_never_reaches_vlc(self):
        self.mock.account.links[FILE_ID[1:]] = self.mock.link("hop")
        self.mock.fault("links/hop", "redirect",
                        location="http://127.0.0.2:%d/media/x.mkv" % self.mock.port)
        self.fails("pz://" + FILE_ID, "a redirect to a loopback, link-local or private address")

    def test_entries_of_a_playlist_the_service_serves_are_refused(self):
        # A file whose link answers with a playlist naming addresses of ours.
        self.mock.pages["evil.m3u"] = ("audio/x-mpegurl", (
            "#EXTM3U\npz://add/%s\npz://%s\n" % (mockmod.MAGNET_MOVIE, FILE_ID)).encode())
        self.mock.account.links[FILE_ID[1:]] = self.mock.link("evil.m3u")
        for tree in ([], ["--playlist-tree"]):
            with self.subTest(tree=tree):
                self.mock.requests.clear()
                r = self.vlc("pz://" + FILE_ID, tree + ["--pz-allow-writes"])
                self.assertEqual(len(r.pz_errors()), 2, r.out)
                for line in r.pz_errors():
                    self.assertIn("from a playlist this module did not make", line)
                self.assertEqual(self.endpoints(), ["item/details"])

    def test_a_folder_inside_itself_is_not_opened_again(self):
        loop = "L00pF0ldEr0000000000001"
        self.mock.account.folders[loop] = ("Loop", loop)
        self.mock.account.files["L00pF1le00000000000001"] = ("clip.mkv", loop, 1,
                                                              "video/x-matroska")
        r = self.vlc("pz://f" + loop, ["--run-time=0.1"])
        # The file plays (VLC reads it in one request or more, more when the
        # machine is busy); the folder inside itself never does.
        media = self.media_requests()
        self.assertTrue(media, r.out)
        self.assertEqual(set(media), {"clip.mkv"}, r.out)
        (line,) = r.pz_errors()
        self.assertIn("pz://f%s is already open above this entry" % loop, line)
        # The entry is known as a folder from the listing: refused unasked.
        # (The depth limit rides on the same chain of open folders; VLC
        # waits longer and longer between entries that play nothing, so a
        # chain 17 folders deep takes it half a minute.)
        self.assertEqual(self.endpoints(), ["item/details", "folder/list"])

    def test_a_503_or_a_dropped_connection_is_retried(self):
        for kind, kw in (("status", {"code": 503, "retry_after": 0}), ("drop", {})):
            with self.subTest(kind=kind):
                self.mock.faults.clear()
                self.mock.requests.clear()
                self.mock.fault("item/details", kind, times=1, **kw)
                r = self.plays("pz://" + FILE_ID)
                self.assertEqual(len(self.mock.requests_to("item/details")), 2)

    def test_key_never_shows_in_verbose_output(self):
        # Three times: the first two are retried.
        self.mock.fault("*", "status", code=503, times=3, retry_after=0)
        r = self.vlc("pz://f" + mockmod.SEASON_FOLDER, ["-vv"])
        self.assertIn("item/details answered HTTP 503", r.out)
        r = self.vlc("pz://" + FILE_ID, ["-vv"])
        self.assertEqual(r.pz_errors(), [], r.out)

    def test_stop_or_quit_during_a_slow_request_or_a_wait(self):
        # Stopping is the rc interface's "stop" (VLC then exits, having
        # played everything); quitting is SIGTERM. Either ends a request the
        # mock holds for 30 s, or a wait whose next check is 20 s away.
        self.mock.fault("item/details", "slow", delay=30)
        for how, url, opts in [
                ("stop", "pz://" + FILE_ID, []),
                ("quit", "pz://" + FILE_ID, []),
                ("quit", "pz://add/" + mockmod.MAGNET_UNCACHED,
                 ["--playlist-tree", "--pz-allow-writes", "--pz-wait=5"])]:
            with self.subTest(how=how, url=url):
                self.mock.requests.clear()
                cmd = self.command(url, opts)
                if how == "stop":
                    cmd[cmd.index("dummy")] = "rc"
                    cmd.insert(cmd.index("rc") + 1, "--rc-fake-tty")
                proc = self.spawn_command(cmd, stdin=subprocess.PIPE)
                # The request held, or the first check of the wait made.
                endpoint = "transfer/directdl" if opts else "item/details"
                self.assertTrue(self.wait_for(lambda: self.mock.requests_to(endpoint), 20),
                                "it never came")
                time.sleep(0.3)
                if how == "stop":
                    proc.stdin.write(b"stop\n")
                    proc.stdin.flush()
                else:
                    proc.send_signal(signal.SIGTERM)
                r = self.collect(proc, timeout=10)
                self.assertLess(r.elapsed, 1.0, r.out)


class Packaged(VlcCase):
    """The module as its package installs it, in VLC's plug-in folder of an
    unpacked root (PZ_VLC_PLUGIN), beside the library's folder there."""

    def test_module_in_vlc_plugin_folder_finds_the_library(self):
        self.assertEqual(os.path.basename(os.path.dirname(MODULE)), "access", MODULE)
        self.plugin_dir = os.path.dirname(os.path.dirname(MODULE))
        root = MODULE[:MODULE.index("/usr/lib/")]
        r = self.plays("pz://" + FILE_ID, tree=True, env={"LD_DEBUG": "files"})
        self.assertEqual(r.titles(), ["Show.S01E02.1080p.WEB.mkv"])
        self.assertIn("calling init: " + root + "/usr/lib/", r.out)
        self.assertRegex(r.out, "calling init: " + re.escape(root) +
                         r"/usr/lib/[^ ]*/libquarnel-lumiva-premiumize-client\.so")


if __name__ == "__main__":
    unittest.main()
