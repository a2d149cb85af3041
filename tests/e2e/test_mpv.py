"""End-to-end tests: the mpv plug-in pz.so inside the real player, headless,
against the mock service.

Paths come from the environment: PZ_PLUGIN (pz.so), MPV_BIN and FFMPEG_BIN,
and PZ_PRELOAD (a sanitizer runtime mpv must load first, in sanitized
builds). With PZ_CONFIG_DIR set (the group Packaged), mpv gets that folder as
its configuration folder instead of --script, and loads pz.so from its
scripts/ as an installed package leaves it there. The clip is made by
ffmpeg when the tests start; every test starts its own mock on a random
loopback port and stops it again (player_harness).
"""

import hashlib
import os
import re
import json
import shlex
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import player_harness as harness  # noqa: E402
from player_harness import KEY, mockmod  # noqa: E402

PZ = os.environ.get("PZ_PLUGIN", "pz.so")
MPV = os.environ.get("MPV_BIN") or "mpv"
FFMPEG = os.environ.get("FFMPEG_BIN") or "ffmpeg"
PRELOAD = os.environ.get("PZ_PRELOAD", "")
CONFIG_DIR = os.environ.get("PZ_CONFIG_DIR", "")
CLIP_PATH, CLIP = harness.shared_clip(FFMPEG)


class Run(harness.Run):
    def titles(self):
        return self.after("PZTITLE=")

    def pz_lines(self):
        return self.lines("[pz] ")


