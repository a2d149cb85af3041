#!/usr/bin/env python3
"""Times the hosts around the plug-in on big accounts: mpv and lvpm.

    hosts.py [--build DIR] [--sizes 10000,100000,1000000] [--repeat 3]
             [--out DIR] [--png FILE] [--json-only]

A lean stand-in for the service, on 127.0.0.1 and in this process, serves an
account of N generated files: one item/listall answer made once per size
(release names in folders, about one file in eleven a subtitle beside its
video), item/details for any id with a link to a short clip that ffmpeg
makes, and the clip itself (with byte ranges). For each N it measures, as
wall time from the program's start:

- ``mpv pz://files``: until the first frame has played (``time-pos`` above 0,
  read through mpv's IPC socket), and the stand-in's own view of the
  plug-in's part: from the listing's last byte sent to the first entry's
  item/details request (the plug-in reading the answer and making the
  playlist, and mpv taking the playlist in);
- mpv opening an M3U file of the same entries (titles and direct links),
  until the first frame;
- ``cvlc pz://files`` and cvlc opening the same M3U file (VLC 3, headless,
  as nobody when run as root), until the stand-in sees VLC's first request
  for media;
- Kodi's ``Files.GetDirectory`` of ``pz://files/`` through the add-on and of
  the same M3U file, each in a fresh headless Kodi (kodi.py's harness), up to
  LVPM_BENCH_KODI_MAX files (100,000 by default);
- ``lvpm ls files`` as a table and ``lvpm --json ls files``, into a pipe and
  into a terminal (a pty 160 columns wide), each until lvpm has exited.

Peak memory is each program's maximum resident set, as /usr/bin/time reports it.
Each figure is the median of --repeat runs. Writes hosts.json and prints the
Markdown table, then the players side by side (ours against the player's own
M3U, time and peak memory, and their ratios); --png draws cost per entry
against N.
"""
import argparse
import fcntl
import http.server
import json
import os
import pty
import select
import shutil
import socket
import socketserver
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
KEY = "benchkey0123456789ab"
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
PTY_COLUMNS = 160
RUN_TIMEOUT_S = 600
MPV_TIMEOUT_S = 180  # to the first frame; beyond it the run counts as timed out
# To VLC's first media request: its own M3U of a million entries took 124 s.
VLC_TIMEOUT_S = int(os.environ.get("LVPM_BENCH_VLC_TIMEOUT", "400"))
NOBODY = 65534
# Kodi takes minutes for a directory of a million entries of its own; it is
# measured up to this many files unless told otherwise.
KODI_MAX_FILES = int(os.environ.get("LVPM_BENCH_KODI_MAX", "100000"))


# ---------------------------------------------------------------------------
# The account.

def file_id(i):
    """A 22-character URL-safe id, distinct for each i."""
    out = []
    x = i * 2654435761 + 12345
    for _ in range(22):
        out.append(ALPHABET[x & 63])
        x = (x >> 6) ^ (x * 31 + i)
    return "".join(out)[:14] + "%08d" % i


SHOWS = ["The.Long.Road.Home", "Ocean.Deep", "City.of.Glass", "Northern.Lights",
         "A.Quiet.Place.to.Stay", "Midnight.Express.Line", "Über.die.Brücke",
         "Les.Misérables.Revisited", "Star.Gazers", "The.Last.Orchard"]


