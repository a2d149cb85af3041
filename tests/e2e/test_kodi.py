"""End-to-end tests: the VFS add-on vfs.pz inside the real Kodi, headless
(Xvfb, an ALSA null device), against the mock service.

Paths come from the environment: PZ_KODI_ADDON (the built add-on folder),
KODI_BIN, FFMPEG_BIN; for the group Packaged, PZ_KODI_ROOT (the Debian
packages unpacked into a scratch root) instead of PZ_KODI_ADDON. With
PZ_KODI_SHOW_LOG set, each group prints its Kodi's log at the end.

Each group starts one Kodi with a home of its own (the add-on enabled
through a seeded add-on database, its settings written before the start,
JSON-RPC and the event server on ports of its own), runs its checks through
one JSON-RPC connection and quits Kodi; a Kodi that does not quit is ended
with its whole process group. Where Kodi is missing the group exits with
SKIP (77), which ctest reports as skipped, never as passed.
"""

import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mock_service"))

import mock_premiumize as mockmod  # noqa: E402
from mock_premiumize import MockService  # noqa: E402

SKIP = 77
ADDON = os.environ.get("PZ_KODI_ADDON", "")
ROOT = os.environ.get("PZ_KODI_ROOT", "")
# CMake hands "KODI_EXECUTABLE-NOTFOUND" where it found none.
KODI = shutil.which(os.environ.get("KODI_BIN") or "kodi") or ""
FFMPEG = os.environ.get("FFMPEG_BIN") or shutil.which("ffmpeg") or ""
ADDON_ID = "vfs.pz"
KEY = mockmod.API_KEY
WRONG_KEY = "wr0ngK3yN0tTh3R1ght0ne"
SEASON_PATH = "pz://f%s/" % mockmod.SEASON_FOLDER
AMELIE_PATH = "pz://tPm4Rt6Yu8Io0Ka2Sd4Fg6h/"
# The mixed season folder in the resolver's episode order (mpv's and VLC's
# tests hold the same order). Kodi sorts by name by the label alone; these
# names would not sort in episode order, so their labels start with the
# episode.
SEASON_LABELS = ["S01E01 Show Season 1 Episode 1.mkv", "S01E02 show.s01e02.mkv",
                 "S01E03 Show - 1x03 - Third.mkv", "S01E04 Show - 04 [1080p].mkv",
                 "S01E10 Show.S01E10.720p.mkv", "S02E01 Show.S02E01.mkv", "Sample.mkv"]
SCRATCH = tempfile.TemporaryDirectory(prefix="pz-kodi-")
KEY_FILE = os.path.join(SCRATCH.name, "api-key")


