"""End-to-end tests: the lvpm host, through libcurl, against the mock service.

Paths come from the environment: LVPM_BIN (the lvpm executable) and
LVPM_PLUGIN (the plug-in it loads). Every test starts its own mock on a random
loopback port and stops it again (player_harness).
"""

import fcntl
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import player_harness as harness  # noqa: E402
from player_harness import mockmod, start_stand_in, scratch_dir  # noqa: E402

LVPM = os.environ.get("LVPM_BIN", "lvpm")
PLUGIN = os.environ.get("LVPM_PLUGIN", "")
KEY = mockmod.API_KEY

# Exit statuses lvpm documents.
EXIT = {"ok": 0, "usage": 2, "setup": 3, "auth": 11, "notfound": 12, "rate": 13,
        "network": 14, "protocol": 15, "refused": 17, "config": 18}


class Result:
    def __init__(self, proc, secrets):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.raw = proc.stdout + proc.stderr
        self.secrets = secrets


class LvpmCase(unittest.TestCase):
    def setUp(self):
        self.mock = start_stand_in(self)

    def config_home(self):
        """A configuration folder of this test's own, where login keeps the key."""
        if not hasattr(self, "_config"):
            self._config = scratch_dir(self)
        return self._config

    def command(self, args, key=KEY, api_root=True, env=None):
        cmd = [LVPM]
        if PLUGIN:
            cmd += ["--plugin", PLUGIN]
        if api_root:
            cmd += ["--api-root", self.mock.api_root]
        cmd += list(args)
        e = {k: v for k, v in os.environ.items() if k != "PREMIUMIZE_API_KEY"}
        e["XDG_CONFIG_HOME"] = self.config_home()
        if key is not None:
            e["PREMIUMIZE_API_KEY"] = key
        e.update(env or {})
        return cmd, e

    def lvpm(self, *args, key=KEY, api_root=True, env=None, timeout=30, input=None):
        cmd, e = self.command(args, key, api_root, env)
        proc = subprocess.run(cmd, env=e, capture_output=True, timeout=timeout,
                              input=input)
        r = Result(proc, [s for s in (key, KEY) if s])
        # Whatever happens, the key never shows.
        for s in r.secrets:
            self.assertNotRegex(r.out + r.err, harness.key_pattern(s), "the API key leaked")
        for report in harness.SANITIZER_REPORTS:
            self.assertNotIn(report, r.err)
        return r

    def ok(self, *args, **kw):
        r = self.lvpm(*args, **kw)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.err, "")
        return r

    def fails(self, status, *args, contains=None, **kw):
        """The command fails with status and one line on stderr."""
        r = self.lvpm(*args, **kw)
        self.assertEqual(r.code, EXIT[status], "stdout=%r stderr=%r" % (r.out, r.err))
        self.assertTrue(r.err.startswith("lvpm: "), r.err)
        self.assertEqual(r.err.count("\n"), 1, r.err)
        if contains:
            self.assertIn(contains, r.err)
        return r

    def table(self, out):
        """Rows of an ls table as [kind, size, name, id], header dropped."""
        lines = out.rstrip("\n").split("\n")
        self.assertEqual(re.split(r" {2,}", lines[0].strip()), ["KIND", "SIZE", "NAME", "ID"])
        return [re.split(r" {2,}", line.strip()) for line in lines[1:]]

    def assert_terminal_safe(self, raw):
        """Valid UTF-8 without controls (but line feeds) or bidi controls."""
        text = raw.decode("utf-8")  # raises on invalid UTF-8
        self.assertEqual(harness.control_chars(text), [], text)


