"""A local stand-in for the Premiumize API, for end-to-end tests.

Standard library only. It listens on a random port of 127.0.0.1, checks the
``apikey`` of every API request, answers every endpoint the plug-in uses with
the members the real service sends, records each request (form posts and
multipart uploads included), and can be told to misbehave: answer with an HTTP
status, malformed JSON, a redirect, or slowly.

Besides the API under ``/api/`` it serves a few "user links" under
``/links/``: a page answering with a magnet, a redirect to a magnet, torrent
files and an HTML page, as a download's LINK would.

Use it from a test::

    with MockService() as mock:
        run_tool("--api-root", mock.api_root, ...)
        mock.requests_to("transfer/create")

or by hand: ``python3 mock_premiumize.py`` prints its API root and serves
until interrupted.
"""

import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

API_KEY = "mk7q2v9x4b1n8c3z"
ROOT_ID = "zArF17ugG8osPida3fV-bQ"

NOT_LOGGED_IN = {"status": "error", "message": "Not logged in. Please log in first."}
NOT_CACHED = {"status": "error", "message": "content not in cache"}


# ---------------------------------------------------------------------------
# Torrents.

def unused_api_root():
    """An API root on a loopback port that was just free: nothing listens
    there."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return "http://127.0.0.1:%d/api/" % port


def make_clip(ffmpeg, path):
    """Writes a 2 s clip (160x120 video and a sine tone) to path with ffmpeg
    and returns its bytes, for MockService(clip=...)."""
    import subprocess
    subprocess.run([ffmpeg, "-v", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                    "-f", "lavfi", "-i", "sine=duration=2",
                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                    "-shortest", path], check=True, timeout=60)
    with open(path, "rb") as f:
        return f.read()


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode("utf-8")
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(bencode(x) for x in v) + b"e"
    if isinstance(v, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, x) for k, x in v.items())
        return b"d" + b"".join(bencode(k) + bencode(x) for k, x in items) + b"e"
    raise TypeError(type(v))


def torrent(name, files, with_nul=False):
    """A multi-file torrent. Its piece hashes avoid the NUL byte unless asked,
    so the file survives a transport that carries NUL-terminated text."""
    pieces = bytes((i * 37 + 11) % 255 + 1 for i in range(40))
    if with_nul:
        pieces = pieces[:7] + b"\x00" + pieces[8:]
    info = {
        "name": name,
        "piece length": 262144,
        "pieces": pieces,
        "files": [{"length": size, "path": [fname]} for fname, size in files],
    }
    return bencode({"announce": "udp://tracker.example:1337/announce",
                    "created by": "mock", "info": info})


# ---------------------------------------------------------------------------
# The account.

def cdn(name, base=None):
    # Links keep their percent-escapes exactly; %28 and %29 must survive.
    return (base or "https://cdn.example/dl/") + urllib.parse.quote(name, safe="")


def pack(folder, names_sizes, base=None):
    return [{"path": folder + "/" + n, "size": s, "link": cdn(n, base),
             "stream_link": None, "transcode_status": "not_applicable"}
            for n, s in names_sizes]


SEASON2 = [("Show.S02E0%d.1080p.WEB.mkv" % i, s) for i, s in
           enumerate([1476395008, 1518338048, 1430257664, 1498112000,
                      1503238553, 1551892480, 1463812096, 2147483648], 1)]
# Subtitles that came with the pack, beside some of its episodes.
SEASON2_SUBS = [("Show.S02E01.1080p.WEB.en.srt", 41000), ("Show.S02E05.1080p.WEB.en.srt", 42000),
                ("Show.S02E05.1080p.WEB.fr.srt", 43000)]
SEASON3 = [("Show.S03E0%d.1080p.WEB.mkv" % i, 1400000000 + i) for i in range(1, 5)]

MAGNET_PACK = ("magnet:?xt=urn:btih:5a8b6c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b"
               "&dn=Show.S02.1080p.WEB")
MAGNET_MOVIE = ("magnet:?xt=urn:btih:c9e15763f722f23e98a29decdfae341b98d53056"
                "&dn=Sintel")
# A movie whose subtitles lie in a folder of their own.
MAGNET_SUBS_FOLDER = ("magnet:?xt=urn:btih:7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e"
                      "&dn=Tears.of.Steel.2012")
MAGNET_UNCACHED = ("magnet:?xt=urn:btih:0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c"
                   "&dn=Night.of.the.Living.Dead.1968")
# A season pack that is not cached, and what it holds once fetched.
MAGNET_UNCACHED_PACK = ("magnet:?xt=urn:btih:4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b"
                        "&dn=Show.S04.1080p.WEB")
SEASON4 = [("Show.S04E0%d.1080p.WEB.mkv" % i, 1300000000 + i) for i in range(1, 4)]
# What the uncached magnet holds once the service has fetched it.
UNCACHED_FILES = [("Night.of.the.Living.Dead.1968.mkv", 734003200),
                  ("Night.of.the.Living.Dead.1968.en.srt", 52000)]
# For the player's tests: a season folder with names in mixed forms.
SEASON_FOLDER = "Se4s0nF0ldErM1xedNam3s"
EXTRAS_FOLDER = "Extr4sF0ldErM1xedNam3s"
HOSTILE_FILE = "L0calPathL1nkF1le00000"
SEASON_MIXED = [
    "Show.S01E10.720p.mkv",
    "Sample.mkv",
    "show.s01e02.mkv",
    "Show.S01E02.en.srt",
    "Show - 1x03 - Third.mkv",
    "Show.S02E01.mkv",
    "Show Season 1 Episode 1.mkv",
    "Show Season 1 Episode 1.srt",
    "Show - 04 [1080p].mkv",
    "Unrelated.fr.srt",
]
EXTRA_NAME = "Behind\nthe #EXTM3U\r\nScenes.mkv"
SUBTITLE = b"1\r\n00:00:00,000 --> 00:00:01,500\r\nHello from the mock\r\n\r\n"

# What /links/magnet-answer answers; note the hash is not a valid magnet
# hash, and the plug-in takes it all the same.
MAGNET_ANSWERED = "magnet:?xt=urn:btih:ABC123&dn=Big%20Buck%20Bunny"


class Account:
    def __init__(self):
        self.transfers = [
            {"id": "0BM3a7i39yiWHrpQ1MQzxw", "name": "Big Buck Bunny",
             "message": "Downloading at 4.1 MB/s. ETA is 3 minutes",
             "status": "running", "progress": 0.37,
             "src": "magnet:?xt=urn:btih:dd8255ecdc7ca55fb0bbf81323d87062db1f6d1c",
             "folder_id": None, "file_id": None},
            {"id": "aKx0m2F7c9QpL3vZbT1wRg", "name": "Show.S01.1080p.WEB",
             "message": "", "status": "finished", "progress": 1,
             "src": "magnet:?xt=urn:btih:1111111111111111111111111111111111111111",
             "folder_id": "JkFdHblMameU2FT2HbmOmw", "file_id": None},
            {"id": "Tq7Wd0sLk3NbV9xZc1Fg2h", "name": "Amélie (2001) 1080p",
             "message": "", "status": "finished", "progress": 1,
             "src": "magnet:?xt=urn:btih:2222222222222222222222222222222222222222",
             "folder_id": "Pm4Rt6Yu8Io0Ka2Sd4Fg6h", "file_id": None},
            {"id": "Qx5Hn8Wd2Lk7Mb3Vc9Zt1a", "name": 'Weird "Quoted" \\ Name',
             "message": "", "status": "finished", "progress": 1,
             "src": "magnet:?xt=urn:btih:3333333333333333333333333333333333333333",
             "folder_id": "Wq1Er2Ty3Ui4Op5As6Df7g", "file_id": None},
            {"id": "Nm9Bv8Cx7Za6Sd5Fg4Hj3k", "name": None, "message": "",
             "status": "waiting", "progress": 0, "src": "magnet:?xt=urn:btih:4444",
             "folder_id": None, "file_id": None},
        ]
        self.folders = {
            "JkFdHblMameU2FT2HbmOmw": ("Show.S01.1080p.WEB", ROOT_ID),
            "Qw3rTy9UiOp0AsDfGhJkLz": ("Extras", "JkFdHblMameU2FT2HbmOmw"),
            "Bs7Hn2Mk4Lp6Qw8Er0Ty2u": ("Behind the Scenes", "Qw3rTy9UiOp0AsDfGhJkLz"),
            "Pm4Rt6Yu8Io0Ka2Sd4Fg6h": ("Amélie (2001) 1080p", ROOT_ID),
            "Wq1Er2Ty3Ui4Op5As6Df7g": ('Weird "Quoted" \\ Name', ROOT_ID),
        }
        # id: (name, folder id, size, mime type)
        self.files = {
            "Zx8cVb7NmL6kJh5GfD4sA1": ("Show.S01E01.1080p.WEB.mkv", "JkFdHblMameU2FT2HbmOmw",
                                       1498112000, "video/x-matroska"),
            "Zx8cVb7NmL6kJh5GfD4sA2": ("Show.S01E02.1080p.WEB.mkv", "JkFdHblMameU2FT2HbmOmw",
                                       1503238553, "video/x-matroska"),
            "Yh6Tg5Rf4Ed3Ws2Qa1Zx0c": ("Bloopers (Director's Cut).mkv", "Qw3rTy9UiOp0AsDfGhJkLz",
                                       312475648, "video/x-matroska"),
            "Uj7Ik8Ol9Pm0Nb1Vc2Xz3a": ("Making of – Épisode 1.mkv", "Bs7Hn2Mk4Lp6Qw8Er0Ty2u",
                                       734003200, "video/x-matroska"),
            "Am3l1eP0ula1nF1lm2001x": ("Le Fabuleux Destin d'Amélie Poulain (2001).mkv",
                                       "Pm4Rt6Yu8Io0Ka2Sd4Fg6h", 9663676416, "video/x-matroska"),
            "Am3l1eP0ula1nSubs2001x": ("Amélie.fr.srt", "Pm4Rt6Yu8Io0Ka2Sd4Fg6h", 98304,
                                       "application/x-subrip"),
            "Sp1r1tedAwayGh1bl12001": ("千と千尋の神隠し (2001).mkv", ROOT_ID, 4187593113,
                                       "video/x-matroska"),
            "Rd3Me4Tx5Tf6Gh7Jk8Lz9x": ("readme.txt", "Wq1Er2Ty3Ui4Op5As6Df7g", 512, "text/plain"),
        }
        # What transfer/directdl can serve at once, by the "src" it is given.
        self.cached = {}
        # What becomes cached after some checks: src: [checks left, content].
        self.fetching = {}
        self.fetching_checks = {}  # src: the checks fetching began with
        self.created = []  # ids made by transfer/create, in order
        self.next_id = 0
        # Where file links point: a made-up CDN, or the mock's own /media/.
        self.link_base = None
        # Links that item/details and folder/list give instead of cdn(name).
        self.links = {}

    def cdn(self, fid, name):
        return self.links.get(fid) or cdn(name, self.link_base)

    def add_season_folder(self):
        """A season folder with names in mixed forms, subtitles beside some
        videos, a subfolder and a name with line breaks."""
        self.folders[SEASON_FOLDER] = ("Show Season 1 (mixed)", ROOT_ID)
        self.folders[EXTRAS_FOLDER] = ("Extras", SEASON_FOLDER)
        for i, name in enumerate(SEASON_MIXED):
            self.files["Sm%020d" % i] = (name, SEASON_FOLDER, 50000 + i,
                                         "application/x-subrip" if name.endswith(".srt")
                                         else "video/x-matroska")
        self.files["Ex00000000000000000001"] = (EXTRA_NAME, EXTRAS_FOLDER, 50000,
                                                "video/x-matroska")
        self.files[HOSTILE_FILE] = ("Local.mkv", ROOT_ID, 1, "video/x-matroska")
        self.links[HOSTILE_FILE] = "file:///etc/hostname"

    def path_of(self, folder_id, name):
        parts, seen = [name], set()
        while folder_id in self.folders and folder_id not in seen:  # a folder may hold itself
            seen.add(folder_id)
            fname, folder_id = self.folders[folder_id]
            parts.insert(0, fname)
        return "/".join(parts)

    def new_id(self):
        self.next_id += 1
        return ("Mk%020d" % self.next_id)[:22]

    def add_namesake(self, name, content):
        """An older finished transfer named like one a test is about to
        add, holding content (rows as pack() makes them); listed first, as
        the service may list it."""
        transfer = {"id": self.new_id(), "name": name, "message": "",
                    "status": "finished", "progress": 1,
                    "src": "magnet:?xt=urn:btih:%040d" % self.next_id,
                    "folder_id": None, "file_id": None}
        self.transfers.insert(0, transfer)
        self.finish(transfer, content)

    def advance(self, src):
        """A check of content being fetched: its transfer runs on, a share
        further for each check, two minutes from the end a check."""
        left, total = self.fetching[src][0], self.fetching_checks[src]
        for t in self.transfers:
            if t["src"] == src and t["folder_id"] is None:
                t.update(status="running", progress=round((total - left) / total, 2),
                         message="Downloading at 1.0 MB/s. ETA is %d minutes" % (2 * left))

    def finish(self, transfer, content):
        """The transfer done, as the service ends one whose content it
        holds: finished, with a folder of the content's files."""
        folder = self.new_id()
        self.folders[folder] = (transfer["name"], ROOT_ID)
        inner = {}  # folders inside the content ("Movie/Subs/x.srt"), by name
        for row in content:
            fid = self.new_id()
            parts = row["path"].split("/")
            name, where = parts[-1], folder
            if len(parts) > 2:
                # A row's "folder_key" puts it in a folder of its own among
                # folders of the same name, as the service may hold them.
                key = (parts[1], row.get("folder_key"))
                if key not in inner:
                    inner[key] = self.new_id()
                    self.folders[inner[key]] = (parts[1], folder)
                where = inner[key]
            self.files[fid] = (name, where, row["size"],
                               "application/x-subrip" if name.endswith(".srt")
                               else "video/x-matroska")
            self.links[fid] = row["link"]
        transfer.update(status="finished", progress=1, message="", folder_id=folder)