def make_clip(path):
    """A 10 s video-only clip with a key frame every second: long enough to
    see time advance and to seek, and without audio, which makes Kodi probe
    ALSA for seconds."""
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=25:duration=10", "-c:v", "libx264",
                    "-preset", "ultrafast", "-g", "25", path], check=True, timeout=60)
    with open(path, "rb") as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rpc:
    """One JSON-RPC connection to Kodi: a connection per call while Kodi
    announces notifications has crashed Kodi 20."""

    def __init__(self, port, deadline=30):
        end = time.monotonic() + deadline
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
                break
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.2)
        self.buf = ""
        self.next_id = 0
        self.dec = json.JSONDecoder()

    def call(self, method, params=None, timeout=30):
        self.next_id += 1
        req = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            req["params"] = params
        self.sock.sendall(json.dumps(req).encode())
        end = time.monotonic() + timeout
        while True:
            # An answer ends with its object's brace: a big one (a listing of
            # many files) arrives in many pieces, each not worth parsing.
            while self.buf and self.buf.rstrip().endswith("}"):
                self.buf = self.buf.lstrip()
                try:
                    msg, used = self.dec.raw_decode(self.buf)
                except ValueError:
                    break
                self.buf = self.buf[used:]
                if msg.get("id") == self.next_id:
                    return msg
            if time.monotonic() > end:
                raise TimeoutError(method)
            self.sock.settimeout(max(0.1, end - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("Kodi closed the JSON-RPC connection")
            self.buf += chunk.decode("utf-8", "replace")

    def result(self, method, params=None, timeout=30):
        msg = self.call(method, params, timeout)
        if "error" in msg:
            raise AssertionError("%s: %s" % (method, msg["error"]))
        return msg["result"]

    def close(self):
        self.sock.close()


def seed_addons_db(path):
    """Kodi's add-on database with the add-on enabled, so that Kodi starts
    without asking about it (the schema is the one Kodi 20 writes)."""
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE version (idVersion integer, iCompressCount integer);
        INSERT INTO version VALUES (33, 0);
        CREATE TABLE addons (id INTEGER PRIMARY KEY,metadata BLOB,addonID TEXT NOT NULL,
          version TEXT NOT NULL,name TEXT NOT NULL,summary TEXT NOT NULL,news TEXT NOT NULL,
          description TEXT NOT NULL);
        CREATE TABLE repo (id integer primary key, addonID text,checksum text,
          lastcheck text, version text, nextcheck TEXT);
        CREATE TABLE addonlinkrepo (idRepo integer, idAddon integer);
        CREATE TABLE update_rules (id integer primary key, addonID TEXT, updateRule INTEGER);
        CREATE TABLE package (id integer primary key, addonID text, filename text, hash text);
        CREATE TABLE installed (id INTEGER PRIMARY KEY, addonID TEXT UNIQUE, enabled BOOLEAN,
          installDate TEXT, lastUpdated TEXT, lastUsed TEXT, origin TEXT NOT NULL DEFAULT '',
          disabledReason INTEGER NOT NULL DEFAULT 0);
        CREATE INDEX idxAddons ON addons(addonID);
        CREATE UNIQUE INDEX ix_addonlinkrepo_1 ON addonlinkrepo ( idAddon, idRepo );
        CREATE UNIQUE INDEX ix_addonlinkrepo_2 ON addonlinkrepo ( idRepo, idAddon );
        CREATE UNIQUE INDEX idxUpdate_rules ON update_rules(addonID, updateRule);
        CREATE UNIQUE INDEX idxPackage ON package(filename);
    """)
    db.execute("INSERT INTO installed(addonID,enabled,installDate) VALUES(?,1,?)",
               (ADDON_ID, "2026-01-01 00:00:00"))
    db.commit()
    db.close()


def xml_text(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Kodi:
    """A Kodi of its own: home, settings, JSON-RPC port."""

    def __init__(self, settings, sources=("pz://",), advanced=""):
        self.home = tempfile.mkdtemp(dir=SCRATCH.name)
        self.port = free_port()
        self.proc = None
        self.rpc = None
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n")
        kodi = os.path.join(self.home, ".kodi")
        if ROOT:
            self.addon_from_root(os.path.join(kodi, "addons", ADDON_ID))
        else:
            shutil.copytree(ADDON, os.path.join(kodi, "addons", ADDON_ID))
        user = os.path.join(kodi, "userdata")
        os.makedirs(os.path.join(user, "Database"))
        seed_addons_db(os.path.join(user, "Database", "Addons33.db"))
        with open(os.path.join(user, "advancedsettings.xml"), "w") as f:
            f.write("<advancedsettings><jsonrpc><tcpport>%d</tcpport></jsonrpc>%s"
                    "</advancedsettings>" % (self.port, advanced))
        # Kodi's event server (which serves JSON-RPC too) listens on one UDP
        # port, 9777 unless told: Kodis running side by side (two groups, or
        # two checkouts) each get one of their own, and no network discovery.
        self.es_port = free_udp_port()
        with open(os.path.join(user, "guisettings.xml"), "w") as f:
            f.write("<settings version=\"2\"><setting id=\"services.esport\">%d</setting>"
                    "<setting id=\"services.zeroconf\">false</setting>"
                    "<setting id=\"services.wsdiscovery\">false</setting></settings>"
                    % self.es_port)
        # Kodi lists folders through JSON-RPC only under a source.
        with open(os.path.join(user, "sources.xml"), "w") as f:
            f.write("<sources><video><default pathversion=\"1\"></default>")
            for i, path in enumerate(sources):
                f.write("<source><name>Source %d</name><path pathversion=\"1\">%s</path>"
                        "<allowsharing>true</allowsharing></source>" % (i, xml_text(path)))
            f.write("</video></sources>")
        data = os.path.join(user, "addon_data", ADDON_ID)
        os.makedirs(data)
        with open(os.path.join(data, "settings.xml"), "w") as f:
            f.write("<settings version=\"2\">")
            for k, v in settings.items():
                f.write("<setting id=\"%s\">%s</setting>" % (k, xml_text(v)))
            f.write("</settings>")

    @staticmethod
    def addon_from_root(dest):
        """The packaged add-on as Kodi's system folders hold it, gathered into
        one add-on folder: the module linked from the root's library folder,
        so that it finds the library where the packages put it."""
        shutil.copytree(os.path.join(ROOT, "usr", "share", "kodi", "addons", ADDON_ID), dest)
        lib = os.path.join(ROOT, "usr", "lib")
        for d, _, files in os.walk(lib):
            for f in files:
                if f.startswith(ADDON_ID + ".so") and os.path.basename(d) == ADDON_ID:
                    os.symlink(os.path.join(d, f), os.path.join(dest, f))
                    return
        raise AssertionError("no %s module under %s" % (ADDON_ID, lib))

    @property
    def log_path(self):
        return os.path.join(self.home, ".kodi", "temp", "kodi.log")

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def crash_logs(self):
        return [n for n in os.listdir(self.home) if n.startswith("kodi_crashlog")]

    def start(self):
        # The stand-in is on loopback: the resolver may check again sooner.
        env = dict(os.environ, HOME=self.home, LVPM_TEST_RECHECK_MS="300")
        self.proc = subprocess.Popen(
            ["xvfb-run", "-a", "-f", os.path.join(self.home, "xauth"),
             "-s", "-screen 0 1280x720x24", KODI, "--standalone"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            # Kodi ended by a signal may leave a core file where it runs.
            stderr=subprocess.DEVNULL, start_new_session=True, cwd=self.home)
        self.rpc = Rpc(self.port)
        end = time.monotonic() + 30
        while True:
            try:
                self.rpc.result("JSONRPC.Version", timeout=5)
                break
            except (TimeoutError, ConnectionError):
                if time.monotonic() > end:
                    raise
        # Right after the start a listing may still meet "unsupported
        # protocol" for a moment; the root needs no request of the service.
        self.wait_for("the add-on", lambda: "result" in self.listing("pz://"))

    def quit(self):
        """Application.Quit and Kodi's exit status; None if it had to be
        killed."""
        try:
            self.rpc.call("Application.Quit", timeout=5)
        except Exception:
            pass
        try:
            return self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                return
            try:
                self.proc.wait(timeout=5)
                return
            except subprocess.TimeoutExpired:
                pass

    # -- what the tests ask
    def listing(self, path, media="files", sort=None):
        params = {"directory": path, "media": media, "properties": ["size"]}
        if sort:
            params["sort"] = sort
        return self.rpc.call("Files.GetDirectory", params)

    def files(self, path, **kw):
        msg = self.listing(path, **kw)
        if "error" in msg:
            raise AssertionError("listing %s: %s" % (path, msg["error"]))
        return msg["result"].get("files") or []

    def wait_for(self, what, check, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = check()
            if got:
                return got
            time.sleep(0.2)
        raise AssertionError("timed out waiting for " + what)

    def player(self):
        players = self.rpc.result("Player.GetActivePlayers")
        return players[0]["playerid"] if players else None

    def seconds(self, pid):
        t = self.rpc.result("Player.GetProperties",
                            {"playerid": pid, "properties": ["time"]})["time"]
        return t["hours"] * 3600 + t["minutes"] * 60 + t["seconds"] + t["milliseconds"] / 1000

    def play_started(self, path, options=None):
        """Opens path and waits for its time to advance; the player's id."""
        params = {"item": {"file": path}}
        if options:
            params["options"] = options
        self.rpc.result("Player.Open", params)
        pid = self.wait_for("a player", self.player)
        self.wait_for("time to advance", lambda: self.seconds(pid) > 0.3)
        return pid

    def seek_on(self, pid, seconds):
        start = self.seconds(pid)
        self.rpc.result("Player.Seek", {"playerid": pid, "value": {"seconds": seconds}})
        self.wait_for("the seek", lambda: self.seconds(pid) >= start + seconds - 0.5)

    def stop(self):
        pid = self.player()
        if pid is not None:
            self.rpc.result("Player.Stop", {"playerid": pid})
            self.wait_for("the player to stop", lambda: self.player() is None)

    def visible(self, window):
        cond = "Window.IsVisible(%s)" % window
        return self.rpc.result("XBMC.GetInfoBooleans", {"booleans": [cond]})[cond]


class KodiGroup(unittest.TestCase):
    """One Kodi for the group's tests, quit cleanly at the end."""
    settings = {}
    advanced = ""  # more of advancedsettings.xml
    kodi = None
    mock = None

    @classmethod
    def setUpClass(cls):
        with open(KEY_FILE, "w") as f:
            f.write(KEY + "\n")
        os.chmod(KEY_FILE, 0o600)
        cls.mock = MockService(clip=CLIP)
        cls.mock.start()
        settings = {"api-root": cls.mock.api_root, "timeout": "10"}
        settings.update(cls.settings)
        cls.kodi = Kodi(settings, advanced=cls.advanced)
        try:
            cls.kodi.start()
        except BaseException:
            cls.kodi.kill()
            cls.mock.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("PZ_KODI_SHOW_LOG"):
            print(cls.kodi.log())
        try:
            cls.kodi.kill()
        finally:
            cls.mock.stop()

    def requests(self, endpoint):
        return len(self.mock.requests_to(endpoint))

    def test_zz_quits_cleanly_without_the_key_in_its_log(self):
        # Runs last (by name): the whole session's log is in.
        code = self.kodi.quit()
        self.assertEqual(code, 0, "Kodi did not quit with 0")
        self.assertEqual(self.kodi.crash_logs(), [])
        log = self.kodi.log()
        self.assertIn("vfs.pz", log)
        for secret in (KEY, WRONG_KEY):
            self.assertNotIn(secret, log)
            self.assertNotIn(secret.lower(), log.lower())


class Play(KodiGroup):
    settings = {"api-key": KEY, "allow-writes": "true", "wait": "1"}

    def test_a_magnet_plays_its_instant_file_and_no_sidecar_is_added(self):
        magnet = "magnet:?xt=urn:btih:%s&dn=Film.mkv" % ("ab" * 20)
        self.mock.account.cached[magnet] = mockmod.pack(
            "Film", [("Film.mkv", len(CLIP))], self.mock.base_url + "media/")
        try:
            self.kodi.play_started("pz://add/" + magnet)
        finally:
            self.kodi.stop()
        # Kodi also opens names made by swapping the "extension" (Film.edl):
        # none of them reaches the account.
        added = {r.form.get("src") for r in self.mock.requests_to("transfer/create")}
        added |= {r.form.get("src") for r in self.mock.requests_to("transfer/directdl")}
        self.assertIn(magnet, added)
        self.assertEqual({a for a in added if a and a.startswith(magnet[:-4])}, {magnet})

    def test_content_being_fetched_waits_in_a_progress_dialog(self):
        content = mockmod.pack("Night", mockmod.UNCACHED_FILES, self.mock.base_url + "media/")
        self.mock.fetched_after(mockmod.MAGNET_UNCACHED, 12, content)
        self.kodi.rpc.result("Player.Open", {"item": {"file": "pz://add/" + mockmod.MAGNET_UNCACHED}})
        try:
            self.kodi.wait_for("the progress dialog",
                               lambda: self.kodi.visible("progressdialog"))
            pid = self.kodi.wait_for("a player", self.kodi.player, timeout=30)
            self.kodi.wait_for("time to advance", lambda: self.kodi.seconds(pid) > 0.3)
            self.assertFalse(self.kodi.visible("progressdialog"))
        finally:
            self.kodi.stop()

    def test_the_viewer_can_cancel_the_wait(self):
        content = mockmod.pack("S04", mockmod.SEASON4, self.mock.base_url + "media/")
        self.mock.fetched_after(mockmod.MAGNET_UNCACHED_PACK, 100000, content)
        self.kodi.rpc.result("Player.Open", {
            "item": {"file": "pz://add/" + mockmod.MAGNET_UNCACHED_PACK}})
        self.kodi.wait_for("the progress dialog", lambda: self.kodi.visible("progressdialog"))
        self.kodi.rpc.result("Input.ExecuteAction", {"action": "back"})
        self.kodi.wait_for("the dialog to close",
                           lambda: not self.kodi.visible("progressdialog"))
        checks = len(self.mock.requests_to("transfer/directdl"))
        time.sleep(1)
        self.assertEqual(len(self.mock.requests_to("transfer/directdl")), checks)
        self.assertIsNone(self.kodi.player())
        self.assertIn("stopped waiting for Show.S04.1080p.WEB", self.kodi.log())

    def test_browses_the_root_and_a_transfer_folder(self):
        root = self.kodi.files("pz://")
        self.assertEqual(sorted(f["label"] for f in root), ["files", "transfers"])
        self.assertTrue(all(f["filetype"] == "directory" for f in root))
        transfers = self.kodi.files("pz://transfers/")
        show = [f for f in transfers if f["label"] == "Show.S01.1080p.WEB"]
        self.assertEqual(len(show), 1)
        files = self.kodi.files(show[0]["file"])
        by_label = {f["label"]: f for f in files}
        # Real names with their extensions, sizes, and the folder inside.
        self.assertEqual(by_label["Show.S01E01.1080p.WEB.mkv"]["size"], 1498112000)
        self.assertEqual(by_label["Extras"]["filetype"], "directory")
        self.assertTrue(by_label["Show.S01E02.1080p.WEB.mkv"]["file"].endswith(".mkv"))

    def test_a_movie_folder_holds_its_subtitle_and_no_clutter(self):
        files = self.kodi.files(AMELIE_PATH)
        labels = [f["label"] for f in files]
        self.assertEqual(labels, ["Le Fabuleux Destin d'Amélie Poulain (2001).mkv",
                                  "Amélie.fr.srt"])
        video = self.kodi.files(AMELIE_PATH, media="video")
        self.assertEqual([f["label"] for f in video], labels[:1])

    def test_a_season_sorted_by_path_or_by_name_is_in_episode_order(self):
        for method in ("file", "label"):
            files = self.kodi.files(SEASON_PATH, media="video",
                                    sort={"method": method, "order": "ascending"})
            self.assertEqual([f["label"] for f in files if f["filetype"] == "file"],
                             SEASON_LABELS, method)
        # The files view of Kodi's own screen, in its default sort (by name).
        self.kodi.rpc.result("GUI.ActivateWindow", {"window": "videos",
                                                    "parameters": [SEASON_PATH]})
        try:
            want = [".."] + ["Extras"] + SEASON_LABELS
            probes = ["Container.ListItemAbsolute(%d).Label" % i for i in range(len(want))]

            def shown():
                got = self.kodi.rpc.result("XBMC.GetInfoLabels", {
                    "labels": ["Container.FolderPath", "Container.SortMethod"] + probes})
                if got["Container.FolderPath"] != SEASON_PATH:
                    return None
                return got
            got = self.kodi.wait_for("the season on screen", shown)
            self.assertEqual(got["Container.SortMethod"], "Name")
            self.assertEqual([got[p] for p in probes], want)
        finally:
            self.kodi.rpc.result("GUI.ActivateWindow", {"window": "home"})

    def test_a_folder_plays_as_a_playlist_in_episode_order(self):
        self.kodi.rpc.result("Player.Open", {"item": {
            "directory": SEASON_PATH, "media": "video", "recursive": False}})
        try:
            self.kodi.wait_for("a player", self.kodi.player)
            items = self.kodi.rpc.result("Playlist.GetItems", {"playlistid": 1})["items"]
            # Kodi plays the subfolder too, after the folder's own files.
            self.assertEqual([i["label"] for i in items],
                             SEASON_LABELS + ["Behind the #EXTM3U  Scenes.mkv"])
        finally:
            self.kodi.stop()

    def test_plays_seeks_and_finds_the_subtitle(self):
        files = self.kodi.files(AMELIE_PATH)
        movie = files[0]["file"]
        before = self.requests("folder/list")
        details = self.requests("item/details")
        try:
            pid = self.kodi.play_started(movie)
            self.kodi.seek_on(pid, 5)
            subs = self.kodi.rpc.result("Player.GetProperties", {
                "playerid": pid, "properties": ["subtitles"]})["subtitles"]
            # The clip has no subtitle of its own: this is Amélie.fr.srt,
            # found beside the film under the film's name.
            self.assertEqual([(s["name"], s["language"]) for s in subs],
                             [("(External)", "fre")])
        finally:
            self.kodi.stop()
        # The file, its subtitle and Kodi's probes came from the listing made
        # for the browse just before.
        self.assertEqual(self.requests("folder/list"), before)
        self.assertEqual(self.requests("item/details"), details)

    def test_plays_from_the_flat_listing_of_files(self):
        # Its names carry their folders ("Show.S01.1080p.WEB/…"), which a
        # path must hold without becoming a deeper folder.
        files = self.kodi.files("pz://files/", media="video")
        show = [f for f in files if f["label"].startswith("Show.S01.1080p.WEB/")]
        self.assertGreater(len(show), 1)
        try:
            self.kodi.play_started(show[0]["file"])
        finally:
            self.kodi.stop()

    def test_a_subtitle_on_a_private_address_is_not_opened(self):
        folder = "Pr1vateSubsF0lder00000"
        a = self.mock.account
        a.folders[folder] = ("Private subtitle", mockmod.ROOT_ID)
        a.files["Pr1vateSubsV1de000000"] = ("Film.mkv", folder, len(CLIP), "video/x-matroska")
        a.files["Pr1vateSubsSrt0000000"] = ("Film.en.srt", folder, 100, "application/x-subrip")
        a.links["Pr1vateSubsSrt0000000"] = "http://192.168.77.7/Film.en.srt"
        files = self.kodi.files("pz://f%s/" % folder)
        self.assertEqual([f["label"] for f in files], ["Film.mkv", "Film.en.srt"])
        try:
            pid = self.kodi.play_started(files[0]["file"])
            # Kodi opens an external track when it is switched on.
            self.kodi.rpc.call("Player.SetSubtitle", {"playerid": pid, "subtitle": 0,
                                                      "enable": True})
            self.kodi.wait_for("the refusal", lambda: "Film.en.srt leads to a" in self.kodi.log())
        finally:
            self.kodi.stop()

    def test_probes_of_names_not_listed_send_no_request(self):
        before = len(self.mock.api_requests())
        details = self.requests("item/details")
        for name in ("folder.jpg", "poster.png", "Movie.nfo", "z.Nope.mkv"):
            msg = self.kodi.rpc.call("Files.GetFileDetails", {
                "file": "pz://tWq1Er2Ty3Ui4Op5As6Df7g/" + name, "media": "files"})
            self.assertIn("error", msg, name)
        # One listing at most: the folder's, for the one name of our form.
        self.assertLessEqual(len(self.mock.api_requests()) - before, 1)
        self.assertEqual(self.requests("item/details"), details)

    def test_a_strm_file_plays_the_pz_path_it_holds(self):
        magnet = "magnet:?xt=urn:btih:%s&dn=Strm.mkv" % ("cd" * 20)
        self.mock.account.cached[magnet] = mockmod.pack(
            "Strm", [("Strm.mkv", len(CLIP))], self.mock.base_url + "media/")
        film = self.kodi.files(AMELIE_PATH, media="video")[0]["file"]
        for name, path in (("film", film), ("magnet", "pz://add/" + magnet)):
            with self.subTest(name):
                strm = os.path.join(self.kodi.home, name + ".strm")
                with open(strm, "w", encoding="utf-8") as f:
                    f.write(path + "\n")
                try:
                    self.kodi.play_started(strm)
                finally:
                    self.kodi.stop()

    def test_a_season_pack_magnet_browses_as_its_season(self):
        # Names that sort in episode order by name stay as they are.
        files = self.kodi.files("pz://add/" + mockmod.MAGNET_PACK + "/", media="video",
                                sort={"method": "label", "order": "ascending"})
        labels = [f["label"] for f in files]
        self.assertEqual(labels, ["Show.S02E0%d.1080p.WEB.mkv" % i for i in range(1, 9)])
        self.assertTrue(all(f["file"].startswith("pz://") for f in files))


class Resume(KodiGroup):
    """Two sessions of one Kodi home, the service handing out a new link
    for the film in between: the resume point Kodi keeps by path holds."""
    settings = {"api-key": KEY}
    # Kodi keeps no resume point in a film's first 180 s unless told.
    advanced = "<video><ignoresecondsatstart>1</ignoresecondsatstart></video>"

    def resume_point(self, path):
        """The resume point Kodi keeps for path; None while it has none (or,
        right after the player stopped, cannot tell yet)."""
        msg = self.kodi.rpc.call("Files.GetFileDetails", {
            "file": path, "media": "video", "properties": ["resume"]})
        resume = msg.get("result", {}).get("filedetails", {}).get("resume") or {}
        return resume.get("position") or None

    def test_a_film_resumes_in_a_new_session_from_a_new_link(self):
        film = self.kodi.files(AMELIE_PATH, media="video")[0]["file"]
        try:
            pid = self.kodi.play_started(film)
            self.kodi.seek_on(pid, 5)
            self.kodi.rpc.result("Player.PlayPause", {"playerid": pid, "play": False})
        finally:
            self.kodi.stop()
        kept = self.kodi.wait_for("a resume point", lambda: self.resume_point(film))
        self.assertGreater(kept, 3)
        self.assertEqual(self.kodi.quit(), 0)
        self.kodi.rpc.close()

        new_link = self.mock.base_url + "media/a-new-link.mkv"
        self.mock.account.links["Am3l1eP0ula1nF1lm2001x"] = new_link
        self.kodi.start()
        self.assertEqual(self.resume_point(film), kept)
        try:
            pid = self.kodi.play_started(film, {"resume": True})
            self.assertGreaterEqual(self.kodi.seconds(pid), kept - 1)
        finally:
            self.kodi.stop()
        self.assertTrue(self.mock.requests_to("media/a-new-link.mkv"))


class Errors(KodiGroup):
    """The key comes from a key file, which each test writes: the add-on
    reads its settings and the key anew for each request."""
    settings = {"api-key-file": KEY_FILE, "allow-writes": "true"}

    def setUp(self):
        with open(KEY_FILE, "w") as f:
            f.write(KEY + "\n")
        os.chmod(KEY_FILE, 0o600)

    def told(self, path, words):
        """Listing path fails with a notification and one log line of the
        add-on's that holds words."""
        msg = self.kodi.listing(path)
        self.assertIn("error", msg)
        self.kodi.wait_for("the notification", lambda: self.kodi.visible("notification"),
                           timeout=5)
        def lines():
            return [l for l in self.kodi.log().splitlines()
                    if "AddOnLog: " + ADDON_ID in l and words in l]
        # Kodi writes its log a moment later.
        try:
            self.kodi.wait_for("the log line", lines, timeout=5)
        except AssertionError:
            raise AssertionError("no log line with %r in:\n%s" % (words, "\n".join(
                l for l in self.kodi.log().splitlines() if "AddOnLog" in l)))
        self.assertEqual(len(lines()), 1, lines())
        return lines()[0]

    def test_a_key_file_is_read(self):
        self.assertEqual(len(self.kodi.files("pz://transfers/")) > 0, True)

    def test_a_wrong_key_is_told_in_a_notification_and_one_log_line(self):
        with open(KEY_FILE, "w") as f:
            f.write(WRONG_KEY + "\n")
        # Kodi probes a failing folder more than once: still one line.
        self.kodi.listing("pz://tJkFdHblMameU2FT2HbmOmw/")
        line = self.told("pz://tJkFdHblMameU2FT2HbmOmw/", KEY_FILE)
        self.assertIn("refused", line.lower())

    def test_the_services_failures_are_told_with_its_words(self):
        # (a fault of the service or none, a folder not listed before, words
        # of the line)
        cases = [
            ((429,), "pz://tPm4Rt6Yu8Io0Ka2Sd4Fg6h/", "limiting requests"),
            ((503,), "pz://tWq1Er2Ty3Ui4Op5As6Df7g/", "503"),
            ((), "pz://fN0SuchF0lderAnywhere00/", "Could not decode folder id"),
        ]
        for fault, path, words in cases:
            with self.subTest(words=words):
                # Every answer: the add-on retries a 429 or a 503 as the other
                # hosts do before it gives up.
                self.mock.faults.clear()
                if fault:
                    self.mock.fault("*", "status", code=fault[0])
                self.addCleanup(self.mock.faults.clear)
                # (Kodi's toasts queue and their text cannot be read: the
                # log line tells the cases apart.)
                self.told(path, words)

    def test_content_not_cached_is_said_plainly(self):
        self.kodi.listing("pz://add/" + mockmod.MAGNET_UNCACHED + "/")
        self.told("pz://add/" + mockmod.MAGNET_UNCACHED + "/", "not instantly available")


class Packaged(KodiGroup):
    settings = {"api-key": KEY}

    def test_browses_and_plays_from_the_unpacked_packages(self):
        files = self.kodi.files(AMELIE_PATH, media="video")
        self.assertEqual(len(files), 1)
        try:
            self.kodi.play_started(files[0]["file"])
        finally:
            self.kodi.stop()


def main():
    group = sys.argv[1] if len(sys.argv) > 1 else None
    where = ROOT if group == "Packaged" else ADDON
    if not KODI or not shutil.which("xvfb-run") or not os.path.isdir(where):
        print("SKIP: Kodi, xvfb-run or the built add-on is missing; the Kodi "
              "tests did not run")
        sys.exit(SKIP)
    global CLIP
    CLIP = make_clip(os.path.join(SCRATCH.name, "clip.mkv"))
    names = [group] if group else ["Play", "Resume", "Errors"]
    suite = unittest.TestSuite(
        unittest.defaultTestLoader.loadTestsFromTestCase(globals()[n]) for n in names)
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)


CLIP = None

if __name__ == "__main__":
    main()