class Commands(LvpmCase):
    def test_validate(self):
        r = self.ok("validate")
        self.assertIn("API key accepted", r.out)
        (req,) = self.mock.requests_to("account/info")
        self.assertEqual((req.method, req.query["apikey"]), ("GET", KEY))
        self.assertRegex(req.headers["user-agent"], r"^lvpm/\d+\.\d+\.\d+ libcurl/")

    def test_validate_json_and_key_file(self):
        with tempfile.NamedTemporaryFile("w", suffix=".key") as f:
            f.write("  %s  \nsecond line ignored\n" % KEY)
            f.flush()
            r = self.ok("--api-key-file", f.name, "validate", "--json", key=None)
        self.assertRegex(r.out, r'^\{"RuntimeType":"Premiumize","ID":"[0-9a-f-]{36}"\}\n$')

    def test_ls_root_needs_no_request(self):
        r = self.ok("ls")
        self.assertEqual(self.table(r.out), [["dir", "-", "transfers", "transfers"],
                                             ["dir", "-", "files", "files"]])
        self.assertEqual(self.mock.api_requests(), [])

    def test_ls_transfers(self):
        r = self.ok("ls", "transfers")
        (req,) = self.mock.requests_to("transfer/list")
        self.assertEqual(req.method, "POST")
        # Only transfers with a folder are listed; names arrive intact.
        self.assertIn("Amélie (2001) 1080p", r.out)
        self.assertIn('Weird "Quoted" \\ Name', r.out)
        self.assertNotIn("Big Buck Bunny", r.out)
        self.assertEqual([row[3] for row in self.table(r.out)],
                         ["tJkFdHblMameU2FT2HbmOmw", "tPm4Rt6Yu8Io0Ka2Sd4Fg6h",
                          "tWq1Er2Ty3Ui4Op5As6Df7g"])

    def test_ls_unfinished_shows_how_far_each_is(self):
        r = self.ok("ls", "unfinished")
        rows = [re.split(r" {2,}", line.strip()) for line in r.out.rstrip("\n").split("\n")]
        self.assertEqual(rows, [["STATUS", "DONE", "LEFT", "NAME", "TRANSFER"],
                                ["running", "37 %", "3 min", "Big Buck Bunny",
                                 "0BM3a7i39yiWHrpQ1MQzxw"],
                                ["waiting", "0 %", "-", "-", "Nm9Bv8Cx7Za6Sd5Fg4Hj3k"]])
        (req,) = self.mock.requests_to("transfer/list")
        self.assertEqual(req.method, "POST")
        # Not in the root, which stays as it was.
        self.assertNotIn("unfinished", self.ok("ls").out)

    def test_ls_files_table_and_json(self):
        r = self.ok("ls", "files")
        self.assertIn("千と千尋の神隠し (2001).mkv", r.out)
        self.assertIn("Show.S01.1080p.WEB/Extras/Behind the Scenes/Making of – Épisode 1.mkv",
                      r.out)
        for size in ("512 B", "96.0 KiB", "298.0 MiB", "9.0 GiB"):
            self.assertIn(size, r.out)
        j = self.ok("ls", "files", "--json")
        entries = json.loads(j.out)
        spirited = [e for e in entries if e["id"] == "fSp1r1tedAwayGh1bl12001"]
        self.assertEqual(spirited[0]["size"], 4187593113)
        self.assertFalse(spirited[0]["folder"])

    def test_listing_larger_than_the_output_buffer(self):
        # Well over the 64 KiB lvpm hands the plug-in: read back from the
        # result slot.
        for i in range(1500):
            self.mock.account.files["Bulk%018d" % i] = (
                "Episode %04d – ünïcode.mkv" % i, mockmod.ROOT_ID, 1000 + i, "video/x-matroska")
        r = self.ok("ls", "files", "--json")
        self.assertGreater(len(r.out), 128 * 1024)
        entries = json.loads(r.out)
        self.assertEqual(len(entries), 1500 + 8)
        self.assertEqual(entries[-1]["id"], "fBulk%018d" % 1499)

    def test_large_table_stars_the_key_in_every_block(self):
        # A table of several MiB goes out a block at a time; names that hold
        # the key, raw and percent-encoded, are starred in every block.
        encoded = urllib.parse.quote(KEY, safe="")
        for i in range(20000):
            self.mock.account.files["Bulk%018d" % i] = (
                "%05d %s %s %s.mkv" % (i, KEY, "y" * (i % 97), encoded), mockmod.ROOT_ID,
                i * 4096, "video/x-matroska")
        r = self.ok("ls", "files")  # ok() checks that no form of the key is shown
        rows = [row for row in self.table(r.out) if row[2][:5].isdigit()]
        self.assertEqual(len(rows), 20000)
        self.assertGreater(len(r.out), 2 << 20)
        self.assertEqual(rows[19999][2], "19999 %s %s %s.mkv" % (
            "*" * len(KEY), "y" * (19999 % 97), "*" * len(encoded)))

    def test_answer_bound_is_an_option(self):
        # Over 2 MiB of item/listall: refused under a bound of 1 MiB, with
        # the option that moves it named; read whole under the default.
        for i in range(6000):
            self.mock.account.files["Bulk%018d" % i] = (
                "Episode %04d – ünïcode %s.mkv" % (i, "x" * 100), mockmod.ROOT_ID, i,
                "video/x-matroska")
        r = self.fails("network", "--max-answer", "1", "ls", "files",
                       contains="answer larger than 1 MiB")
        self.assertIn("--max-answer", r.err)
        self.assertEqual(len(json.loads(self.ok("ls", "files", "--json").out)), 6000 + 8)
        self.assertEqual(len(json.loads(self.ok("--max-answer=8", "ls", "files", "--json").out)),
                         6000 + 8)
        # An answer that gives no length grows as it comes, under the same bound.
        self.mock.fault("item/listall", "unsized")
        self.assertEqual(len(json.loads(self.ok("ls", "files", "--json").out)), 6000 + 8)
        self.fails("network", "--max-answer", "1", "ls", "files",
                   contains="answer larger than 1 MiB (the bound is set with --max-answer)")

    def test_ls_nested_folders(self):
        r = self.ok("ls", "tJkFdHblMameU2FT2HbmOmw")
        rows = self.table(r.out)
        self.assertIn(["dir", "-", "Extras", "fQw3rTy9UiOp0AsDfGhJkLz"], rows)
        self.assertIn(["file", "1.4 GiB", "Show.S01E01.1080p.WEB.mkv", "fZx8cVb7NmL6kJh5GfD4sA1"],
                      rows)
        r = self.ok("ls", "fQw3rTy9UiOp0AsDfGhJkLz")
        self.assertIn("Behind the Scenes", r.out)
        queries = [urllib.parse.parse_qs(q.raw_query) for q in self.mock.requests_to("folder/list")]
        # The kind letter is dropped; breadcrumbs are asked for.
        self.assertEqual([(q["id"], q["includebreadcrumbs"]) for q in queries],
                         [(["JkFdHblMameU2FT2HbmOmw"], ["true"]),
                          (["Qw3rTy9UiOp0AsDfGhJkLz"], ["true"])])

    def test_names_reach_the_terminal_harmless(self):
        names = [("Csi\u009b2JRed.mkv", "Csi?2JRed.mkv"),
                 ("Nel\u0085Line.mkv", "Nel?Line.mkv"),
                 ("Esc\x1b[2JDel\x7f.mkv", "Esc?[2JDel?.mkv"),
                 ("evil\u202ekcod.exe", "evil?kcod.exe"),
                 ("lre\u202alro\u202dpdf\u202c.mkv", "lre?lro?pdf?.mkv"),
                 ("iso\u2066late\u2067fsi\u2068pdi\u2069.mkv", "iso?late?fsi?pdi?.mkv"),
                 ("lrm\u200erlm\u200falm\u061c.mkv", "lrm?rlm?alm?.mkv"),
                 ("line\u2028para\u2029.mkv", "line?para?.mkv"),
                 ("zw\u200bsp\u200cnj\u200dj\u2060wj\ufeffbom.mkv", "zw?sp?nj?j?wj?bom.mkv"),
                 ("tag\U000e0041\U000e007f.mkv", "tag??.mkv"),
                 # Kept: ordinary non-ASCII text.
                 ("nb\u00a0sp \u00e9\u4e2d\U0001f600.mkv",
                  "nb\u00a0sp \u00e9\u4e2d\U0001f600.mkv")]
        self.mock.account.files.clear()
        for i, (name, _) in enumerate(names):
            self.mock.account.files["Ctl%019d" % i] = (name, mockmod.ROOT_ID, 100, "video/x-matroska")
        r = self.ok("ls", "files")
        self.assert_terminal_safe(r.raw)
        self.assertEqual([row[2] for row in self.table(r.out)], [shown for _, shown in names])

    def test_json_escapes_what_steers_a_terminal_only(self):
        name = "Csi\u009b2J\u202eevil\u200e\x7f\u2028\U000e0041 caf\u00e9.mkv"
        self.mock.account.files.clear()
        self.mock.account.files["Ctl0000000000000000001"] = (name, mockmod.ROOT_ID, 100,
                                                           "video/x-matroska")
        # Into a pipe: the answer as the plug-in gave it.
        piped = self.ok("ls", "files", "--json")
        self.assertIn(name.replace("\x7f", "\\u007f").encode(), piped.raw)
        # Onto a terminal: the same JSON value, written with escapes.
        t = Terminal(self, ["ls", "files", "--json"], stdout=True)
        self.assertEqual(t.code, 0, t.shown)
        self.assert_terminal_safe(t.shown.replace("\r\n", "\n").encode())
        self.assertIn("Csi\\u009b2J\\u202eevil\\u200e\\u007f\\u2028\\udb40\\udc41 caf\u00e9",
                      t.shown)
        self.assertEqual(json.loads(t.shown), json.loads(piped.out))

    def test_key_starred_in_names_in_any_case_and_across_controls(self):
        names = [KEY.upper() + ".mkv", KEY[:5] + "\n" + KEY[5:] + ".mkv",
                 KEY[:3] + "\x1b[0m" + KEY[3:] + ".mkv", KEY[:4] + "\u200b" + KEY[4:] + ".mkv"]
        self.mock.account.files.clear()
        for i, name in enumerate(names):
            self.mock.account.files["Key%019d" % i] = (name, mockmod.ROOT_ID, 100,
                                                       "video/x-matroska")
        r = self.ok("ls", "files")
        self.assertEqual([row[2] for row in self.table(r.out)],
                         ["*" * len(KEY) + ".mkv"] * len(names))

    def test_stream_keeps_link_exact(self):
        r = self.ok("stream", "fYh6Tg5Rf4Ed3Ws2Qa1Zx0c")
        (req,) = self.mock.requests_to("item/details")
        self.assertEqual(req.query["id"], "Yh6Tg5Rf4Ed3Ws2Qa1Zx0c")
        self.assertIn("url   https://cdn.example/dl/Bloopers%20%28Director%27s%20Cut%29.mkv\n",
                      r.out)
        self.assertIn("name  Bloopers (Director's Cut).mkv\n", r.out)
        self.assertIn("size  298.0 MiB\n", r.out)

    def test_stream_json_non_ascii(self):
        r = self.ok("stream", "fSp1r1tedAwayGh1bl12001", "--json")
        self.assertEqual(json.loads(r.out)["name"], "千と千尋の神隠し (2001).mkv")

    def test_key_with_json_and_url_metacharacters(self):
        key = 'k"ey\\with/+=&é'
        mock = start_stand_in(self, api_key=key)
        r = self.ok("--api-root", mock.api_root, "validate", key=key, api_root=False)
        self.assertIn("API key accepted", r.out)
        self.assertEqual(mock.requests_to("account/info")[0].query["apikey"], key)

    def test_encoded_key_starred_in_any_case(self):
        key = "ab7q+v9x/b1n8c3z"
        mock = start_stand_in(self, api_key=key)
        encoded = urllib.parse.quote(key, safe="")  # ab7q%2Bv9x%2Fb1n8c3z
        stars = "*" * len(encoded)
        # A '%' just before the key makes "%ab" look like an escape.
        names = [("apikey=%s.mkv" % form, "apikey=%s.mkv" % stars) for form in
                 (encoded, encoded.lower(), "ab7q%2bv9x%2Fb1n8c3z")]
        names.append(("100%" + encoded.lower(), "100%" + stars))
        mock.account.files.clear()
        for i, (name, _) in enumerate(names):
            mock.account.files["Key%019d" % i] = (name, mockmod.ROOT_ID, 1, "video/x-matroska")
        r = self.ok("--api-root", mock.api_root, "ls", "files", key=key, api_root=False)
        self.assertEqual([row[2] for row in self.table(r.out)], [shown for _, shown in names])
        r = self.ok("--api-root", mock.api_root, "ls", "files", "--json", key=key,
                    api_root=False)
        self.assertEqual([e["name"] for e in json.loads(r.out)], [shown for _, shown in names])

    def test_one_connection_per_run(self):
        self.ok("download", mockmod.MAGNET_MOVIE, "--yes")
        ports = {r.client_port for r in self.mock.api_requests()}
        self.assertEqual(len(self.mock.api_requests()), 2)
        self.assertEqual(len(ports), 1, "the connection was not reused")

    def test_help(self):
        r = self.ok("--help", api_root=False, key=None)
        self.assertIn("Exit status", r.out)
        for cmd in ("validate", "ls", "stream", "download", "tour"):
            r = self.ok(cmd, "--help", api_root=False, key=None)
            self.assertIn("usage: lvpm " + cmd, r.out)
        self.assertIn("usage: lvpm download", self.ok("help", "download", key=None).out)