class MpvCase(harness.PlayerCase):
    clip = CLIP
    run_class = Run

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

    def config_home(self):
        """A configuration folder of this test's own, where lvpm login keeps the key."""
        if not hasattr(self, "_config"):
            self._config = harness.scratch_dir(self)
        return self._config

    def keep_key(self, key):
        return harness.keep_key(self.config_home(), key)

    def environment(self, key):
        e = {k: v for k, v in os.environ.items() if k != "PREMIUMIZE_API_KEY"}
        e["XDG_CONFIG_HOME"] = self.config_home()
        if key is not None:
            e["PREMIUMIZE_API_KEY"] = key
        if PRELOAD:
            # mpv is not instrumented: the sanitizer's runtime must come first.
            e["LD_PRELOAD"] = PRELOAD
        return e

    def mpv(self, url, opts=(), **kw):
        """kw: key, env and timeout of run_player; api_root and extra of command."""
        return self.run_player(url, opts, **kw)

    def plays(self, url, opts=(), **kw):
        r = self.mpv(url, opts, **kw)
        self.assertEqual(r.code, 0, r.out)
        self.assertIn("Exiting... (End of file)", r.out)
        self.assertEqual(r.pz_lines(), [], r.out)
        return r

    def fails(self, url, message, opts=(), **kw):
        """The load fails, with the message on the terminal after [pz],
        once, and nothing after it that blames mpv."""
        r = self.mpv(url, opts, **kw)
        self.assertEqual(r.code, 2, r.out)
        self.assertIn("(Errors when loading file)", r.out)
        lines = r.pz_lines()
        self.assertEqual(len(lines), 1, r.out)
        self.assertIn(message, lines[0])
        self.assertNotIn("No protocol handler", r.out)
        self.assertNotIn("unsupported, or was disabled", r.out)
        return r

    TRACK = r"(\(\+\)|   ) Subs  --sid=\d+(?: --slang=(\S+))? '(.*?)' "

    def tracks(self, out):
        """The subtitle tracks of the first file with any, as mpv last listed
        them (after a "Track switched"): (selected, language, title)."""
        for part in out.split("Playing: "):
            if re.search(self.TRACK, part):
                return re.findall(self.TRACK, part.split("Track switched:")[-1])
        return []

    def external_tracks(self, out):
        """How many external tracks the files had, each counted once."""
        return sum(len(re.findall(r"\(external\)", part.split("Track switched:")[0]))
                   for part in out.split("Playing: "))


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
        self.assertEqual(self.external_tracks(r.out), 2, r.out)
        # One listing each for the folder and the subfolder; the files come
        # straight from the listing's links.
        # An id of unknown kind is asked for as a file first; the subfolder's
        # kind is known from the listing, and the files play from its links.
        self.assertEqual([q.endpoint for q in self.mock.api_requests()],
                         ["item/details", "folder/list", "folder/list"])

    def test_a_folder_starts_at_the_entry_with_a_saved_position(self):
        """As mpv starts any playlist: at its first entry that has watch-later
        state, a file named by the MD5 of the entry's address."""
        saved = harness.scratch_dir(self)
        for i in (8, 4):  # Show - 04 [1080p].mkv, Show - 1x03 - Third.mkv
            name = hashlib.md5(("pz://fSm%020d" % i).encode()).hexdigest().upper()
            with open(os.path.join(saved, name), "w", encoding="ascii") as f:
                f.write("start=0\n")
        r = self.plays("pz://f" + mockmod.SEASON_FOLDER,
                       extra=["--watch-later-directory=" + saved])
        self.assertEqual(r.titles()[:2], ["Show - 1x03 - Third.mkv", "Show - 04 [1080p].mkv"])
        # Without a saved position the folder starts at its first episode,
        # also when mpv is told not to resume at all.
        for extra in (["--watch-later-directory=" + harness.scratch_dir(self)],
                      ["--watch-later-directory=" + saved, "--no-resume-playback"]):
            r = self.plays("pz://f" + mockmod.SEASON_FOLDER, extra=extra)
            self.assertEqual(r.titles()[0], "Show Season 1 Episode 1.mkv", extra)

    def ipc(self, sock_path, *command):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(sock_path)
            s.sendall(json.dumps({"command": list(command)}).encode() + b"\n")
            buf = b""
            while True:
                buf += s.recv(65536)
                for line in buf.split(b"\n"):
                    if line.startswith(b"{") and b'"error"' in line:
                        return json.loads(line)

    def test_a_front_end_that_loads_the_plug_in_late_still_plays(self):
        # As Celluloid does: mpv idle, then load-script and loadfile at
        # once, so mpv opens the address before the plug-in's hook is in.
        sock = os.path.join(harness.scratch_dir(self), "late.sock")
        cmd = [MPV, "--no-config", "--idle=yes", "--keep-open=yes", "--vo=null", "--ao=null",
               "--ao-null-untimed", "--untimed", "--input-ipc-server=" + sock,
               "--script-opts=pz-api-root=" + self.mock.api_root]
        proc = self.spawn_command(cmd)
        self.assertTrue(self.wait_for(lambda: os.path.exists(sock)))
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(sock)
            s.sendall((json.dumps({"command": ["load-script", PZ]}) + "\n" +
                       json.dumps({"command": ["loadfile", "pz://fZx8cVb7NmL6kJh5GfD4sA2"]}) +
                       "\n").encode())
            title = lambda: self.ipc(sock, "get_property", "media-title").get("data")
            played = self.wait_for(lambda: title() == "Show.S01E02.1080p.WEB.mkv", timeout=20)
            self.ipc(sock, "quit")
        out = self.collect(proc, timeout=20).out
        self.assertTrue(played, out)
        self.assertEqual(len(self.mock.requests_to("item/details")), 1)

    def test_root_opens_paused_with_the_playlist_on_screen(self):
        sock = os.path.join(harness.scratch_dir(self), "root.sock")
        proc = self.spawn_player("pz://", extra=["--input-ipc-server=" + sock, "-v"])
        get = lambda name: self.ipc(sock, "get_property", name).get("data")
        self.assertTrue(self.wait_for(lambda: os.path.exists(sock) and get("time-pos") is not None))
        self.assertTrue(get("pause"))
        for _ in range(3):
            time.sleep(0.2)
            self.assertLess(get("time-pos"), 0.1)
        titles = [e.get("title") for e in get("playlist")]
        self.assertIn("Le Fabuleux Destin d'Amélie Poulain (2001).mkv", titles)
        self.assertIn("files", titles)
        # Played once the viewer chooses: through the transfers, then files.
        self.ipc(sock, "set_property", "pause", False)
        out = self.collect(proc, timeout=60).out
        playing = re.findall(r"^\[cplayer\] Playing: (\S+)", out, re.M) or \
            re.findall(r"^Playing: (\S+)", out, re.M)
        self.assertEqual(playing[:3], ["pz://transfers", "pz://tPm4Rt6Yu8Io0Ka2Sd4Fg6h",
                                       "pz://fAm3l1eP0ula1nF1lm2001x"], out)
        self.assertIn("pz://files", playing)
        # The playlist was on screen: without a video output, the status line.
        self.assertRegex(out, r"\[statusline\] .*Weird \"Quoted\" \\ Name")
        self.assertIn("PZTITLE=千と千尋の神隠し (2001).mkv", out)
        # The one file whose link is no web address fails on its own, and
        # says why.
        self.assertIn("[pz] item/details gave a link that is not a web link", out)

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
        # The subtitles that came with it, found in the transfer's folder.
        self.assertEqual([q.endpoint for q in self.mock.api_requests()],
                         ["transfer/create", "transfer/directdl", "transfer/list",
                          "folder/list"])
        # Shown, as mpv shows a local file's own subtitle.
        self.assertEqual(self.tracks(r.out), [("(+)", "en", "Sintel.2010.en.srt")])

    def test_movie_takes_subtitles_from_its_subs_folder(self):
        r = self.plays(mockmod.MAGNET_SUBS_FOLDER, ["pz-allow-writes=yes"], extra=["--slang=de"])
        self.assertEqual(r.titles(), ["Tears.of.Steel.2012.1080p.mkv"])
        self.assertEqual(self.tracks(r.out), [("   ", "", "English.srt"),
                                              ("(+)", "de", "Deutsch.de.srt")])

    def test_a_pack_of_many_subtitle_folders_lists_a_few(self):
        magnet = mockmod.MAGNET_SUBS_FOLDER.replace("7e57", "7e58")
        rows = mockmod.pack("Film", [("Film.mkv", 1)], self.mock.account.link_base)
        for i in range(12):
            rows += [dict(r, folder_key=i) for r in mockmod.pack(
                "Film", [("Subs/Film.s%02d.srt" % i, 1)], self.mock.account.link_base)]
        self.mock.account.cached[magnet] = rows
        r = self.plays(magnet, ["pz-allow-writes=yes"])
        self.assertEqual(r.titles(), ["Film.mkv"])
        # The transfer's folder, then four of its twelve "Subs" folders.
        self.assertEqual(len(self.mock.requests_to("folder/list")), 5)
        self.assertEqual(len(self.tracks(r.out)), 4)

    def test_season_pack_plays_as_its_season(self):
        r = self.plays("pz://add/" + mockmod.MAGNET_PACK,
                       ["pz-allow-writes=yes", "pz-season=2", "pz-episode=5"],
                       extra=["--slang=fr", "--term-playing-msg=PZTITLE=${media-title}\n"
                              "PZAT=${playlist-pos-1}/${playlist-count}"])
        self.assertEqual(r.titles(), ["Show.S02E0%d.1080p.WEB.mkv" % i for i in range(5, 9)])
        # The chosen episode is the fifth of the whole season's eight.
        self.assertEqual(re.findall(r"PZAT=(\S+)", r.out)[:1], ["5/8"])
        # E05 with both of its subtitles, the one --slang asks for chosen.
        self.assertEqual(self.tracks(r.out)[:2],
                         [("   ", "en", "Show.S02E05.1080p.WEB.en.srt"),
                          ("(+)", "fr", "Show.S02E05.1080p.WEB.fr.srt")])
        self.assertEqual(len(self.mock.requests_to("transfer/create")), 1)
        # The season alone begins with its first episode; the pack is
        # already in the account, and nothing is added twice.
        r = self.mpv("pz://add/" + mockmod.MAGNET_PACK, ["pz-allow-writes=yes", "pz-season=2"],
                     extra=["--end=0.05"])
        self.assertEqual(r.titles(), ["Show.S02E0%d.1080p.WEB.mkv" % i for i in range(1, 9)])
        self.assertEqual(len(self.mock.account.transfers), 6)

    def test_pack_and_subtitles_come_from_the_transfer_just_added(self):
        # Older transfers of the same names, listed before the new ones.
        base = self.mock.account.link_base
        self.mock.account.add_namesake("Sintel", mockmod.pack(
            "Sintel", [("Sintel.2010.1080p.mkv", 1), ("Sintel.2010.de.srt", 1)], base))
        self.mock.account.add_namesake("Show.S02.1080p.WEB", mockmod.pack(
            "Show.S02.1080p.WEB", mockmod.SEASON2[:2], base))
        r = self.plays(mockmod.MAGNET_MOVIE, ["pz-allow-writes=yes"])
        self.assertEqual(self.tracks(r.out), [("(+)", "en", "Sintel.2010.en.srt")])
        r = self.plays("pz://add/" + mockmod.MAGNET_PACK,
                       ["pz-allow-writes=yes", "pz-season=2", "pz-episode=5"])
        self.assertEqual(r.titles(), ["Show.S02E0%d.1080p.WEB.mkv" % i for i in range(5, 9)])

    def test_a_pack_plays_the_duplicate_whose_link_the_player_may_fetch(self):
        magnet = mockmod.MAGNET_PACK.replace("5a8b", "5a8c")
        base = self.mock.account.link_base
        rows = mockmod.pack("Show.S02.1080p.WEB", mockmod.SEASON2, base)
        # Without a season the service picks the largest file, E08; the pack
        # of one season then plays as that season from E01, and its E08 is
        # the duplicate with a link the player may fetch.
        for n, opts, first in [(5, ["pz-season=2", "pz-episode=5"], 5), (8, [], 1)]:
            with self.subTest(opts=opts):
                magnet = magnet.replace("5a8c", "5a8%d" % n)
                bad = dict(rows[n - 1],
                           link="http://127.0.0.2:%d/media/x.mkv" % self.mock.port)
                self.mock.account.cached[magnet] = rows[:n - 1] + [bad] + rows[n - 1:]
                r = self.plays("pz://add/" + magnet, ["pz-allow-writes=yes"] + opts,
                               extra=["--end=0.05"])
                self.assertEqual(r.titles()[0], "Show.S02E0%d.1080p.WEB.mkv" % first, r.out)
                self.assertEqual(r.titles()[-1], "Show.S02E08.1080p.WEB.mkv", r.out)

    def test_pack_says_which_episodes_it_holds(self):
        self.fails(mockmod.MAGNET_PACK, "this pack has no S02E09 (it holds S02E01 to S02E08)",
                   ["pz-allow-writes=yes", "pz-season=2", "pz-episode=9"])
        self.fails(mockmod.MAGNET_PACK, "this pack has no season 3 (it holds S02E01 to S02E08)",
                   ["pz-allow-writes=yes", "pz-season=3"])

    def test_a_pack_of_one_season_is_that_season(self):
        # Without pz-season: the season from its first episode, not its
        # largest file (the finale).
        r = self.mpv(mockmod.MAGNET_PACK, ["pz-allow-writes=yes"], extra=["--end=0.05"])
        self.assertEqual(r.code, 0, r.out)
        self.assertEqual(r.titles(), ["Show.S02E0%d.1080p.WEB.mkv" % i for i in range(1, 9)])
        # The stand-in never gives an uploaded torrent's transfer a folder,
        # so its pack cannot be seen: the instant file plays alone.
        r = self.plays("pz://add/" + self.mock.link("show.torrent"), ["pz-allow-writes=yes"])
        self.assertEqual(r.titles(), ["Show.S03E04.1080p.WEB.mkv"])
        # A single film stays a single file.
        self.assertEqual(self.plays(mockmod.MAGNET_MOVIE, ["pz-allow-writes=yes"]).titles(),
                         ["Sintel.2010.1080p.mkv"])

    def test_magnet_is_refused_without_writes(self):
        self.fails(mockmod.MAGNET_MOVIE, "pz-allow-writes=yes")
        self.assertEqual(self.mock.requests, [])

    def test_uncached_magnet_says_where_the_transfer_is(self):
        r = self.fails(mockmod.MAGNET_UNCACHED, "not instantly available",
                       ["pz-allow-writes=yes"])
        line = r.pz_lines()[0]
        self.assertIn("Night.of.the.Living.Dead.1968", line)
        self.assertIn("pz://transfers", line)
        self.assertIn("pz-wait=MINUTES", line)
        self.assertIn("lvpm ls unfinished shows how far it is", line)
        # No id that nothing accepts.
        self.assertNotIn(self.mock.account.created[0], line)
        self.assertNotIn("id ", line)
        r = self.fails(mockmod.MAGNET_UNCACHED.replace("0f1e", "0f1f"), "removed again",
                       ["pz-allow-writes=yes", "pz-keep-instant-only=yes"])
        self.assertEqual(len(self.mock.requests_to("transfer/delete")), 1)


    def fetched_after_three_checks(self):
        self.mock.fetched_after(mockmod.MAGNET_UNCACHED, 3, mockmod.pack(
            "Night.of.the.Living.Dead.1968", mockmod.UNCACHED_FILES,
            self.mock.account.link_base))

    def test_uncached_magnet_plays_once_fetched_with_pz_wait(self):
        self.fetched_after_three_checks()
        r = self.on_terminal(mockmod.MAGNET_UNCACHED, ["pz-allow-writes=yes", "pz-wait=5"],
                             env={"LVPM_TEST_RECHECK_MS": "200"})
        self.assertEqual(r.code, 0, r.out)
        self.assertIn("PZTITLE=Night.of.the.Living.Dead.1968.mkv", r.out)
        self.assertIn("Premiumize is fetching Night.of.the.Living.Dead.1968: 33 %, "
                      "about 4 min left", r.out)
        self.assertEqual(self.tracks(r.out), [("(+)", "en", "Night.of.the.Living.Dead.1968.en.srt")])
        # Each check adds the link again, which the service answers
        # "already added": one transfer.
        self.assertEqual(len(self.mock.requests_to("transfer/directdl")), 3)
        self.assertEqual(len(self.mock.requests_to("transfer/create")), 3)
        self.assertEqual(len(self.mock.account.created), 1)

    def test_a_pack_fetched_without_the_episode_ends_the_wait(self):
        self.mock.fetched_after(mockmod.MAGNET_UNCACHED_PACK, 2, mockmod.pack(
            "Show.S04.1080p.WEB", mockmod.SEASON4, self.mock.account.link_base))
        r = self.fails(mockmod.MAGNET_UNCACHED_PACK,
                       "this pack has no S04E07 (it holds S04E01 to S04E03)",
                       ["pz-allow-writes=yes", "pz-wait=5", "pz-season=4", "pz-episode=7"],
                       env={"LVPM_TEST_RECHECK_MS": "200"})
        self.assertLess(r.elapsed, 20)

    def test_the_pause_between_checks_has_a_floor(self):
        # Asked for a pause below the floor, or for no local stand-in, the
        # plug-in checks no more than every 20 s: one check in 3 s.
        self.fetched_after_three_checks()
        proc = self.spawn_player(mockmod.MAGNET_UNCACHED, ["pz-allow-writes=yes", "pz-wait=5"],
                                 env={"LVPM_TEST_RECHECK_MS": "0"})
        self.assertTrue(self.wait_for(lambda: self.mock.requests_to("transfer/directdl")))
        time.sleep(3)
        self.assertEqual(len(self.mock.requests_to("transfer/directdl")), 1)
        # Quitting ends the wait at once.
        proc.send_signal(signal.SIGTERM)
        self.assertLess(self.collect(proc, timeout=10).elapsed, 1.0)

    def test_a_slow_answer_shows_the_waiting_line(self):
        self.mock.fault("item/details", "slow", delay=2.3, times=1)
        r = self.on_terminal("pz://fZx8cVb7NmL6kJh5GfD4sA2")
        self.assertEqual(r.code, 0, r.out)
        # Each second in place on mpv's status line, and gone when the
        # answer comes.
        line = "Premiumize: waiting for the service\u2026 %d s\r"
        self.assertIn(line % 1, r.out)
        after = r.out[r.out.rindex(line % 2):r.out.index("(+) Video")]
        self.assertIn("\r\x1b[K", after)
        self.assertIn("Show.S01E02.1080p.WEB.mkv", r.out)

    def test_only_media_become_entries_and_one_video_takes_every_subtitle(self):
        # A movie folder names its subtitles freely; the track's language
        # comes from the name, its title is the name without escapes.
        r = self.plays("pz://tPm4Rt6Yu8Io0Ka2Sd4Fg6h", extra=["--slang=fr"])
        self.assertEqual(r.titles(), ["Le Fabuleux Destin d'Amélie Poulain (2001).mkv"])
        self.assertEqual(self.tracks(r.out), [("(+)", "fr", "Amélie.fr.srt")])
        self.fails("pz://tWq1Er2Ty3Ui4Op5As6Df7g", "it holds no video or audio files")

    def test_a_film_with_hundreds_of_subtitles_takes_a_few_dozen(self):
        folder = "M4nySubsF0ldEr00000001"
        a = self.mock.account
        a.folders[folder] = ("Film (2001)", mockmod.ROOT_ID)
        a.files["M4nySubsF1lm0000000001"] = ("Film.mkv", folder, 1, "video/x-matroska")
        names = ["Film.v%03d.srt" % i for i in range(300)] + ["Film.fr.srt", "Film.de.srt"]
        for i, name in enumerate(names):
            a.files["M4nySubsSrt%011d" % i] = (name, folder, 1, "application/x-subrip")
        r = self.plays("pz://f" + folder, extra=["--slang=fr"])
        subs = [m for m in self.media_requests() if m.endswith(".srt")]
        self.assertEqual(len(set(subs)), 24, subs[:30])
        self.assertIn("Film.fr.srt", subs)
        self.assertIn("Film.de.srt", subs)
        self.assertIn(("(+)", "fr", "Film.fr.srt"), self.tracks(r.out))

    def test_files_of_one_folder_stay_together(self):
        del self.mock.account.files[mockmod.HOSTILE_FILE]
        r = self.mpv("pz://files", extra=["--end=0.05"])
        folders = [t.rsplit("/", 1)[0] if "/" in t else "" for t in r.titles()]
        runs = [f for i, f in enumerate(folders) if i == 0 or folders[i - 1] != f]
        self.assertEqual(len(runs), len(set(runs)), r.titles())
        self.assertNotIn("Weird \"Quoted\" \\ Name/readme.txt", r.titles())

    def test_linked_into_a_scripts_folder(self):
        # As the README sets it up: a link in the config folder's scripts/,
        # which mpv loads without being told; the library is found from the
        # plug-in's real place.
        home = harness.scratch_dir(self)
        scripts = os.path.join(home, ".config", "mpv", "scripts")
        os.makedirs(scripts)
        os.symlink(os.path.abspath(PZ), os.path.join(scripts, "pz.so"))
        cmd = [a for a in self.command("pz://fZx8cVb7NmL6kJh5GfD4sA2")
               if a != "--no-config" and not a.startswith("--script=")]
        r = self.run_command(cmd, env={"HOME": home,
                                       "XDG_CONFIG_HOME": os.path.join(home, ".config")})
        self.assertEqual(r.code, 0, r.out)
        self.assertIn("PZTITLE=Show.S01E02.1080p.WEB.mkv", r.out)

    def test_a_second_copy_steps_aside(self):
        # The package's copy and one of the viewer's own: one opens every
        # address, the other says once that it steps aside.
        library = os.path.join(os.path.dirname(os.path.abspath(PZ)), "..", "..", "src",
                               "libquarnel-lumiva-premiumize-client.so")
        if CONFIG_DIR or not os.path.exists(library):
            self.skipTest("needs the build tree")
        with tempfile.TemporaryDirectory() as d:
            copy = os.path.join(d, "pz.so")
            shutil.copy(PZ, copy)
            r = self.mpv("pz://fZx8cVb7NmL6kJh5GfD4sA2", ["pz-plugin=" + library],
                         extra=["--script=" + copy])
        self.assertEqual(r.code, 0, r.out)
        self.assertEqual(r.titles(), ["Show.S01E02.1080p.WEB.mkv"])
        self.assertEqual(len(re.findall(r"another copy of this plug-in is loaded already",
                                        r.out)), 1, r.out)
        self.assertEqual(len(self.mock.requests_to("item/details")), 1)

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
        r = self.fails(harness.HOSTILE_MAGNET, "not instantly available",
                       ["pz-allow-writes=yes"])
        line = r.pz_lines()[0]
        self.assertIn("Evil", line)
        self.assert_cannot_steer(line)

    def test_unknown_id(self):
        self.fails("pz://fNoSuchItem000000000000", "item not found")

    def test_refused_key(self):
        self.fails("pz://fZx8cVb7NmL6kJh5GfD4sA2",
                   "Premiumize refused the API key from the environment variable "
                   "PREMIUMIZE_API_KEY (it said: Not logged in. Please log in first.)",
                   key="wrongkey0000000x")

    def test_rate_limit(self):
        self.mock.fault("item/details", "status", code=429)
        self.fails("pz://fZx8cVb7NmL6kJh5GfD4sA2",
                   "Premiumize is limiting requests; try again in a minute")

    def test_messages_name_the_address_asked(self):
        r = self.fails("pz://files", "127.0.0.1:1/api/item/listall", api_root=False,
                       opts=["pz-api-root=http://127.0.0.1:1/api/"])
        self.assertNotIn("premiumize.me", r.pz_lines()[0])

    def test_reason_stays_on_screen_in_window_mode(self):
        log = os.path.join(harness.scratch_dir(self), "window.log")
        r = self.mpv("pz://fNoSuchItem000000000000",
                     extra=["--player-operation-mode=pseudo-gui", "--log-file=" + log])
        with open(log, encoding="utf-8", errors="replace") as f:
            logged = f.read()
        self.assertIn("[pz] item/details: Premiumize error not_found: item not found", logged)
        self.assertGreater(r.elapsed, 3.5)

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
        self.fails("pz://files", "no API key: run lvpm login, set PREMIUMIZE_API_KEY or "
                   "set the script option pz-api-key-file", key=None)
        self.assertEqual(self.mock.requests, [])

    def test_key_sources_in_the_usual_order(self):
        # One login for every host: the key lvpm login kept plays at once.
        fid = "pz://fZx8cVb7NmL6kJh5GfD4sA2"
        kept = self.keep_key(KEY)
        self.plays(fid, key=None)
        # The environment goes before the kept key ...
        self.keep_key("keptwrongkey0000")
        self.plays(fid, key=KEY)
        self.fails(fid, "Not logged in", key="envwrongkey00000")
        # ... and pz-api-key-file before both, with "~/" read as mpv reads it.
        home = harness.scratch_dir(self)
        with open(os.path.join(home, "pz.key"), "w") as f:
            f.write(KEY + "\n")
        os.chmod(os.path.join(home, "pz.key"), 0o600)
        self.plays(fid, ["pz-api-key-file=~/pz.key"], key="envwrongkey00000",
                   env={"HOME": home})
        # A key file others may read is used, with a warning, as in lvpm.
        os.chmod(os.path.join(home, "pz.key"), 0o644)
        r = self.mpv(fid, ["pz-api-key-file=~/pz.key"], key=None, env={"HOME": home})
        self.assertEqual(r.code, 0, r.out)
        path = os.path.join(home, "pz.key")
        self.assertEqual(r.pz_lines(), ["[pz] warning: API key file %s can be read by group "
                                        "or others (chmod 600 %s)" % (path, path)])
        # The kept key is checked as lvpm checks it.
        os.chmod(os.path.dirname(kept), 0o770)
        self.fails(fid, "can be written by group or others", key=None)

    def test_no_library_found_says_where_it_looked(self):
        d = harness.scratch_dir(self)
        alone = os.path.join(d, "pz.so")
        shutil.copy(PZ, alone)
        cmd = [a if not a.startswith("--script=") else "--script=" + alone
               for a in self.command("pz://files")]
        r = self.run_command(cmd)
        self.assertEqual(r.code, 2, r.out)
        (line,) = r.pz_lines()
        self.assertIn("no plug-in found: looked for " + d + "/libquarnel-lumiva-premiumize-client.so",
                      line)
        self.assertIn("on the system's loader path", line)
        self.assertIn("pz-plugin=PATH", line)
        self.assertEqual(self.mock.requests, [])

    def test_key_file(self):
        # Read as lvpm reads one: a byte-order mark dropped, only the first
        # line, anything but a regular file refused.
        with tempfile.NamedTemporaryFile("w", suffix=".key", encoding="utf-8-sig") as f:
            f.write(KEY + "\nsecond line\n")
            f.flush()
            r = self.plays("pz://fZx8cVb7NmL6kJh5GfD4sA2", ["pz-api-key-file=" + f.name],
                           key=None)
            self.assertEqual(len(r.titles()), 1)
        asked = len(self.mock.requests)
        with tempfile.TemporaryDirectory() as d:
            self.fails("pz://files", "is a directory", ["pz-api-key-file=" + d], key=None)
        self.fails("pz://files", "is a device, not a regular file",
                   ["pz-api-key-file=/dev/zero"], key=None)
        with tempfile.TemporaryDirectory() as d:
            # A FIFO no one writes to is refused, not waited on past quit.
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo, 0o600)
            r = self.fails("pz://files", "is a FIFO, not a regular file",
                           ["pz-api-key-file=" + fifo], key=None, timeout=20)
            self.assertLess(r.elapsed, 10)
        self.assertEqual(len(self.mock.requests), asked)

    def test_only_http_links_reach_the_player(self):
        self.fails("pz://f" + mockmod.HOSTILE_FILE, "a link that is not a web link (http or https)")
        self.assertNotIn("/etc/hostname", self.mock_paths_opened())

    def test_links_to_private_addresses_are_refused(self):
        # The API root is on 127.0.0.1, so links to that host are the stand-in's
        # own; any other loopback, link-local or private address is refused.
        fid = "Zx8cVb7NmL6kJh5GfD4sA2"
        for link in ["http://127.0.0.2:%d/media/x.mkv" % self.mock.port,
                     "http://169.254.169.254/latest/meta-data/",
                     "http://[::ffff:10.0.0.1]/x.mkv", "http://2130706434/x.mkv",
                     "https://evil.example\\@192.168.1.1/x.mkv"]:
            with self.subTest(link):
                self.mock.account.links[fid] = link
                self.fails("pz://f" + fid, "leads to a loopback, link-local or private address")
        self.assertEqual(self.media_requests(), [])
        # A subtitle link to such an address is left out; its video plays.
        del self.mock.account.links[fid]
        self.mock.account.links["Sm%020d" % mockmod.SEASON_MIXED.index("Show.S01E02.en.srt")] = \
            "http://127.0.0.2:%d/media/Show.S01E02.en.srt" % self.mock.port
        r = self.plays("pz://f" + mockmod.SEASON_FOLDER)
        self.assertNotIn("127.0.0.2", r.out)
        self.assertEqual(self.external_tracks(r.out), 1, r.out)

    def test_redirects_are_followed_and_checked_before_the_player_sees_them(self):
        # A link on the stand-in's own host that redirects elsewhere: the
        # player is handed where it ends, and only after every hop passed.
        fid = "Zx8cVb7NmL6kJh5GfD4sA2"
        self.mock.account.links[fid] = self.mock.link("hop")
        for location, message in [
                ("http://127.0.0.2:%d/media/x.mkv" % self.mock.port,
                 "a redirect to a loopback, link-local or private address"),
                ("http://169.254.169.254/latest/meta-data/",
                 "redirect to a link-local address refused"),
                ("file:///etc/hostname", "redirect to an file: URL refused")]:
            with self.subTest(location):
                self.mock.faults.clear()
                self.mock.fault("links/hop", "redirect", location=location)
                self.fails("pz://f" + fid, message)
        self.mock.faults.clear()
        self.mock.fault("links/hop", "redirect", location=self.mock.base_url + "media/x.mkv")
        self.mock.requests.clear()
        self.plays("pz://f" + fid)
        hops = [q.method for q in self.mock.requests if q.path == "/links/hop"]
        self.assertEqual(hops, ["HEAD"])

    def mock_paths_opened(self):
        return "".join(q.path for q in self.mock.requests)

    def test_bad_addresses_and_options(self):
        for url, opts, message in [
                ("pz://f", (), "not an address this plug-in serves"),
                ("pz://fab/../../etc", (), "not an address this plug-in serves"),
                ("pz://add/file:///etc/passwd", (), "not an address this plug-in serves"),
                ("pz://files", ["pz-api-key=" + KEY], "never an option"),
                ("pz://files", ["pz-timeout=soon"], "pz-timeout"),
                ("pz://files", ["pz-colour=blue"], "the options are pz-api-key-file, pz-plugin"),
                ("pz://files", ["pz-episode=5"], "pz-episode needs pz-season"),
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

    def test_a_503_or_a_dropped_connection_is_retried(self):
        for kind, kw in (("status", {"code": 503, "retry_after": 0}), ("drop", {})):
            with self.subTest(kind=kind):
                self.mock.faults.clear()
                self.mock.requests.clear()
                self.mock.fault("item/details", kind, times=1, **kw)
                r = self.plays("pz://fZx8cVb7NmL6kJh5GfD4sA2")
                self.assertEqual(r.titles(), ["Show.S01E02.1080p.WEB.mkv"])
                self.assertEqual(len(self.mock.requests_to("item/details")), 2)

    def test_an_unreachable_service_says_so_with_its_address(self):
        self.fails("pz://fZx8cVb7NmL6kJh5GfD4sA2", "cannot reach 127.0.0.1 (nothing answers "
                   "there, or the network is down)", api_root=False,
                   opts=["pz-api-root=" + mockmod.unused_api_root()])

    def test_key_never_shows_in_verbose_output(self):
        # Three times: the first two are retried.
        self.mock.fault("*", "status", code=503, times=3, retry_after=0)
        r = self.mpv("pz://f" + mockmod.SEASON_FOLDER, extra=["-v", "--end=0.05"])
        # Without a video output the message is not put on screen as well:
        # the screen would be the terminal's status line, a second time.
        self.assertIn("[cplayer] [pz] item/details answered HTTP 503", r.out)
        self.assertNotIn("[statusline] [pz]", r.out)
        r = self.mpv("pz://fZx8cVb7NmL6kJh5GfD4sA2", extra=["-v"])
        self.assertEqual(r.code, 0, r.out)

    def test_quit_during_a_slow_request(self):
        self.mock.fault("*", "slow", delay=30)
        proc = self.spawn_player("pz://fZx8cVb7NmL6kJh5GfD4sA2")
        self.assertTrue(self.wait_for(self.mock.api_requests), "the request never came")
        proc.send_signal(signal.SIGTERM)
        r = self.collect(proc, timeout=10)
        self.assertLess(r.elapsed, 1.0, r.out)


class Playlists(MpvCase):
    """Which playlists' entries the plug-in opens, and how deep."""

    FILE = "pz://fZx8cVb7NmL6kJh5GfD4sA2"

    def test_entries_of_a_playlist_from_the_web_are_refused(self):
        # With writes allowed, as a viewer's configuration might: a web
        # playlist still cannot add a transfer or browse the account.
        self.mock.pages["list.m3u"] = ("audio/x-mpegurl", (
            "#EXTM3U\n%s\npz://add/%s\npz://files\n" % (self.FILE, mockmod.MAGNET_MOVIE)).encode())
        r = self.mpv(self.mock.link("list.m3u"), ["pz-allow-writes=yes"])
        lines = r.pz_lines()
        self.assertEqual(len(lines), 3, r.out)
        for line in lines:
            self.assertIn("comes from a playlist the plug-in did not make", line)
        self.assertEqual(self.mock.api_requests(), [])

    def test_a_web_playlist_cannot_outlast_what_the_plug_in_remembers(self):
        # More one-entry playlists than the plug-in keeps the origin of (in
        # memory, no request each), then an address that adds a transfer:
        # its origin was forgotten, and it stays foreign.
        inner = "hex://" + "#EXTM3U\nnull://x\n".encode().hex()
        self.mock.pages["many.m3u"] = ("audio/x-mpegurl", (
            "#EXTM3U\n" + (inner + "\n") * 4100 + "pz://add/%s\n" % mockmod.MAGNET_MOVIE
        ).encode())
        cmd = self.command(self.mock.link("many.m3u"), ["pz-allow-writes=yes"],
                           extra=["--msg-level=all=error,cplayer=info"])
        # mpv 0.35 itself now and then grows by gigabytes on a few thousand
        # nested playlists, with or without the plug-in; bounded, such a run
        # ends at once, and it is run again (at most twice) rather than
        # taking the machine's memory. A sanitizer runtime reserves more
        # address space than any bound.
        if not PRELOAD:
            cmd = ["prlimit", "--as=%d" % (3 << 30), "--"] + cmd
        refused = ("[pz] not opened: pz://add/%s comes from a playlist the plug-in "
                   "did not make" % mockmod.MAGNET_MOVIE)
        for _ in range(3):
            r = self.run_command(cmd, timeout=170)
            if refused in r.out:
                break
        self.assertEqual(self.mock.api_requests(), [])
        self.assertIn(refused, "exit %s: %s" % (r.code, r.out[-3000:]))

    def test_the_viewers_own_addresses_and_playlist_files_are_opened(self):
        with tempfile.TemporaryDirectory() as d:
            m3u = os.path.join(d, "mine.m3u")
            with open(m3u, "w") as f:
                f.write("#EXTM3U\n%s\n" % self.FILE)
            r = self.plays(m3u)
        self.assertEqual(r.titles(), ["Show.S01E02.1080p.WEB.mkv"])
        # Entries of the plug-in's own playlists, subfolders included.
        r = self.plays("pz://f" + mockmod.SEASON_FOLDER)
        self.assertIn(mockmod.EXTRA_NAME.replace("\n", " ").replace("\r", " "), r.titles())

    def test_a_folder_inside_itself_is_not_opened_again(self):
        loop = "L00pF0ldEr0000000000001"
        self.mock.account.folders[loop] = ("Loop", loop)
        self.mock.account.files["L00pF1le00000000000001"] = ("clip.mkv", loop, 1, "video/x-matroska")
        r = self.mpv("pz://f" + loop)
        self.assertEqual(r.titles(), ["clip.mkv"])
        (line,) = r.pz_lines()
        self.assertIn("pz://f%s is already open above this entry" % loop, line)
        self.assertEqual(len(self.mock.requests_to("folder/list")), 2)

    def test_nesting_stops_at_a_depth_limit(self):
        ids = ["D33pF0ldEr%012d" % i for i in range(40)]
        for i, fid in enumerate(ids):
            self.mock.account.folders[fid] = ("Level %d" % i, ids[i - 1] if i else mockmod.ROOT_ID)
        r = self.mpv("pz://f" + ids[0])
        (line,) = r.pz_lines()
        self.assertIn("pz://f%s lies 17 folders deep; folders are opened at most 16 deep"
                      % ids[16], line)
        self.assertEqual(len(self.mock.requests_to("folder/list")), 17)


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