# ---------------------------------------------------------------------------
# The server.

class Request:
    """One request as the mock saw it."""

    def __init__(self, method, path, query, headers, body, client_port):
        self.method = method
        self.path = path
        self.endpoint = path[len("/api/"):] if path.startswith("/api/") else None
        self.query = query            # dict of first values
        self.raw_query = ""
        self.headers = headers        # dict, lower-case names
        self.body = body              # bytes
        self.client_port = client_port
        self.form = {}
        self.files = {}               # part name: (filename, bytes)
        ctype = headers.get("content-type", "")
        if ctype.startswith("application/x-www-form-urlencoded"):
            self.form = {k: v[0] for k, v in urllib.parse.parse_qs(
                body.decode("utf-8", "replace"), keep_blank_values=True).items()}
        elif ctype.startswith("multipart/form-data"):
            self._parse_multipart(ctype)

    def _parse_multipart(self, ctype):
        boundary = None
        for piece in ctype.split(";")[1:]:
            k, _, v = piece.strip().partition("=")
            if k == "boundary":
                boundary = v.strip('"').encode()
        if not boundary:
            return
        for part in self.body.split(b"--" + boundary)[1:]:
            if part.startswith(b"--"):
                break
            part = part[2:] if part.startswith(b"\r\n") else part
            head, _, content = part.partition(b"\r\n\r\n")
            if content.endswith(b"\r\n"):
                content = content[:-2]
            name = filename = None
            for line in head.decode("utf-8", "replace").split("\r\n"):
                if line.lower().startswith("content-disposition:"):
                    for item in line.split(";")[1:]:
                        k, _, v = item.strip().partition("=")
                        if k == "name":
                            name = v.strip('"')
                        elif k == "filename":
                            filename = v.strip('"')
            if name is not None:
                if filename is None:
                    self.form[name] = content.decode("utf-8", "replace")
                else:
                    self.files[name] = (filename, content)