class Download(LvpmCase):
    def create(self):
        (req,) = self.mock.requests_to("transfer/create", "POST")
        return req

    def test_refused_without_yes(self):
        self.fails("refused", "download", mockmod.MAGNET_MOVIE, contains="--yes")
        self.assertEqual(self.mock.requests, [])

    def test_magnet_picks_largest(self):
        r = self.ok("download", mockmod.MAGNET_MOVIE, "--yes")
        req = self.create()
        self.assertEqual(req.headers["content-type"], "application/x-www-form-urlencoded")
        self.assertEqual(req.form, {"src": mockmod.MAGNET_MOVIE})
        (dl,) = self.mock.requests_to("transfer/directdl")
        self.assertEqual(dl.form, {"src": mockmod.MAGNET_MOVIE})
        self.assertIn("instant   Sintel.2010.1080p.mkv (1.1 GiB)", r.out)
        self.assertIn("url       https://cdn.example/dl/Sintel.2010.1080p.mkv", r.out)
        self.assertIn("transfer  Mk00000000000000000001  Sintel", r.out)

    def test_link_answering_with_magnet(self):
        for link in ("magnet-answer", "redirect-magnet"):
            with self.subTest(link=link):
                self.mock.account.transfers.clear()
                self.mock.requests.clear()
                r = self.ok("download", self.mock.link(link), "--yes")
                # Only the first line of the answer is the magnet.
                self.assertEqual(self.create().form, {"src": mockmod.MAGNET_ANSWERED})
                (dl,) = self.mock.requests_to("transfer/directdl")
                self.assertEqual(dl.form, {"src": self.mock.link(link)})
                self.assertIn("Big Buck Bunny (2008).mp4", r.out)

    def test_torrent_file_is_uploaded(self):
        link = self.mock.link("show.torrent")
        r = self.ok("download", link, "--yes", "--json")
        self.assertEqual(len(self.mock.requests_to("links/show.torrent")), 2)
        req = self.create()
        self.assertEqual(req.headers["content-type"], "multipart/form-data; boundary=lvpmtorrent")
        self.assertIn("file", req.files)
        self.assertEqual(req.files["file"][1], self.mock.torrent_pack)
        self.assertIn('"InstantName":"Show.S03E04.1080p.WEB.mkv"', r.out)

    def test_torrent_cut_at_nul_is_sent_as_link(self):
        link = self.mock.link("nul.torrent")
        r = self.ok("download", link, "--yes")
        req = self.create()
        self.assertEqual(req.form, {"src": link})
        self.assertEqual(req.files, {})
        self.assertIn("not instantly available", r.out)

    def test_season_pack_episode(self):
        r = self.ok("download", mockmod.MAGNET_PACK, "--full-season", "--season", "2",
                    "--episode", "5", "--yes", "--json")
        # S02E05 is not the largest file of the pack.
        self.assertIn('"InstantName":"Show.S02E05.1080p.WEB.mkv","InstantSize":1503238553', r.out)
        r = self.ok("download", mockmod.MAGNET_PACK + "&tr=x", "--full-season", "--season",
                    "2", "--episode", "9", "--yes")
        self.assertIn("not instantly available", r.out)

    def test_instant_pick_passes_over_a_link_no_host_takes(self):
        # The first S02E05 links to a host a player would read as 127.0.0.2.
        magnet = mockmod.MAGNET_PACK.replace("5a8b", "5a8c")
        good = mockmod.cdn("Show.S02E05.1080p.WEB.mkv")
        self.mock.account.cached[magnet] = [
            {"path": "Show.S02.1080p.WEB/Show.S02E05.1080p.WEB.mkv", "size": 1,
             "link": "http://\uff11\uff12\uff17.0.0.2/dl/Show.S02E05.1080p.WEB.mkv",
             "stream_link": None, "transcode_status": "not_applicable"},
            {"path": "Show.S02.1080p.WEB/Show.S02E05.1080p.WEB.mkv", "size": 2, "link": good,
             "stream_link": None, "transcode_status": "not_applicable"}]
        r = self.ok("download", magnet, "--full-season", "--season", "2", "--episode", "5",
                    "--yes", "--json")
        self.assertIn('"InstantURL":"%s"' % good, r.out)

    def test_pack_says_which_episodes_it_holds(self):
        r = self.ok("download", mockmod.MAGNET_PACK, "--season", "2", "--episode", "9", "--yes")
        self.assertIn("status    not instantly available: this pack has no S02E09 "
                      "(it holds S02E01 to S02E08)", r.out)

    def test_pack_is_the_transfer_just_added_not_a_namesake(self):
        self.mock.account.add_namesake("Show.S02.1080p.WEB", mockmod.pack(
            "Show.S02.1080p.WEB", mockmod.SEASON2[:2]))
        r = self.ok("download", mockmod.MAGNET_PACK, "--season", "2", "--episode", "9", "--yes")
        self.assertIn("this pack has no S02E09 (it holds S02E01 to S02E08)", r.out)

    def test_wait_until_the_content_is_fetched(self):
        self.mock.fetched_after(mockmod.MAGNET_UNCACHED, 3, mockmod.pack(
            "Night.of.the.Living.Dead.1968", mockmod.UNCACHED_FILES))
        env = {"LVPM_TEST_RECHECK_MS": "100"}
        r = self.ok("download", mockmod.MAGNET_UNCACHED, "--wait=5", "--yes", env=env)
        self.assertIn("instant   Night.of.the.Living.Dead.1968.mkv (700.0 MiB)", r.out)
        self.assertIn("transfer  Mk00000000000000000001  Night.of.the.Living.Dead.1968", r.out)
        self.assertEqual(len(self.mock.requests_to("transfer/directdl")), 3)
        self.assertEqual(len(self.mock.account.created), 1)
        # The minutes bound the wait.
        r = self.ok("download", mockmod.MAGNET_UNCACHED.replace("0f1e", "0f1f"), "--wait=0",
                    "--yes", env=env)
        self.assertIn("still being fetched after 0 min", r.out)

    def test_a_pack_fetched_without_the_episode_ends_the_wait(self):
        self.mock.fetched_after(mockmod.MAGNET_UNCACHED_PACK, 2, mockmod.pack(
            "Show.S04.1080p.WEB", mockmod.SEASON4))
        r = self.ok("download", mockmod.MAGNET_UNCACHED_PACK, "--season", "4", "--episode", "7",
                    "--wait=5", "--yes", env={"LVPM_TEST_RECHECK_MS": "100"})
        self.assertIn("status    not instantly available: this pack has no S04E07 "
                      "(it holds S04E01 to S04E03)", r.out)

    def test_keep_instant_only_deletes_uncached(self):
        r = self.ok("download", mockmod.MAGNET_UNCACHED, "--keep-instant-only", "--yes")
        tid = self.mock.account.created[0]
        (req,) = self.mock.requests_to("transfer/delete", "POST")
        self.assertEqual(req.form, {"id": tid})
        self.assertNotIn(tid, [t["id"] for t in self.mock.account.transfers])
        self.assertIn("removed again", r.out)

    def test_keep_instant_only_keeps_instant(self):
        self.ok("download", mockmod.MAGNET_MOVIE, "--keep-instant-only", "--yes")
        self.assertEqual(self.mock.requests_to("transfer/delete"), [])

    def test_unusable_links(self):
        self.fails("protocol", "download", self.mock.link("page.html"), "--yes",
                   contains="Link is not a magnet, a redirect-to-magnet or a torrent file")
        self.assertEqual(self.mock.requests_to("transfer/create"), [])
        self.fails("config", "download", "magnet:?xt=" + "a" * 4000, "--yes",
                   contains="Link longer than 3 KiB")