def rows(n):
    """(id, name, path, size, mime) of n files: seasons of ten episodes, one
    English subtitle after every ten videos' worth of files."""
    for i in range(n):
        show = SHOWS[(i // 1100) % len(SHOWS)]
        season = (i // 110) % 30 + 1
        k = i % 11
        episode = (i // 11) % 10 + 1
        group = "%s.S%02d.1080p.WEB-DL.x264-GRP%d" % (show, season, (i // 1100) % 97)
        base = "%s.S%02dE%02d.1080p.WEB-DL.x264-GRP%d" % (show, season, episode, (i // 1100) % 97)
        if k == 10:
            name, mime, size = base + ".en.srt", "application/x-subrip", 40000 + i % 9000
        else:
            name, mime, size = (base + ".v%d.mkv" % k if k else base + ".mkv",
                                "video/x-matroska", 1000000000 + i * 7919 % 900000000)
        yield file_id(i), name, group + "/" + name, size, mime


def listall_answer(n):
    parts = []
    for fid, name, path, size, mime in rows(n):
        parts.append(json.dumps({"id": fid, "name": name, "created_at": 1700000000 + n,
                                 "size": size, "mime_type": mime, "virus_scan": "ok",
                                 "path": path}, ensure_ascii=False, separators=(",", ":")))
    return ('{"status":"success","files":[' + ",".join(parts) + "]}").encode("utf-8")


def m3u(n, base):
    lines = ["#EXTM3U"]
    for fid, name, _path, _size, _mime in rows(n):
        if name.endswith(".srt"):
            continue
        lines.append("#EXTINF:-1," + name)
        lines.append("%s/clip/%s.mkv" % (base, fid))
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# The stand-in service.

class Service:
    def __init__(self, clip):
        self.clip = clip
        self.listall = b""
        self.listall_sent = None   # monotonic time of the listing's last byte
        self.details_asked = None  # monotonic time of the first item/details
        self.media_asked = None    # monotonic time of VLC's first media request
        self.unknown = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                service.serve(self)

            def do_POST(self):
                service.serve(self)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                # A player ended in the middle of a request (VLC is stopped
                # at its first media request) is no fault of the stand-in.
                if not isinstance(sys.exc_info()[1], (ConnectionError, BrokenPipeError)):
                    super().handle_error(request, client_address)

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def reset(self):
        self.listall_sent = None
        self.details_asked = None
        self.media_asked = None

    def serve(self, h):
        u = urllib.parse.urlsplit(h.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        n = int(h.headers.get("Content-Length") or 0)
        if n:
            h.rfile.read(n)
        if u.path == "/api/item/listall":
            self.answer(h, 200, "application/json", self.listall)
            self.listall_sent = time.monotonic()
        elif u.path == "/api/item/details":
            if self.details_asked is None:
                self.details_asked = time.monotonic()
            fid = q.get("id", "")
            body = json.dumps({"status": "success", "id": fid, "name": "Clip %s.mkv" % fid,
                               "type": "file", "size": len(self.clip),
                               "created_at": 1700000000, "mime_type": "video/x-matroska",
                               "link": "%s/clip/%s.mkv" % (self.base, fid),
                               "stream_link": None, "transcode_status": "not_applicable",
                               "virus_scan": "ok"}).encode()
            self.answer(h, 200, "application/json", body)
        elif u.path.startswith("/clip/"):
            # VLC's own: a request of the mpv run before may still come in.
            if self.media_asked is None and "VLC" in h.headers.get("User-Agent", ""):
                self.media_asked = time.monotonic()
            self.media(h)
        else:
            self.unknown.append(u.path)
            self.answer(h, 404, "text/plain", b"not found")

    @staticmethod
    def answer(h, status, ctype, body, headers=()):
        try:
            h.send_response(status)
            h.send_header("Content-Type", ctype)
            h.send_header("Content-Length", str(len(body)))
            for k, v in headers:
                h.send_header(k, v)
            h.end_headers()
            h.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def media(self, h):
        data = self.clip
        rng = h.headers.get("Range", "")
        if not rng.startswith("bytes="):
            return self.answer(h, 200, "video/x-matroska", data, [("Accept-Ranges", "bytes")])
        first, _, last = rng[len("bytes="):].split(",")[0].partition("-")
        start = int(first) if first else max(0, len(data) - int(last))
        end = min(int(last) if first and last else len(data) - 1, len(data) - 1)
        if start > end:
            return self.answer(h, 416, "text/plain", b"",
                               [("Content-Range", "bytes */%d" % len(data))])
        self.answer(h, 206, "video/x-matroska", data[start:end + 1],
                    [("Accept-Ranges", "bytes"),
                     ("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))])


# ---------------------------------------------------------------------------
# Running the hosts.

def measured(cmd, rss_file):
    """cmd run under /usr/bin/time, which writes its peak resident set (KiB)
    to rss_file. (The child of this script would not do: Linux keeps the
    high-water mark across fork and exec, so every child would start from
    this script's own resident set, which holds the answer.)"""
    return ["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd


def wait_child(p, deadline, rss_file):
    """Waits for p (started with measured() in a session of its own); returns
    the program's peak resident set in MiB."""
    while True:
        pid, status, _ru = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            p.returncode = os.waitstatus_to_exitcode(status)
            break
        if time.monotonic() > deadline:
            os.killpg(p.pid, 9)
            deadline = float("inf")
        time.sleep(0.002)
    try:
        with open(rss_file, encoding="ascii") as f:
            return int(f.read().split()[-1]) / 1024.0
    except (OSError, ValueError, IndexError):
        return None


def environment():
    e = {k: v for k, v in os.environ.items() if not k.startswith("PREMIUMIZE")}
    e["PREMIUMIZE_API_KEY"] = KEY
    return e


def run_lvpm(build, service, args, tty):
    """Wall seconds and peak MiB of one lvpm run, its output drained from a
    pipe or a pty."""
    rss_file = os.path.join(tempfile.gettempdir(), "lvpm-hosts-rss-%d" % os.getpid())
    cmd = measured([os.path.join(build, "bin", "lvpm"), "--quiet", "--api-root",
                    service.base + "/api/"] + args, rss_file)
    start = time.monotonic()
    if tty:
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, PTY_COLUMNS, 0, 0))
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST  # no NL -> CRNL: the bytes as lvpm wrote them
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        p = subprocess.Popen(cmd, stdout=slave, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, env=environment(),
                             start_new_session=True)
        os.close(slave)
        src = master
    else:
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, env=environment(),
                             start_new_session=True)
        src = p.stdout.fileno()
    out_bytes = 0
    while True:
        try:
            chunk = os.read(src, 1 << 20)
        except OSError:  # the pty's other side closed
            break
        if not chunk:
            break
        out_bytes += len(chunk)
    peak = wait_child(p, start + RUN_TIMEOUT_S, rss_file)
    elapsed = time.monotonic() - start
    err = p.stderr.read().decode("utf-8", "replace")
    if tty:
        os.close(master)
    if p.returncode != 0:
        raise RuntimeError("lvpm %s failed (%d): %s" % (" ".join(args), p.returncode, err.strip()))
    return elapsed, peak, out_bytes


def ipc_first_frame(sock_path, deadline):
    """Waits for mpv's IPC socket and then for time-pos above 0."""
    while not os.path.exists(sock_path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    while True:
        try:
            s.connect(sock_path)
            break
        except (ConnectionRefusedError, FileNotFoundError):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.002)
    s.sendall(b'{"command":["observe_property",1,"time-pos"]}\n')
    buf = b""
    try:
        while time.monotonic() < deadline:
            r, _, _ = select.select([s], [], [], 0.5)
            if not r:
                continue
            chunk = s.recv(65536)
            if not chunk:
                return False
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                msg = json.loads(line)
                if msg.get("event") == "property-change" and msg.get("name") == "time-pos" \
                        and isinstance(msg.get("data"), (int, float)) and msg["data"] > 0:
                    s.sendall(b'{"command":["quit"]}\n')
                    return True
        return False
    finally:
        s.close()


def run_mpv(build, service, target, tmp, pz=True):
    """Seconds to the first frame and peak MiB of one mpv run."""
    sock_path = os.path.join(tmp, "mpv.sock")
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    cmd = [shutil.which("mpv") or "mpv", "--no-config", "--vo=null", "--ao=null",
           "--really-quiet", "--input-ipc-server=" + sock_path]
    if pz:
        cmd += ["--script=" + os.path.join(build, "tools", "mpv", "pz.so"),
                "--script-opts=pz-api-root=%s/api/,pz-timeout=600" % service.base]
    cmd.append(target)
    rss_file = os.path.join(tmp, "mpv.rss")
    service.reset()
    start = time.monotonic()
    p = subprocess.Popen(measured(cmd, rss_file), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=environment(), start_new_session=True)
    ok = ipc_first_frame(sock_path, start + MPV_TIMEOUT_S)
    elapsed = time.monotonic() - start
    if not ok:
        os.killpg(p.pid, 9)
    err_thread_out = []
    t = threading.Thread(target=lambda: err_thread_out.append(p.stderr.read()))
    t.start()
    peak = wait_child(p, time.monotonic() + 30, rss_file)
    t.join()
    if not ok:
        raise RuntimeError("mpv %s showed no frame within %d s: %s" % (
            target[:60], MPV_TIMEOUT_S, err_thread_out[0].decode("utf-8", "replace")[-400:]))
    plugin_s = None
    if pz and service.listall_sent is not None and service.details_asked is not None:
        plugin_s = service.details_asked - service.listall_sent
    return elapsed, peak, plugin_s


def vlc_module_dir(build):
    return os.path.join(build, "tools", "vlc")


def as_nobody(paths):
    """The prefix that runs cvlc as nobody when this script runs as root
    (VLC refuses root), after checking that nobody can read paths."""
    if os.geteuid() != 0:
        return []
    prefix = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
    for path in paths:
        if subprocess.run(prefix + ["test", "-r", path]).returncode != 0:
            raise RuntimeError("cvlc runs as nobody, who cannot read %s" % path)
    return prefix


def vlc_child(pid):
    """The program /usr/bin/time started (setpriv and cvlc exec into vlc)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid), encoding="ascii") as f:
            kids = f.read().split()
        return int(kids[0]) if kids else None
    except (OSError, ValueError):
        return None


def run_vlc(build, service, target, tmp, pz=True):
    """Seconds to VLC's first media request and its peak MiB. VLC is ended
    there (it would play on through the playlist), by a signal to vlc
    itself, so that /usr/bin/time still reports its peak."""
    home = os.path.join(tmp, "vlc-home")
    os.makedirs(home, exist_ok=True)
    os.chmod(tmp, 0o755)
    os.chmod(home, 0o777)
    cvlc = shutil.which("cvlc") or "cvlc"
    module = os.path.join(vlc_module_dir(build), "libpz_plugin.so")
    cmd = as_nobody([module] if pz else [target]) + [
        cvlc, "-I", "dummy", "--no-video", "--aout=dummy", "--no-dbus", "--quiet",
        "--play-and-exit"]  # so that a failed open ends the run at once
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "LANG": "C.UTF-8"}
    if pz:
        cmd.append("--pz-api-root=%s/api/" % service.base)
        cmd.append("--pz-timeout=600")
        env["VLC_PLUGIN_PATH"] = vlc_module_dir(build)
        env["PREMIUMIZE_API_KEY"] = KEY
    cmd.append(target)
    rss_file = os.path.join(tmp, "vlc.rss")
    if os.path.exists(rss_file):
        os.unlink(rss_file)
    service.reset()
    start = time.monotonic()
    p = subprocess.Popen(measured(cmd, rss_file), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=env, cwd=home, start_new_session=True)
    deadline = start + VLC_TIMEOUT_S
    while service.media_asked is None and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    asked = service.media_asked
    child = vlc_child(p.pid)
    if child is not None:
        try:
            os.kill(child, 9)
        except ProcessLookupError:
            pass
    peak = wait_child(p, time.monotonic() + 30, rss_file) if p.returncode is None else None
    if asked is None:
        if child is None:
            raise RuntimeError("cvlc %s ended without asking for media" % target[:60])
        raise RuntimeError("cvlc %s asked for no media within %d s" % (target[:60], VLC_TIMEOUT_S))
    return asked - start, peak


def run_kodi(build, service, listing, tmp):
    """Seconds of Kodi's Files.GetDirectory of listing (pz://files/ through
    the add-on, or the M3U file) and Kodi's peak MiB, from a fresh headless
    Kodi each time (kodi.py; the first second played is its own figure)."""
    import kodi as kodi_bench  # Kodi's harness only when Kodi is measured
    kodi_bench.test_kodi.ADDON = os.path.join(build, "tools", "kodi", "vfs.pz")
    kodi_bench.test_kodi.KODI = kodi_bench.test_kodi.KODI or "kodi"
    settings = {"api-key": KEY, "api-root": service.base + "/api/", "timeout": "600"}
    service.reset()
    kodi = kodi_bench.test_kodi.Kodi(settings, ("pz://", tmp + "/"))
    try:
        kodi.start()
        start = time.monotonic()
        msg = kodi.rpc.call("Files.GetDirectory", {"directory": listing, "media": "files"},
                            timeout=kodi_bench.LIST_TIMEOUT_S)
        listed = time.monotonic() - start
        if "error" in msg:
            raise RuntimeError("Kodi listing %s: %s" % (listing, msg["error"]))
        peak = kodi_bench.peak_mib(kodi_bench.kodi_pid(kodi))
        if kodi.quit() != 0:
            raise RuntimeError("Kodi did not end cleanly")
        return listed, peak
    finally:
        kodi.kill()


def make_clip(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                    "-f", "lavfi", "-i", "sine=duration=2",
                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                    "-shortest", path], check=True, timeout=120)
    with open(path, "rb") as f:
        return f.read()


def median_of(runs, fn):
    results = [fn() for _ in range(runs)]
    out = []
    for i in range(len(results[0])):
        vals = [r[i] for r in results if r[i] is not None]
        out.append(statistics.median(vals) if vals else None)
    return out


MEASURES = [
    # key, label
    ("mpv_pz", "`mpv pz://files`, start to first frame"),
    ("mpv_pz_plugin", "of which: listing's last byte to the first entry's request"),
    ("mpv_m3u", "mpv opening an M3U file of the same entries, to first frame"),
    ("vlc_pz", "`cvlc pz://files`, start to its first media request"),
    ("vlc_m3u", "cvlc opening the same M3U file, to its first media request"),
    ("kodi_pz", "Kodi: `Files.GetDirectory` of pz://files/ through vfs.pz"),
    ("kodi_m3u", "Kodi: `Files.GetDirectory` of the same M3U file"),
    ("lvpm_table_pipe", "`lvpm ls files` (table) into a pipe"),
    ("lvpm_json_pipe", "`lvpm --json ls files` into a pipe"),
    ("lvpm_table_pty", "`lvpm ls files` (table) into a terminal"),
    ("lvpm_json_pty", "`lvpm --json ls files` into a terminal"),
]


def measure(build, sizes, repeat, only_lvpm, only=None):
    results = {"sizes": sizes, "runs": repeat, "answer_mb": {}, "entries": {},
               "seconds": {}, "peak_mb": {}}
    with tempfile.TemporaryDirectory(prefix="lvpm-hosts-") as tmp:
        clip = make_clip(os.path.join(tmp, "clip.mkv"))
        with Service(clip) as service:
            for n in sizes:
                t0 = time.monotonic()
                service.listall = listall_answer(n)
                playlist = m3u(n, service.base)
                m3u_path = os.path.join(tmp, "same.m3u")
                with open(m3u_path, "w", encoding="utf-8") as f:
                    f.write(playlist)
                results["answer_mb"][n] = len(service.listall) / 1e6
                results["entries"][n] = playlist.count("\n#EXTINF")
                print("N=%d: answer %.1f MB (%.0f bytes a file), made in %.1f s" % (
                    n, len(service.listall) / 1e6, len(service.listall) / n,
                    time.monotonic() - t0), file=sys.stderr, flush=True)
                sec, peak = {}, {}
                r = max(1, repeat if n < 1000000 else min(repeat, 2))
                runs = [
                    ("lvpm_table_pipe", lambda: run_lvpm(build, service, ["ls", "files"], False)),
                    ("lvpm_json_pipe", lambda: run_lvpm(build, service, ["--json", "ls", "files"], False)),
                    ("lvpm_table_pty", lambda: run_lvpm(build, service, ["ls", "files"], True)),
                    ("lvpm_json_pty", lambda: run_lvpm(build, service, ["--json", "ls", "files"], True)),
                ]
                if not only_lvpm:
                    runs = [("mpv_pz", lambda: run_mpv(build, service, "pz://files", tmp)),
                            ("mpv_m3u", lambda: run_mpv(build, service, m3u_path, tmp, pz=False)),
                            ("vlc_pz", lambda: run_vlc(build, service, "pz://files", tmp)),
                            ("vlc_m3u", lambda: run_vlc(build, service, m3u_path, tmp, pz=False)),
                            ] + runs
                if not only_lvpm and n <= KODI_MAX_FILES:
                    runs += [("kodi_pz", lambda: run_kodi(build, service, "pz://files/", tmp)),
                             ("kodi_m3u", lambda: run_kodi(build, service, m3u_path, tmp))]
                for key, fn in runs:
                    if only and key not in only:
                        continue
                    try:
                        vals = median_of(r, fn)
                    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                        print("  %s: %s" % (key, e), file=sys.stderr, flush=True)
                        sec[key] = None
                        results.setdefault("failures", {}).setdefault(str(n), {})[key] = \
                            str(e).splitlines()[0][:200]
                        continue
                    sec[key], peak[key] = vals[0], vals[1]
                    if key == "mpv_pz":
                        sec["mpv_pz_plugin"] = vals[2]
                    print("  %s: %.3f s, %s MiB" % (key, vals[0], "%.0f" % vals[1] if vals[1] else "?"),
                          file=sys.stderr, flush=True)
                results["seconds"][n] = sec
                results["peak_mb"][n] = peak
            if service.unknown:
                print("unanswered requests: %s" % sorted(set(service.unknown)), file=sys.stderr)
    return results


def fmt_n(n):
    return "%dk" % (n // 1000) if n % 1000 == 0 else str(n)


def table(res):
    sizes = res["sizes"]
    key = lambda n: n if n in res["seconds"] else str(n)  # JSON keys are text
    out = ["| measured (median of %d runs, 2 at 1M) | %s |" % (
        res["runs"], " | ".join(fmt_n(n) for n in sizes)), "|---|" + "---:|" * len(sizes)]
    out.append("| item/listall answer, MB | %s |" % " | ".join(
        "%.1f" % res["answer_mb"][key(n)] for n in sizes))
    for k, label in MEASURES:
        cells = []
        for n in sizes:
            s = res["seconds"][key(n)].get(k)
            p = res["peak_mb"][key(n)].get(k)
            if s is None:
                why = res.get("failures", {}).get(str(n), {}).get(k, "")
                cells.append(("> %d s" % MPV_TIMEOUT_S if "within" in why else "failed")
                             if k in res["seconds"][key(n)] else "")
                continue
            c = "%.2f s" % s
            if p:
                c += ", %.0f MiB" % p
            cells.append(c)
        out.append("| %s | %s |" % (label, " | ".join(cells)))
    ratios = []
    for n in sizes:
        s = res["seconds"][key(n)]
        parts = []
        for form in ("pipe", "pty"):
            t, j = s.get("lvpm_table_" + form), s.get("lvpm_json_" + form)
            if t and j:
                parts.append("%s %.2f" % (form, t / j))
        if s.get("mpv_pz") and s.get("mpv_m3u"):
            parts.append("mpv %.2f" % (s["mpv_pz"] / s["mpv_m3u"]))
        ratios.append(", ".join(parts))
    out.append("| ratios: table / json (pipe, pty); pz / M3U | %s |" % " | ".join(ratios))
    return "\n".join(out)


PLAYERS = [("mpv", "mpv_pz", "mpv_m3u", "first frame"),
           ("VLC", "vlc_pz", "vlc_m3u", "first media request"),
           ("Kodi", "kodi_pz", "kodi_m3u", "Files.GetDirectory")]


def side_by_side(res):
    """Each player at each size: ours against its own M3U, and the ratios."""
    key = lambda n: n if n in res["seconds"] else str(n)
    out = ["| player | files | entries | pz://files | own M3U | time ratio "
           "| pz peak MiB | M3U peak MiB | memory ratio |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, ours, own, until in PLAYERS:
        for n in res["sizes"]:
            sec = res["seconds"].get(key(n), {})
            if ours not in sec and own not in sec:
                continue
            peak = res["peak_mb"].get(key(n), {})
            why = res.get("failures", {}).get(str(n), {})

            def cell(k, fmt, d):
                v = d.get(k)
                if v is not None:
                    return fmt % v
                return "timed out" if "within" in why.get(k, "") else "failed" if k in sec else ""

            def ratio(d):
                a, b = d.get(ours), d.get(own)
                return "%.2fx" % (a / b) if a and b else ""
            out.append("| %s (%s) | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                name, until, fmt_n(n), "{:,}".format(res["entries"][key(n)]),
                cell(ours, "%.2f s", sec), cell(own, "%.2f s", sec), ratio(sec),
                cell(ours, "%.0f", peak), cell(own, "%.0f", peak), ratio(peak)))
    return "\n".join(out)


def plot(res, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    sizes = res["sizes"]
    key = lambda n: n if n in res["seconds"] else str(n)
    fig, ax = plt.subplots(figsize=(10, 4.8))
    for k, label in MEASURES:
        xs, ys = [], []
        for n in sizes:
            s = res["seconds"][key(n)].get(k)
            if s:
                xs.append(n)
                ys.append(s / n * 1e6)
        if xs:
            shown = label.replace("`", "")
            if k == "mpv_pz_plugin":
                shown = "mpv pz://files: listing sent to first entry asked"
            ax.plot(xs, ys, marker="o", label=shown)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("files in the account")
    ax.set_ylabel("µs per file (wall time / N)")
    ax.set_title("hosts: cost per entry")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build-bench"))
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--out", default=None, help="folder for hosts.json (default BUILD/bench)")
    ap.add_argument("--png", default=None)
    ap.add_argument("--lvpm-only", action="store_true")
    ap.add_argument("--only", default="", help="comma-separated measures to run "
                    "(mpv_pz, mpv_m3u, lvpm_table_pipe, ...); default all")
    ap.add_argument("--table-from", default=None, help="print the table of a hosts.json")
    a = ap.parse_args()
    if a.table_from:
        with open(a.table_from, encoding="utf-8") as f:
            res = json.load(f)
    else:
        res = measure(os.path.abspath(a.build), [int(x) for x in a.sizes.split(",")],
                      a.repeat, a.lvpm_only, set(filter(None, a.only.split(","))))
        out = a.out or os.path.join(a.build, "bench")
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "hosts.json"), "w", encoding="utf-8") as f:
            json.dump(res, f, indent=1)
    print(table(res))
    print()
    print(side_by_side(res))
    if a.png:
        plot(res, a.png)


if __name__ == "__main__":
    main()