class Fault:
    def __init__(self, endpoint, kind, times, **kw):
        self.endpoint = endpoint  # an endpoint such as "account/info", or "*"
        self.kind = kind          # "status", "malformed", "slow", "redirect",
        #                           "unsized" (the usual answer, without a length),
        #                           "drop" (the connection closed, no answer)
        self.times = times        # None: every time
        self.kw = kw


class MockService:
    def __init__(self, api_key=API_KEY, tls=None, clip=None):
        """tls: (certfile, keyfile) to serve https instead of http.
        clip: the bytes of a small video; then every file link points to the
        mock's /media/, which serves the clip (or a subtitle, for .srt names)
        with Range support, and the account holds a season folder."""
        self.api_key = api_key
        self.clip = clip
        self.account = Account()
        self.requests = []
        self.faults = []
        self.pages = {}  # more user links: name: (content type, body)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.mock = self
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
        self.scheme = "https" if tls else "http"
        self.port = self._server.server_address[1]
        self._thread = None
        if clip is not None:
            self.account.link_base = self.base_url + "media/"
            self.account.add_season_folder()
        self._install_links()

    # -- life cycle
    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- addresses
    @property
    def base_url(self):
        return "%s://127.0.0.1:%d/" % (self.scheme, self.port)

    @property
    def api_root(self):
        return self.base_url + "api/"

    def link(self, name):
        return self.base_url + "links/" + name

    # -- control
    def fault(self, endpoint, kind, times=None, **kw):
        """Misbehave on endpoint ("*" for every API endpoint, or a link name
        such as "links/page.html"):
        status (code=, retry_after=, body=), malformed, slow (delay=),
        redirect (location=, code=)."""
        with self._lock:
            self.faults.append(Fault(endpoint, kind, times, **kw))

    def fetched_after(self, src, checks, content):
        """src is not cached until transfer/directdl was asked checks
        times; then it is, and its transfer finishes with content."""
        with self._lock:
            self.account.fetching[src] = [checks, content]
            self.account.fetching_checks[src] = checks

    def requests_to(self, endpoint, method=None):
        with self._lock:
            return [r for r in self.requests
                    if (r.endpoint == endpoint or r.path == "/" + endpoint)
                    and (method is None or r.method == method)]

    def api_requests(self):
        with self._lock:
            return [r for r in self.requests if r.endpoint is not None]

    # -- internals
    def _install_links(self):
        # More pages under /links/, as name: (content type, bytes).
        self.pages = {}
        self.torrent_pack = torrent("Show.S03.1080p.WEB", SEASON3)
        self.torrent_nul = torrent("Tears.of.Steel.2012", [("Tears.of.Steel.mkv", 734003200)],
                                   with_nul=True)
        a = self.account
        b = a.link_base
        a.cached[MAGNET_PACK] = pack("Show.S02.1080p.WEB", SEASON2 + SEASON2_SUBS, b)
        a.cached[MAGNET_MOVIE] = pack("Sintel", [("Sintel.2010.1080p.mkv", 1207959552),
                                                ("Sintel.2010.en.srt", 40960)], b)
        a.cached[MAGNET_SUBS_FOLDER] = pack("Tears.of.Steel.2012", [
            ("Tears.of.Steel.2012.1080p.mkv", 734003200), ("Subs/English.srt", 30000),
            ("Subs/Deutsch.de.srt", 31000)], b)
        a.cached[self.link("show.torrent")] = pack("Show.S03.1080p.WEB", SEASON3, b)
        a.cached[self.link("magnet-answer")] = pack(
            "Big Buck Bunny", [("Big Buck Bunny (2008).mp4", 276134947)], b)
        a.cached[self.link("redirect-magnet")] = a.cached[self.link("magnet-answer")]

    def _take_fault(self, req):
        with self._lock:
            for f in self.faults:
                if req.endpoint is not None:
                    hit = f.endpoint in (req.endpoint, "*")
                else:
                    hit = f.endpoint == req.path.lstrip("/")
                if hit and f.times != 0:
                    if f.times is not None:
                        f.times -= 1
                    return f
        return None

    def _record(self, req):
        with self._lock:
            self.requests.append(req)

    # -- the API
    def api(self, req):
        """Returns (status, headers, body bytes)."""
        if req.query.get("apikey") != self.api_key:
            return _json(NOT_LOGGED_IN)
        handler = {
            "account/info": (("GET",), self._account_info),
            "transfer/list": (("GET", "POST"), self._transfer_list),
            "item/listall": (("GET",), self._item_listall),
            "folder/list": (("GET",), self._folder_list),
            "item/details": (("GET",), self._item_details),
            "transfer/create": (("POST",), self._transfer_create),
            "transfer/directdl": (("POST",), self._transfer_directdl),
            "transfer/delete": (("POST",), self._transfer_delete),
        }.get(req.endpoint)
        if handler is None:
            return 404, {}, b"The requested resource could not be found."
        if req.method not in handler[0]:
            return 405, {}, b"Method Not Allowed"
        with self._lock:
            return _json(handler[1](req))

    def _account_info(self, req):
        return {"status": "success", "customer_id": "1234567", "premium_until": 1767225600,
                "limit_used": 0.0421, "space_used": 18253611008.0}

    def _transfer_list(self, req):
        return {"status": "success", "transfers": self.account.transfers}

    def _item_listall(self, req):
        a = self.account
        return {"status": "success", "files": [
            {"id": fid, "name": name, "created_at": 1700000000, "size": size,
             "mime_type": mime, "virus_scan": "ok", "path": a.path_of(folder, name)}
            for fid, (name, folder, size, mime) in a.files.items()]}

    def _folder_list(self, req):
        a = self.account
        fid = req.query.get("id", ROOT_ID)
        if fid != ROOT_ID and fid not in a.folders:
            return {"status": "error", "message": "Could not decode folder id"}
        name, parent = a.folders.get(fid, ("root", None))
        content = [{"id": sub, "name": n, "type": "folder", "created_at": 1700000100}
                   for sub, (n, p) in a.folders.items() if p == fid]
        content += [{"id": f, "name": n, "type": "file", "created_at": 1700000200, "size": s,
                     "mime_type": m, "link": a.cdn(f, n), "stream_link": None,
                     "transcode_status": "not_applicable", "virus_scan": "ok"}
                    for f, (n, p, s, m) in a.files.items() if p == fid]
        return {"status": "success", "name": name, "parent_id": parent, "folder_id": fid,
                "breadcrumbs": [{"id": ROOT_ID, "name": "root", "parent_id": None}],
                "content": content}

    def _item_details(self, req):
        a = self.account
        fid = req.query.get("id", "")
        if fid not in a.files:
            return {"status": "error", "code": "not_found", "message": "item not found"}
        name, folder, size, mime = a.files[fid]
        return {"status": "success", "id": fid, "name": name, "type": "file", "size": size,
                "created_at": 1700000000, "folder_id": folder, "mime_type": mime,
                "link": a.cdn(fid, name), "stream_link": None, "transcode_status": "good_as_is",
                "virus_scan": "ok"}

    def _transfer_create(self, req):
        a = self.account
        if "file" in req.files:
            filename, content = req.files["file"]
            name = os.path.splitext(filename)[0] if filename else "upload"
            src = None
        elif req.form.get("src"):
            src = req.form["src"]
            if src.startswith("magnet:"):
                dn = urllib.parse.parse_qs(urllib.parse.urlsplit(src).query).get("dn")
                name = dn[0] if dn else "Magnet transfer"
            else:
                name = urllib.parse.unquote(src.rstrip("/").rsplit("/", 1)[-1])
        else:
            return {"status": "error", "message": "src parameter missing"}
        if src is not None and any(t["src"] == src for t in a.transfers):
            return {"status": "error", "message": "You already added this job."}
        tid = a.new_id()
        a.created.append(tid)
        transfer = {"id": tid, "name": name, "message": "", "status": "queued",
                    "progress": 0, "src": src or "", "folder_id": None, "file_id": None}
        a.transfers.append(transfer)
        if src in a.cached:
            a.finish(transfer, a.cached[src])
        return {"status": "success", "id": tid, "name": name, "type": "torrent"}

    def _transfer_directdl(self, req):
        a = self.account
        src = req.form.get("src", "")
        if src in a.fetching:
            a.fetching[src][0] -= 1
            if a.fetching[src][0] <= 0:
                a.cached[src] = a.fetching.pop(src)[1]
                for t in a.transfers:
                    if t["src"] == src and t["folder_id"] is None:
                        a.finish(t, a.cached[src])
            else:
                a.advance(src)
        content = a.cached.get(src)
        if content is None:
            return NOT_CACHED
        first = content[0]
        return {"status": "success", "location": first["link"],
                "filename": first["path"].rsplit("/", 1)[-1], "filesize": first["size"],
                "content": content}

    def _transfer_delete(self, req):
        a = self.account
        tid = req.form.get("id", "")
        for t in a.transfers:
            if t["id"] == tid:
                a.transfers.remove(t)
                return {"status": "success"}
        return {"status": "error", "message": "Transfer not found"}

    # -- the user links
    def user_link(self, req):
        name = req.path[len("/links/"):]
        if name == "magnet-answer":
            return 200, {"Content-Type": "text/plain"}, \
                (MAGNET_ANSWERED + "\r\nsecond line\r\n").encode()
        if name == "redirect-magnet":
            return 302, {"Location": MAGNET_ANSWERED}, b""
        if name == "show.torrent":
            return 200, {"Content-Type": "application/x-bittorrent"}, self.torrent_pack
        if name == "nul.torrent":
            return 200, {"Content-Type": "application/x-bittorrent"}, self.torrent_nul
        if name in self.pages:
            ctype, body = self.pages[name]
            return 200, {"Content-Type": ctype}, body
        if name == "page.html":
            return 200, {"Content-Type": "text/html; charset=utf-8"}, \
                b"<!doctype html><html><body>Nothing to see</body></html>"
        if name in self.pages:
            ctype, body = self.pages[name]
            return 200, {"Content-Type": ctype}, body
        return 404, {}, b"Not Found"


    # -- the files behind the links
    def media(self, req):
        """The clip (or a subtitle), whole or the byte range asked for."""
        name = urllib.parse.unquote(req.path[len("/media/"):])
        if name.lower().endswith(".srt"):
            data, ctype = SUBTITLE, "application/x-subrip"
        else:
            data, ctype = self.clip, "video/x-matroska"
        headers = {"Content-Type": ctype, "Accept-Ranges": "bytes"}
        rng = req.headers.get("range", "")
        if not rng.startswith("bytes="):
            return 200, headers, data
        first, _, last = rng[len("bytes="):].split(",")[0].partition("-")
        try:
            if first:
                start = int(first)
                end = int(last) if last else len(data) - 1
            else:
                start, end = max(0, len(data) - int(last)), len(data) - 1
        except ValueError:
            return 400, {}, b"Bad Range"
        end = min(end, len(data) - 1)
        if start >= len(data) or start > end:
            headers["Content-Range"] = "bytes */%d" % len(data)
            return 416, headers, b""
        headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, len(data))
        return 206, headers, data[start:end + 1]