class Errors(LvpmCase):
    def test_missing_or_unreadable_key(self):
        self.fails("setup", "validate", key=None, contains="PREMIUMIZE_API_KEY")
        self.fails("setup", "--api-key-file", "/nonexistent/key", "validate", key=None,
                   contains="/nonexistent/key")
        self.assertEqual(self.mock.requests, [])

    def test_wrong_key(self):
        self.fails("auth", "validate", key="wrongkey12345678",
                   contains="Premiumize refused the API key from the environment variable "
                            "PREMIUMIZE_API_KEY (it said: Not logged in. Please log in first.)")

    def test_rate_limit_says_to_wait(self):
        self.mock.fault("transfer/list", "status", code=429, retry_after=0)
        self.fails("rate", "ls", "transfers",
                   contains="Premiumize is limiting requests; try again in a minute")

    def test_stream_of_a_folder_says_how_to_list_it(self):
        # A cloud folder, and a transfer's folder as ls transfers shows it.
        for fid in ("fQw3rTy9UiOp0AsDfGhJkLz", "tJkFdHblMameU2FT2HbmOmw"):
            self.fails("usage", "stream", fid,
                       contains="%s is a folder, not a file: list it with lvpm ls %s"
                                % (fid, fid))

    def test_episode_needs_its_season(self):
        self.fails("usage", "download", mockmod.MAGNET_PACK, "--episode", "5", "--yes",
                   contains="--episode needs --season")
        self.fails("usage", "download", mockmod.MAGNET_PACK, "--wait", "--keep-instant-only",
                   "--yes", contains="--wait waits for the transfer")
        self.assertEqual(self.mock.requests, [])

    def test_http_status_classes(self):
        cases = [(401, "auth"), (404, "notfound"), (500, "network")]
        for code, status in cases:
            with self.subTest(code=code):
                self.mock.faults.clear()
                self.mock.requests.clear()
                self.mock.fault("account/info", "status", code=code)
                self.fails(status, "validate", contains="account/info answered HTTP %d" % code)
                self.assertEqual(len(self.mock.requests_to("account/info")), 1)

    def test_get_retried_on_429_and_503(self):
        for code in (429, 503):
            with self.subTest(code=code):
                self.mock.faults.clear()
                self.mock.requests.clear()
                self.mock.fault("item/listall", "status", times=2, code=code, retry_after=0)
                self.ok("ls", "files")
                self.assertEqual(len(self.mock.requests_to("item/listall")), 3)

    def test_dropped_connection_retried_for_a_get_only(self):
        self.mock.fault("item/listall", "drop", times=1)
        self.ok("ls", "files")
        self.assertEqual(len(self.mock.requests_to("item/listall")), 2)
        # A POST may have changed the account before the connection broke.
        self.mock.fault("transfer/list", "drop", times=1)
        self.fails("network", "ls", "transfers",
                   contains="the connection to 127.0.0.1 was dropped")
        self.assertEqual(len(self.mock.requests_to("transfer/list")), 1)

    def test_rate_limit_gives_up(self):
        self.mock.fault("account/info", "status", code=429, retry_after=0)
        self.fails("rate", "validate", contains="HTTP 429")
        self.assertEqual(len(self.mock.requests_to("account/info")), 3)

    def test_retry_after_beyond_cap_is_not_waited_for(self):
        self.mock.fault("account/info", "status", code=429, retry_after=3600)
        start = time.monotonic()
        self.fails("rate", "validate")
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(len(self.mock.requests_to("account/info")), 1)

    def test_post_never_retried(self):
        self.mock.fault("transfer/list", "status", code=429, retry_after=0)
        self.fails("rate", "ls", "transfers")
        self.assertEqual(len(self.mock.requests_to("transfer/list")), 1)
        self.mock.fault("transfer/create", "status", code=503, retry_after=0)
        self.fails("network", "download", mockmod.MAGNET_MOVIE, "--yes",
                   contains="transfer/create answered HTTP 503")
        self.assertEqual(len(self.mock.requests_to("transfer/create")), 1)

    def test_malformed_json(self):
        self.mock.fault("transfer/list", "malformed")
        self.fails("protocol", "ls", "transfers", contains="transfer/list:")

    def test_not_found_paths(self):
        self.fails("notfound", "ls", "nowhere", contains="no such folder: nowhere")
        self.fails("notfound", "stream", "", contains="entry has no locator/link/path/id")

    def test_slow_answer_times_out(self):
        self.mock.fault("account/info", "slow", delay=10)
        start = time.monotonic()
        self.fails("network", "--timeout", "0.5", "validate", contains="imed out")
        self.assertLess(time.monotonic() - start, 5)

    def test_timeout_bounds_retries_and_their_pauses(self):
        self.mock.fault("account/info", "status", code=503, retry_after=10)
        start = time.monotonic()
        self.fails("network", "--timeout", "1", "validate", contains="HTTP 503")
        self.assertLess(time.monotonic() - start, 4)
        # Pauses that fit are still taken.
        self.mock.faults.clear()
        self.mock.requests.clear()
        self.mock.fault("account/info", "status", times=1, code=503, retry_after=1)
        self.ok("--timeout", "5", "validate")
        self.assertEqual(len(self.mock.requests_to("account/info")), 2)

    def test_unreachable_service(self):
        # In plain words first, with the address.
        self.fails("network", "--api-root", mockmod.unused_api_root(), "validate",
                   api_root=False, contains="cannot reach 127.0.0.1 (nothing answers there, "
                                            "or the network is down)")

    def test_bad_command_lines(self):
        cases = [
            (["frobnicate"], "unknown command frobnicate"),
            (["--frob", "validate"], "unknown option --frob"),
            (["--api-key=" + KEY, "validate"], "unknown option --api-key"),
            (["ls", "a", "b"], "too many arguments"),
            (["stream"], "needs an entry ID"),
            (["ls", "--season", "2"], "--season is an option of download"),
            (["--timeout", "soon", "validate"], "--timeout"),
            (["--max-answer", "0", "validate"], "--max-answer needs a whole number of MiB"),
            (["--max-answer", "65537", "validate"], "--max-answer"),
            (["--max-answer", "2G", "validate"], "--max-answer"),
            (["download", "x", "--episode", "five", "--yes"], "--episode needs a whole number"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.fails("usage", *args, contains=message)
        self.assertEqual(self.mock.requests, [])

    def test_api_root_checked(self):
        for root, message in [("http://example.com/api/", "loopback"),
                              ("ftp://127.0.0.1/api/", "http and https"),
                              ("https://u:p@127.0.0.1/api/", "password")]:
            with self.subTest(root=root):
                self.fails("usage", "--api-root", root, "validate", api_root=False,
                           contains=message)

    def test_bad_plugin(self):
        self.fails("setup", "--plugin", "/nonexistent/plugin.so", "validate",
                   contains="cannot load plug-in")
        # A shared object that loads but is no plug-in.
        self.fails("setup", "--plugin", "libm.so.6", "validate",
                   contains="does not export trov_get")


class KeyFiles(LvpmCase):
    def key_file(self, content, mode=0o600):
        d = scratch_dir(self)
        path = os.path.join(d, "key")
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def test_accepted_forms(self):
        cases = [("plain", KEY.encode() + b"\n"),
                 ("byte-order mark", b"\xef\xbb\xbf" + KEY.encode() + b"\r\n"),
                 ("exactly 4 KiB", (KEY + "\n").encode().ljust(4096, b"#"))]
        for what, content in cases:
            with self.subTest(what):
                self.ok("--api-key-file", self.key_file(content), "validate", key=None)

    def test_refused_files(self):
        d = scratch_dir(self)
        # A FIFO no one writes to is refused at once instead of waited on.
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo, 0o600)
        cases = [(self.key_file((KEY + "\n").encode().ljust(4097, b"#")), "is longer than 4 KiB"),
                 ("/dev/zero", "is a device, not a regular file"),
                 # Cut at its first NUL, it would send the first variable.
                 ("/proc/self/environ", "holds a control character (a NUL byte)"),
                 (self.key_file(KEY.encode() + b"\x00rest\n"),
                  "holds a control character (a NUL byte)"),
                 (d, "is a directory"),
                 (fifo, "is a FIFO, not a regular file")]
        for path, message in cases:
            with self.subTest(path=path):
                self.fails("setup", "--api-key-file", path, "validate", key=None,
                           contains="API key file %s %s" % (path, message))
        self.assertEqual(self.mock.requests, [])

    def test_warns_once_when_others_can_read(self):
        for mode in (0o640, 0o604, 0o644):
            with self.subTest(mode=oct(mode)):
                path = self.key_file(KEY.encode() + b"\n", mode)
                r = self.lvpm("--api-key-file", path, "validate", key=None)
                self.assertEqual(r.code, 0, r.err)
                self.assertIn("API key accepted", r.out)
                self.assertEqual(r.err, "lvpm: warning: API key file %s can be read by group "
                                 "or others (chmod 600 %s)\n" % (path, path))


class Redirects(LvpmCase):
    def other_host(self):
        other = start_stand_in(self)
        return other

    def test_api_requests_follow_none(self):
        other = self.other_host()
        cases = [("validate", "account/info", 302), ("ls transfers", "transfer/list", 301),
                 ("ls files", "item/listall", 307), ("ls transfers", "transfer/list", 308)]
        for command, endpoint, code in cases:
            with self.subTest(endpoint=endpoint, code=code):
                self.mock.faults.clear()
                self.mock.requests.clear()
                # The target repeats the query, key and all.
                self.mock.fault(endpoint, "redirect", code=code,
                                location="%s%s?apikey=%s" % (other.api_root, endpoint, KEY))
                self.fails("network", *command.split(),
                           contains="HTTP %d redirect not followed" % code)
                self.assertEqual(len(self.mock.requests_to(endpoint)), 1)
                self.assertEqual(other.requests, [])

    def chain(self, hops, last):
        """links/hop1 redirects to hop2 ... up to links/<last>; hop 2 by a
        relative Location."""
        for i in range(1, hops):
            target = "hop%d" % (i + 1) if i == 1 else self.mock.link("hop%d" % (i + 1))
            self.mock.fault("links/hop%d" % i, "redirect", location=target)
        self.mock.fault("links/hop%d" % hops, "redirect", location=self.mock.link(last))
        return self.mock.link("hop1")

    def test_links_followed_up_to_five(self):
        r = self.ok("download", self.chain(5, "magnet-answer"), "--yes")
        self.assertEqual(self.create_form(), {"src": mockmod.MAGNET_ANSWERED})
        self.assertIn("not instantly available", r.out)
        # ... and a redirect to a magnet at the end of the chain is the answer.
        self.mock.faults.clear()
        self.mock.requests.clear()
        self.mock.account.transfers.clear()
        self.ok("download", self.chain(5, "redirect-magnet"), "--yes")
        self.assertEqual(self.create_form(), {"src": mockmod.MAGNET_ANSWERED})

    def create_form(self):
        (req,) = self.mock.requests_to("transfer/create", "POST")
        return req.form

    def test_links_refused(self):
        cases = [("six redirects", None, "more than 5 redirects"),
                 ("ftp", "ftp://127.0.0.1/x.torrent", "redirect to an ftp: URL refused"),
                 ("file", "file:///etc/passwd", "redirect to an file: URL refused"),
                 ("link-local IPv4", "http://169.254.0.1/x.torrent",
                  "link-local address refused"),
                 ("link-local IPv4, decimal", "http://2851995649/", "link-local address refused"),
                 ("link-local IPv6", "http://[fe80::1]:8080/x", "link-local address refused"),
                 ("link-local, IPv4-mapped", "http://[::ffff:169.254.0.1]/",
                  "link-local address refused")]
        for what, location, message in cases:
            with self.subTest(what):
                self.mock.faults.clear()
                self.mock.requests.clear()
                if location is None:
                    link = self.chain(6, "magnet-answer")
                else:
                    self.mock.fault("links/away", "redirect", location=location)
                    link = self.mock.link("away")
                start = time.monotonic()
                self.fails("network", "--timeout", "20", "download", link, "--yes",
                           contains=message)
                self.assertLess(time.monotonic() - start, 5)
                self.assertEqual(self.mock.requests_to("transfer/create"), [])
                self.assertEqual(self.mock.requests_to("links/magnet-answer"), [])

    def test_links_refused_through_a_proxy(self):
        # Through a proxy the socket only ever meets the proxy: the target of
        # a redirect is judged by its own address before it is followed.
        proxy = Proxy().start()
        self.addCleanup(proxy.stop)
        env = {"http_proxy": proxy.url, "no_proxy": ""}
        cases = [("literal", "http://169.254.169.254/latest/meta-data/"),
                 ("decimal, read by the resolver", "http://2852039166/x"),
                 ("IPv4-mapped", "http://[::ffff:169.254.169.254]/x")]
        for what, location in cases:
            with self.subTest(what):
                proxy.requests.clear()
                self.mock.faults.clear()
                self.mock.fault("links/away", "redirect", location=location)
                self.fails("network", "download", self.mock.link("away"), "--yes",
                           env=env, contains="redirect to a link-local address refused")
                self.assertIn(self.mock.link("away"), proxy.requests)
                self.assertEqual([u for u in proxy.requests if "127.0.0.1" not in u], [])
        # A redirect to an ordinary host still goes through.
        self.mock.faults.clear()
        self.mock.fault("links/away", "redirect", location=self.mock.link("magnet-answer"))
        self.ok("download", self.mock.link("away"), "--yes", env=env)
        self.assertIn(self.mock.link("magnet-answer"), proxy.requests)


class Proxy:
    """A forward HTTP proxy on loopback that records each absolute URL asked
    for and passes requests for 127.0.0.1 on; anything else gets a 502."""

    def __init__(self):
        import http.server
        import threading
        owner = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def relay(self):
                import http.client
                owner.requests.append(self.path)
                u = urllib.parse.urlsplit(self.path)
                if u.hostname != "127.0.0.1":
                    self.send_error(502)
                    return
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                c = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
                path = u.path + ("?" + u.query if u.query else "")
                c.request(self.command, path, body or None,
                          {k: v for k, v in self.headers.items()
                           if k.lower() not in ("proxy-connection", "connection")})
                a = c.getresponse()
                data = a.read()
                self.send_response(a.status)
                for k, v in a.getheaders():
                    if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                c.close()

            do_GET = relay
            do_POST = relay

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def make_cert(directory, name, san):
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=lvpm test", "-addext", "subjectAltName=" + san,
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class Tls(LvpmCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.ip_cert = make_cert(cls.dir, "ip", "IP:127.0.0.1")
        cls.name_cert = make_cert(cls.dir, "name", "DNS:only.example")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def setUp(self):
        pass  # each test serves its own certificate

    def serve(self, cert):
        self.mock = start_stand_in(self, tls=cert)

    def test_untrusted_certificate(self):
        self.serve(self.ip_cert)
        self.fails("network", "validate", contains="certificate")

    def test_host_name_checked(self):
        self.serve(self.name_cert)
        self.fails("network", "--cacert", self.name_cert[0], "validate",
                   contains="127.0.0.1")

    def test_trusted_certificate(self):
        self.serve(self.ip_cert)
        self.ok("--cacert", self.ip_cert[0], "validate")

    def test_link_redirect_never_leaves_https(self):
        self.serve(self.ip_cert)
        plain = start_stand_in(self)
        self.mock.fault("links/down", "redirect", location=plain.link("magnet-answer"))
        self.fails("network", "--cacert", self.ip_cert[0], "download", self.mock.link("down"),
                   "--yes", contains="redirect from https to http refused")
        self.assertEqual(plain.requests, [])
        # https to https is followed.
        self.mock.fault("links/up", "redirect", location=self.mock.link("magnet-answer"))
        self.ok("--cacert", self.ip_cert[0], "download", self.mock.link("up"), "--yes")
        (req,) = self.mock.requests_to("transfer/create", "POST")
        self.assertEqual(req.form, {"src": mockmod.MAGNET_ANSWERED})


def display_width(text):
    """Terminal columns, as wcwidth counts them for these test names."""
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class Terminal:
    """lvpm with its stderr (and, if asked, stdin and stdout) on a
    pseudo-terminal of the given width; what the terminal showed in .shown."""

    def __init__(self, case, args, key=KEY, stdin=False, stdout=False, cols=100,
                 answer=None, env=None):
        cmd, e = case.command(args, key=key, env=env)
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
        proc = subprocess.Popen(cmd, env=e, stdin=slave if stdin else subprocess.DEVNULL,
                                stdout=slave if stdout else subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown, answered = b"", answer is None
        deadline = time.monotonic() + 30
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.1)
                if ready:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # the other side is closed
                        break
                    if not chunk:
                        break
                    shown += chunk
                if not answered and shown.endswith(b"API key: "):
                    os.write(master, answer.encode() + b"\n")
                    answered = True
            self.out = proc.stdout.read().decode() if not stdout else ""
            self.code = proc.wait(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if proc.stdout:
                proc.stdout.close()
            os.close(master)
        self.shown = shown.decode("utf-8", "replace")
        for s in (key, KEY):
            if s:
                case.assertNotIn(s, self.shown + self.out, "the API key leaked")


class People(LvpmCase):
    """What a person at a terminal sees: the kept key, progress, layout,
    honest messages."""

    def kept(self):
        return os.path.join(self.config_home(), "lvpm", "api-key")

    def test_login_keeps_the_key_privately(self):
        r = self.ok("login", key=None, input=("  %s  \n" % KEY).encode())
        self.assertIn("API key accepted and kept in " + self.kept(), r.out)
        self.assertEqual(os.stat(self.kept()).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(self.kept())).st_mode & 0o777, 0o700)
        with open(self.kept()) as f:
            self.assertEqual(f.read(), KEY + "\n")
        # Later runs use it, and validate says so.
        r = self.ok("validate", key=None)
        self.assertIn("key from the key kept by lvpm login (%s)" % self.kept(), r.out)
        # --api-key-file comes first, then the environment, then the kept key,
        # as in git, curl and rclone.
        r = self.ok("validate")
        self.assertIn("key from the environment variable PREMIUMIZE_API_KEY", r.out)
        with tempfile.NamedTemporaryFile("w", suffix=".key") as f:
            os.chmod(f.name, 0o600)
            f.write(KEY + "\n")
            f.flush()
            r = self.ok("--api-key-file", f.name, "validate", key=None)
            self.assertIn("key from the key file " + f.name, r.out)
            r = self.ok("--api-key-file", f.name, "validate", key="wrongkey12345678")
            self.assertIn("key from the key file " + f.name, r.out)
        self.fails("auth", "validate", key="wrongkey12345678")
        r = self.ok("logout", key=None, api_root=False)
        self.assertIn("API key removed from " + self.kept(), r.out)
        self.assertFalse(os.path.exists(self.kept()))
        self.assertIn("no API key was kept", self.ok("logout", key=None, api_root=False).out)
        self.fails("setup", "validate", key=None, contains="run lvpm login")

    def test_login_through_a_linked_configuration_folder(self):
        # Dotfile managers link ~/.config elsewhere: login follows the link
        # for the folders above its own, and creates its own folder there.
        real = os.path.join(self.config_home(), "real")
        os.mkdir(real, 0o755)
        linked = os.path.join(self.config_home(), "linked")
        os.symlink(real, linked)
        self.ok("login", key=None, input=(KEY + "\n").encode(), env={"XDG_CONFIG_HOME": linked})
        with open(os.path.join(real, "lvpm", "api-key")) as f:
            self.assertEqual(f.read(), KEY + "\n")
        self.assertEqual(os.stat(os.path.join(real, "lvpm")).st_mode & 0o777, 0o700)

    def test_waiting_for_a_transfer_shows_its_progress(self):
        self.mock.fetched_after(mockmod.MAGNET_UNCACHED, 2, mockmod.pack(
            "Night.of.the.Living.Dead.1968", mockmod.UNCACHED_FILES))
        t = Terminal(self, ["download", mockmod.MAGNET_UNCACHED, "--wait", "--yes"],
                     env={"LVPM_TEST_RECHECK_MS": "100"})
        self.assertEqual(t.code, 0, t.shown)
        # The service's own share and time left, from its transfer.
        self.assertIn("\rlvpm: Premiumize is fetching Night.of.the.Living.Dead.1968: 50 %, "
                      "about 2 min left\x1b[K", t.shown)
        self.assertTrue(t.shown.endswith("\r\x1b[K"), t.shown)
        self.assertIn("instant   Night.of.the.Living.Dead.1968.mkv", t.out)

    def test_login_refused_key_keeps_nothing(self):
        self.fails("auth", "login", key=None, input=b"wrongkey12345678\n",
                   contains="Premiumize refused the API key from standard input (it said: "
                            "Not logged in. Please log in first.)")
        self.fails("setup", "login", key=None, input=b"\n", contains="holds no key")
        self.assertFalse(os.path.exists(os.path.dirname(self.kept())))
        self.fails("usage", "--demo", "login", key=None, api_root=False)

    def test_login_at_a_terminal_does_not_echo(self):
        t = Terminal(self, ["login"], key=None, stdin=True, answer=KEY)
        self.assertEqual(t.code, 0, t.shown)
        self.assertIn("Premiumize API key: ", t.shown)
        with open(self.kept()) as f:
            self.assertEqual(f.read(), KEY + "\n")

    def test_kept_key_only_from_a_private_file_and_folder(self):
        self.ok("login", key=None, input=(KEY + "\n").encode())
        self.mock.requests.clear()
        folder = os.path.dirname(self.kept())
        # Checked at every read, as ssh checks ~/.ssh: a folder or file that
        # others may write could hold their key.
        cases = [("folder writable by its group", folder, 0o770, "chmod go-w " + folder),
                 ("folder writable by all", folder, 0o703, "chmod go-w " + folder),
                 ("file writable by its group", self.kept(), 0o620, "chmod go-w " + self.kept())]
        for what, path, mode, fix in cases:
            with self.subTest(what):
                before = os.stat(path).st_mode & 0o777
                os.chmod(path, mode)
                try:
                    r = self.fails("setup", "validate", key=None,
                                   contains="can be written by group or others")
                    self.assertIn(fix, r.err)
                finally:
                    os.chmod(path, before)
        if os.geteuid() == 0:
            os.chown(self.kept(), 65534, 65534)
            self.fails("setup", "validate", key=None, contains=(
                "the kept API key %s belongs to another user; remove it and run lvpm "
                "login again" % self.kept()))
            os.chown(self.kept(), 0, 0)
        self.assertEqual(self.mock.requests, [])
        self.assertIn("API key accepted", self.ok("validate", key=None).out)

    def test_login_suspended_at_the_prompt(self):
        # Ctrl-Z at the prompt: the terminal gets its echo back while lvpm
        # is stopped, and loses it again when lvpm goes on reading.
        cmd, e = self.command(["login"], key=None)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        # A group of its own whose parent (this test) is in another group of
        # the same session, as a shell's job is: the kernel discards a stop
        # signal sent to an orphaned group, and ctest's may be one.
        proc = subprocess.Popen(cmd, env=e, stdin=slave, stdout=subprocess.PIPE, stderr=slave,
                                preexec_fn=os.setpgrp)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        shown = b""

        def read_until(done, what):
            nonlocal shown
            deadline = time.monotonic() + 10
            while not done() and time.monotonic() < deadline:
                if select.select([master], [], [], 0.05)[0]:
                    shown += os.read(master, 4096)
            self.assertTrue(done(), what)

        def echo():
            return termios.tcgetattr(slave)[3] & termios.ECHO != 0

        def state():
            with open("/proc/%d/stat" % proc.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0]

        read_until(lambda: shown.endswith(b"API key: ") and not echo(), "no prompt")
        os.kill(proc.pid, signal.SIGTSTP)
        read_until(lambda: state() == "T", "lvpm did not stop")
        self.assertTrue(echo(), "echo stays off while lvpm is stopped")
        os.kill(proc.pid, signal.SIGCONT)
        read_until(lambda: not echo(), "echo not switched off again")
        os.write(master, KEY.encode() + b"\n")
        self.assertEqual(proc.wait(timeout=30), 0)
        read_until(lambda: echo(), "echo not restored at the end")
        self.assertNotIn(KEY.encode(), shown)

    def test_progress_while_waiting(self):
        self.mock.fault("account/info", "slow", times=1, delay=2.5)
        t = Terminal(self, ["validate"])
        self.assertEqual(t.code, 0, t.shown)
        self.assertIn("API key accepted", t.out)
        self.assertIn("\rlvpm: waiting for the service\u2026 1 s\x1b[K", t.shown)
        self.assertIn("\rlvpm: waiting for the service\u2026 2 s\x1b[K", t.shown)
        self.assertTrue(t.shown.endswith("\r\x1b[K"), repr(t.shown))  # cleared
        # --quiet: nothing; a fast answer: nothing either.
        self.mock.fault("account/info", "slow", times=1, delay=1.5)
        self.assertEqual(Terminal(self, ["--quiet", "validate"]).shown, "")
        self.assertEqual(Terminal(self, ["validate"]).shown, "")

    def test_retry_is_announced(self):
        self.mock.fault("item/listall", "status", times=1, code=503, retry_after=2)
        t = Terminal(self, ["ls", "files"])
        self.assertEqual(t.code, 0, t.shown)
        self.assertIn("lvpm: service busy (HTTP 503), retrying in 2 s", t.shown)
        self.assertTrue(t.shown.endswith("\r\x1b[K"), repr(t.shown))
        self.assertIn("Bloopers", t.out)

    def test_layout_by_display_width(self):
        names = ["千と千尋の神隠し (2001).mkv", "Emoji \U0001f3ac\U0001f37f night.mkv",
                 "Cafe\u0301 combin\u0303e\u0301.mkv", "Plain ascii name.mkv",
                 "A very long name " + "x" * 120 + ".mkv"]
        self.mock.account.files.clear()
        for i, name in enumerate(names):
            self.mock.account.files["Wid%019d" % i] = (name, mockmod.ROOT_ID, 100, "video/x-matroska")
        # Piped: names whole, and the id column starts at one display column
        # (but after a name too long for any column).
        r = self.ok("ls", "files")
        lines = r.out.rstrip("\n").split("\n")
        for name in names:
            self.assertIn(name, r.out)
        starts = {display_width(line[:line.index(" f")]) for line in lines[1:-1]}
        self.assertEqual(len(starts), 1, r.out)
        # On a terminal 60 columns wide: every row fits, cut names end in "…",
        # ids stay whole.
        t = Terminal(self, ["ls", "files"], stdout=True, cols=60)
        self.assertEqual(t.code, 0, t.shown)
        rows = t.shown.replace("\r\n", "\n").rstrip("\n").split("\n")
        self.assertEqual(len(rows), len(names) + 1, t.shown)
        for row in rows:
            self.assertLessEqual(display_width(row), 60, row)
        self.assertIn("\u2026", t.shown)
        for i in range(len(names)):
            self.assertIn("fWid%019d" % i, t.shown)
        self.assertEqual(len({display_width(row[:row.index(" fWid")]) for row in rows[1:]}), 1,
                         t.shown)

    def test_episode_implies_full_season(self):
        for args in (["--season", "2", "--episode", "5"], ["--episode", "5", "--season", "2"]):
            with self.subTest(args=args):
                self.mock.account.transfers.clear()
                r = self.ok("download", mockmod.MAGNET_PACK, *args, "--yes")
                self.assertIn("instant   Show.S02E05.1080p.WEB.mkv", r.out)
        r = self.ok("download", mockmod.MAGNET_PACK + "&tr=y", "--season", "2", "--episode", "9",
                    "--yes")
        self.assertIn("not instantly available", r.out)

    def test_content_already_in_the_account(self):
        self.ok("download", mockmod.MAGNET_UNCACHED, "--yes")
        held = len(self.mock.account.transfers)
        r = self.ok("download", mockmod.MAGNET_UNCACHED, "--keep-instant-only", "--yes")
        self.assertIn("the content was already in the account", r.out)
        self.assertNotIn("removed again", r.out)
        self.assertEqual(self.mock.requests_to("transfer/delete"), [])
        self.assertEqual(len(self.mock.account.transfers), held)

    def test_local_mistakes_fail_before_any_request(self):
        d = scratch_dir(self)
        empty = os.path.join(d, "empty.pem")
        open(empty, "w").close()
        cases = [("usage", ["ls", "f" + "a" * 9000], "too long for a request URL"),
                 ("usage", ["stream", "f" + "%" * 3000], "too long for a request URL"),
                 ("setup", ["--cacert", "/nonexistent/ca.pem", "validate"],
                  "cannot read --cacert file /nonexistent/ca.pem"),
                 ("setup", ["--cacert", d, "validate"], "is a directory"),
                 ("setup", ["--cacert", empty, "validate"], "is empty")]
        for status, args, message in cases:
            with self.subTest(args=args[:2]):
                self.fails(status, *args, contains=message)
        self.assertEqual(self.mock.requests, [])
        # Just within the limit it is the service that answers.
        self.fails("notfound", "ls", "f" + "a" * 7000)

    def test_messages_name_the_address_used(self):
        self.mock.fault("account/info", "redirect", code=302, location="http://127.0.0.1:1/")
        r = self.fails("network", "validate", contains="HTTP 302 redirect not followed")
        self.assertIn(self.mock.api_root + "account/info", r.err)
        self.assertNotIn("premiumize", r.err.lower())

    def test_version_and_help(self):
        r = self.ok("--version", key=None, api_root=False)
        self.assertRegex(r.out, r"^lvpm \d+\.\d+\.\d+\nplug-in \d+\.\d+\.\d+\n"
                                r"libcurl \d+\.\d+\.\d+ \(\S+.*\)\n$")
        for cmd in ("login", "logout", "validate", "ls", "stream", "download", "tour", "help"):
            with self.subTest(cmd=cmd):
                a = self.ok(cmd, "--help", key=None, api_root=False).out
                self.assertEqual(a, self.ok("help", cmd, key=None, api_root=False).out)
                self.assertIn("Global options", a)
                for opt in ("--api-key-file", "--api-root", "--cacert", "--timeout", "--quiet"):
                    self.assertIn(opt, a)
        self.assertIn("implies --full-season", self.ok("help", "download", key=None).out)


class Docs(unittest.TestCase):
    """The manual page and the bash completion say what lvpm accepts."""
    TOOLS = os.path.join(HERE, "..", "..", "tools", "lvpm")

    def help_words(self):
        def helped(*args):
            return subprocess.run([LVPM, *args], capture_output=True, check=True).stdout.decode()
        text = helped("--help")
        # Every option of the program and of download; "--name=VALUE" only shows the form.
        options = {o for o, eq in re.findall(r"(?<![\w-])(--[a-z][a-z-]+)(=?)",
                                             text + helped("download", "--help")) if not eq}
        commands = re.findall(r"^  ([a-z]+)\b", text.split("Commands:")[1].split("\n\n")[0], re.M)
        return options, commands

    def test_manual_page_renders_and_covers_every_option(self):
        page = os.path.join(self.TOOLS, "lvpm.1")
        check = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True)
        self.assertEqual((check.returncode, check.stderr.decode()), (0, ""))
        text = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", page], capture_output=True,
                              check=True, env=dict(os.environ, MANWIDTH="200")).stdout.decode()
        self.assertIn("NAME", text)
        flat = re.sub(r"\u2010\s*|-\n\s*", "-", text)  # joins words broken at a hyphen
        options, commands = self.help_words()
        for word in sorted(options) + commands:
            self.assertIn(word, flat)

    def test_players_manual_pages_render_without_warnings(self):
        for page in ("mpv/mpv-pz.7", "vlc/vlc-plugin-pz.7"):
            check = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z",
                                    os.path.join(self.TOOLS, "..", page)], capture_output=True)
            self.assertEqual((check.returncode, check.stderr.decode()), (0, ""), page)

    def test_readme_examples_run_as_written(self):
        import shlex
        with open(os.path.join(HERE, "..", "..", "README.md"), encoding="utf-8") as f:
            blocks = re.findall(r"```console\n(.*?)```", f.read(), re.S)
        examples = []
        for block in blocks:
            for chunk in re.split(r"^\$ ", block, flags=re.M)[1:]:
                command, _, shown = chunk.partition("\n")
                if command.startswith("./build/bin/lvpm --demo "):
                    examples.append((command, shown))
        self.assertGreaterEqual(len(examples), 7)
        for command, shown in examples:
            with self.subTest(command=command):
                args = shlex.split(command)[1:]
                plugin = ["--plugin", PLUGIN] if PLUGIN else []
                r = subprocess.run([LVPM, *plugin, *args], capture_output=True,
                                   env={k: v for k, v in os.environ.items()
                                        if k != "PREMIUMIZE_API_KEY"})
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(r.stdout.decode(), shown)

    def complete(self, *words):
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _lvpm; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        r = subprocess.run(["bash", "-c", script, "bash",
                            os.path.join(self.TOOLS, "lvpm.bash-completion"), *words],
                           capture_output=True, check=True)
        return r.stdout.decode().split()

    def test_completion_offers_commands_and_options(self):
        options, commands = self.help_words()
        self.assertEqual(self.complete("lvpm", ""), commands)
        self.assertEqual(self.complete("lvpm", "--demo", "l"), ["login", "logout", "ls"])
        self.assertEqual(self.complete("lvpm", "--timeout", "5", "st"), ["stream"])
        self.assertEqual(self.complete("lvpm", "ls", "f"), ["files"])
        self.assertEqual(self.complete("lvpm", "help", "d"), ["download"])
        self.assertEqual(set(self.complete("lvpm", "download", "x", "--")), options)
        self.assertNotIn("--yes", self.complete("lvpm", "ls", "--"))
        self.assertIn("--listing-ttl", self.complete("lvpm", "mount", "--"))
        self.assertNotIn("--daemon", self.complete("lvpm", "ls", "--"))
        self.assertEqual(self.complete("lvpm", "--season", ""), [])


class Demo(LvpmCase):
    def test_tour(self):
        r = self.ok("tour", api_root=False, key=None)
        for step in ("$ lvpm --demo validate", "$ lvpm --demo ls files",
                     "$ lvpm --demo stream", "instant   Show.S02E05.1080p.WEB.mkv"):
            self.assertIn(step, r.out)

    def test_every_command_offline(self):
        def demo(*args):
            return self.ok("--demo", *args, api_root=False, key=None)
        self.assertIn("Show.S01.1080p.WEB", demo("ls", "transfers").out)
        self.assertIn("Bloopers.mkv", demo("ls", "tJkFdHblMameU2FT2HbmOmw").out + demo(
            "ls", "fQw3rTy9UiOp0AsDfGhJkLz").out)
        self.assertIn("Amélie.fr.srt", demo("ls", "fPm4Rt6Yu8Io0Ka2Sd4Fg6h").out)
        self.assertIn("url   https://cdn.example/", demo("stream", "fAm3l1eP0ula1nF1lm2001x").out)
        self.assertIn("removed again", demo(
            "download", "magnet:?xt=urn:btih:0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c"
            "&dn=Night.of.the.Living.Dead.1968", "--keep-instant-only", "--yes").out)
        self.assertIn("Big Buck Bunny.mp4", demo(
            "download", "https://links.example/get/big-buck-bunny", "--yes").out)
        self.assertEqual(self.mock.requests, [])


if __name__ == "__main__":
    unittest.main()