def _json(obj):
    return 200, {"Content-Type": "application/json"}, \
        json.dumps(obj, ensure_ascii=False).encode("utf-8")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so connection reuse shows
    server_version = "mock"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def do_HEAD(self):
        # The headers a GET would get, without its body.
        self._serve("HEAD")

    def _serve(self, method):
        mock = self.server.mock
        split = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        query = {k: v[0] for k, v in urllib.parse.parse_qs(
            split.query, keep_blank_values=True).items()}
        req = Request(method, split.path, query,
                      {k.lower(): v for k, v in self.headers.items()}, body,
                      self.client_address[1])
        req.raw_query = split.query
        mock._record(req)

        fault = mock._take_fault(req)
        if fault is not None and fault.kind == "drop":
            # The connection closes before any answer, as a restarting
            # server's does.
            self.close_connection = True
            return
        if fault is not None and fault.kind == "slow":
            if mock._stop.wait(fault.kw.get("delay", 5)):
                return
            fault = None
        unsized = fault is not None and fault.kind == "unsized"
        if unsized:
            fault = None
        if fault is not None:
            status, headers, payload = self._faulty(fault)
        elif req.endpoint is not None:
            status, headers, payload = mock.api(req)
        elif split.path.startswith("/links/"):
            status, headers, payload = mock.user_link(req)
        elif split.path.startswith("/media/") and mock.clip is not None:
            status, headers, payload = mock.media(req)
        else:
            status, headers, payload = 404, {}, b"Not Found"
        self._answer(status, headers, payload, sized=not unsized)

    @staticmethod
    def _faulty(fault):
        kw = fault.kw
        if fault.kind == "status":
            headers = {}
            if kw.get("retry_after") is not None:
                headers["Retry-After"] = str(kw["retry_after"])
            default = b"Internal Server Error" if kw.get("code", 500) >= 500 else \
                json.dumps({"status": "error", "message": "rate limit exceeded",
                            "code": "slow_down"}).encode()
            return kw.get("code", 500), headers, kw.get("body", default)
        if fault.kind == "malformed":
            return 200, {"Content-Type": "application/json"}, b'{"status":"success","transfers":['
        if fault.kind == "redirect":
            return kw.get("code", 302), {"Location": kw["location"]}, b""
        raise ValueError(fault.kind)

    def _answer(self, status, headers, payload, sized=True):
        try:
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            if sized:
                self.send_header("Content-Length", str(len(payload)))
            else:
                # No length: the answer ends where the connection does.
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--key", default=API_KEY, help="the API key to accept")
    args = ap.parse_args()
    mock = MockService(api_key=args.key).start()
    print("API root %s  key %s  (Ctrl-C stops)" % (mock.api_root, args.key), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    mock.stop()


if __name__ == "__main__":
    sys.exit(main())
