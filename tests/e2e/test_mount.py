"""End-to-end tests: lvpm mount, real FUSE mounts against the mock service.

Paths come from the environment: LVPM_BIN (lvpm, which runs lvpm-mount
beside it), FFMPEG_BIN, FFPROBE_BIN and MPV_BIN. Every test starts its own
mock on a random loopback port and its own mount in a scratch folder, and
unmounts it again however the test ends. The machines that run these tests
have /dev/fuse and fusermount3: without them the tests fail, they never
skip.
"""

import errno
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mock_service"))

import mock_premiumize as mockmod  # noqa: E402
from mock_premiumize import MockService  # noqa: E402

LVPM = os.environ.get("LVPM_BIN", "lvpm")
FFMPEG = os.environ.get("FFMPEG_BIN") or "ffmpeg"
FFPROBE = os.environ.get("FFPROBE_BIN") or "ffprobe"
MPV = os.environ.get("MPV_BIN") or "mpv"
KEY = mockmod.API_KEY
WORK = tempfile.TemporaryDirectory(prefix="lvpm-mount-")
CLIP = mockmod.make_clip(FFMPEG, os.path.join(WORK.name, "clip.mkv"))
# Bytes that are not a clip but long enough for windows and seeks.
BIG = random.Random(5).randbytes(6 << 20)

EPISODE = "Show.S01.1080p.WEB/Show.S01E01.1080p.WEB.mkv"
EPISODE_ID = "Zx8cVb7NmL6kJh5GfD4sA1"


def fuse_missing():
    missing = [what for what, there in (("/dev/fuse", os.path.exists("/dev/fuse")),
                                        ("fusermount3", shutil.which("fusermount3")))
               if not there]
    return ", ".join(missing)


def is_mounted(path):
    """Whether the kernel lists a mount on path, also one whose file system
    has died (which mountpoint(1) cannot stat, and so calls no mount)."""
    want = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        for line in f:
            target = line.split()[1].replace("\\040", " ")
            if target == want:
                return True
    return False


def mount_options(path):
    """The options the kernel lists for the mount on path."""
    want = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            if fields[1] == want:
                return fields[3].split(",")
    return []


def media_path(mock, fid):
    """The path of a file's link on the mock, as its requests show it."""
    return urllib.parse.urlsplit(mock.account.cdn(fid, mock.account.files[fid][0])).path


class Mount:
    """One lvpm mount process, started by a test."""

    def __init__(self, proc, point, out_path):
        self.proc = proc
        self.point = point
        self.out_path = out_path

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def path(self, rel):
        return os.path.join(self.point, rel)


class MountCase(unittest.TestCase):
    content = CLIP

    def setUp(self):
        self.mock = MockService(clip=self.content)
        # The listing's sizes are those of the bytes the mock serves.
        for fid, (name, folder, _, mime) in list(self.mock.account.files.items()):
            size = len(mockmod.SUBTITLE) if name.lower().endswith(".srt") else len(self.content)
            self.mock.account.files[fid] = (name, folder, size, mime)
        self.mock.start()
        self.addCleanup(self.mock.stop)
        self.tmp = tempfile.mkdtemp(dir=WORK.name)
        # A name of its own, by which a test finds its daemon.
        self.point = os.path.join(self.tmp, "mnt-" + os.path.basename(self.tmp))
        os.mkdir(self.point)

    def add_file(self, fid, path, size=None):
        """A file whose service path is exactly path."""
        self.mock.account.files[fid] = (path, "not-a-folder",
                                        len(self.content) if size is None else size,
                                        "video/x-matroska")

    def environment(self, key):
        e = {k: v for k, v in os.environ.items() if k != "PREMIUMIZE_API_KEY"}
        e["XDG_CONFIG_HOME"] = self.tmp
        if key is not None:
            e["PREMIUMIZE_API_KEY"] = key
        return e

    def run_mount(self, *opts, key=KEY, wait=True, api_root=True, relative=False):
        """Starts lvpm mount on self.point (named relative to its folder, with
        relative); with wait, until it is mounted."""
        out_path = os.path.join(self.tmp, "out-%d.log" % len(os.listdir(self.tmp)))
        cmd = [LVPM, "mount"]
        if api_root:
            cmd += ["--api-root", self.mock.api_root]
        cmd += ["--timeout", "3"] + list(opts)
        cmd.append(os.path.basename(self.point) if relative else self.point)
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(cmd, env=self.environment(key), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT,
                                    cwd=os.path.dirname(self.point))
        m = Mount(proc, self.point, out_path)
        self.addCleanup(self.unmount, m)
        if wait:
            deadline = time.monotonic() + 15
            while not is_mounted(self.point):
                if proc.poll() is not None or time.monotonic() > deadline:
                    self.fail("not mounted (exit %s): %s" % (proc.poll(), m.output()))
                time.sleep(0.02)
        return m

    def unmount(self, m):
        if is_mounted(m.point):
            subprocess.run(["fusermount3", "-u", m.point], capture_output=True)
        if is_mounted(m.point):
            subprocess.run(["fusermount3", "-u", "-z", m.point], capture_output=True)
        if m.proc.poll() is None:
            try:
                m.proc.wait(10)
            except subprocess.TimeoutExpired:
                m.proc.kill()
                m.proc.wait()
        self.check_output(m.output())

    def check_output(self, out):
        self.assertNotIn(KEY, out, "the API key leaked")
        self.assertNotIn("AddressSanitizer", out)
        self.assertNotIn("runtime error", out)

    def ended(self, m, timeout=10):
        code = m.proc.wait(timeout)
        self.assertFalse(is_mounted(m.point), "still mounted")
        return code


class Reads(MountCase):
    def test_a_whole_file_and_random_offsets_byte_for_byte(self):
        m = self.run_mount()
        path = m.path(EPISODE)
        self.assertEqual(os.stat(path).st_size, len(CLIP))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), CLIP)
        rng = random.Random(3)
        fd = os.open(path, os.O_RDONLY)
        try:
            for _ in range(200):
                off = rng.randrange(len(CLIP) + 10)
                n = rng.choice([1, 7, 4096, 65536, 300000])
                self.assertEqual(os.pread(fd, n, off), CLIP[off:off + n], (off, n))
        finally:
            os.close(fd)

    def test_ffprobe_and_mpv_play_from_the_mount(self):
        m = self.run_mount()
        path = m.path(EPISODE)
        probe = subprocess.run([FFPROBE, "-v", "error", "-show_entries", "format=duration",
                                "-of", "csv=p=0", path], capture_output=True, text=True,
                               timeout=60)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        self.assertAlmostEqual(float(probe.stdout), 2.0, delta=0.2)
        play = subprocess.run([MPV, "--no-config", "--vo=null", "--ao=null", "--ao-null-untimed",
                               "--untimed", path], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(play.returncode, 0, play.stdout + play.stderr)
        self.assertIn("(End of file)", play.stdout)

    def test_a_link_that_expired_is_resolved_again_once(self):
        self.mock.fault(media_path(self.mock, EPISODE_ID).lstrip("/"), "status",
                        times=1, code=403, body=b"expired")
        m = self.run_mount()
        with open(m.path(EPISODE), "rb") as f:
            self.assertEqual(f.read(), CLIP)
        self.assertEqual(len(self.mock.requests_to("item/details")), 2)

    def test_a_link_that_stays_gone_gives_eio_after_one_new_link(self):
        self.mock.fault(media_path(self.mock, EPISODE_ID).lstrip("/"), "status",
                        code=410, body=b"gone")
        m = self.run_mount()
        with open(m.path(EPISODE), "rb") as f:
            with self.assertRaises(OSError) as err:
                f.read()
        self.assertEqual(err.exception.errno, errno.EIO)
        self.assertEqual(len(self.mock.requests_to("item/details")), 2)

    def test_a_stalled_media_server_gives_eio_in_time_and_the_mount_lives_on(self):
        self.mock.fault(media_path(self.mock, EPISODE_ID).lstrip("/"), "slow", delay=30)
        m = self.run_mount("--timeout", "2")
        start = time.monotonic()
        with open(m.path(EPISODE), "rb") as f:
            with self.assertRaises(OSError) as err:
                f.read(4096)
        self.assertEqual(err.exception.errno, errno.EIO)
        # The timeout, a new link and the timeout again, with room to spare.
        self.assertLess(time.monotonic() - start, 9)
        other = m.path("Show.S01.1080p.WEB/Show.S01E02.1080p.WEB.mkv")
        with open(other, "rb") as f:
            self.assertEqual(f.read(), CLIP)
        self.assertIn("Show.S01E02.1080p.WEB.mkv", os.listdir(m.path("Show.S01.1080p.WEB")))

    def test_links_to_this_machine_or_no_web_link_are_not_fetched(self):
        local = "Lo0pbackL1nkF1le000000"
        self.add_file(local, "Loopback.mkv")
        self.mock.account.links[local] = "http://localhost:%d/media/x.mkv" % self.mock.port
        m = self.run_mount()
        for name in ("Loopback.mkv", "Local.mkv"):
            with self.assertRaises(OSError) as err:
                open(m.path(name), "rb").close()
            self.assertEqual(err.exception.errno, errno.EIO, name)
        self.assertEqual([r for r in self.mock.requests if r.path.startswith("/media/")], [])
        self.assertIn("private address", m.output())

    def test_writes_are_refused(self):
        m = self.run_mount()
        for flags in (os.O_WRONLY, os.O_RDWR, os.O_WRONLY | os.O_CREAT):
            with self.assertRaises(OSError) as err:
                os.close(os.open(m.path(EPISODE), flags))
            self.assertIn(err.exception.errno, (errno.EROFS, errno.EACCES))
        with self.assertRaises(OSError):
            os.mkdir(m.path("new"))


class BigReads(MountCase):
    content = BIG

    def test_a_sequential_read_is_one_stream_over_the_same_connection(self):
        # A timeout long enough that no pause of a busy machine ends the
        # stream for want of a reader.
        m = self.run_mount("--read-ahead", "2", "--timeout", "20")
        with open(m.path(EPISODE), "rb") as f:
            self.assertEqual(f.read(), BIG)
        ranges = [r.headers["range"] for r in self.mock.requests
                  if r.path.startswith("/media/")]
        # The first window, then one request from where it ended to the end.
        self.assertEqual(len(ranges), 2, ranges)
        self.assertRegex(ranges[0], r"^bytes=0-\d+$")
        first_end = int(ranges[0].split("-")[1])
        self.assertEqual(ranges[1], "bytes=%d-" % (first_end + 1))
        ports = {r.client_port for r in self.mock.requests if r.path.startswith("/media/")}
        self.assertEqual(len(ports), 1)

    def test_a_reader_that_pauses_reads_on_where_it_stopped(self):
        m = self.run_mount("--read-ahead", "1", "--timeout", "1")
        with open(m.path(EPISODE), "rb") as f:
            head = f.read(3 << 20)
            # Longer than the stream waits for a reader that does not come.
            time.sleep(1.5)
            self.assertEqual(head + f.read(), BIG)

    def test_a_seek_far_away_starts_a_new_small_range(self):
        m = self.run_mount()
        fd = os.open(m.path(EPISODE), os.O_RDONLY)
        try:
            self.assertEqual(os.pread(fd, 1000, 0), BIG[:1000])
            far = 5 << 20
            self.assertEqual(os.pread(fd, 1000, far), BIG[far:far + 1000])
        finally:
            os.close(fd)
        ranges = [r.headers["range"] for r in self.mock.requests if r.path.startswith("/media/")]
        self.assertTrue(any(re.fullmatch(r"bytes=%d-%d" % (far, far + (256 << 10) - 1), x)
                            for x in ranges), ranges)

    def test_a_stop_while_a_file_is_being_read_is_clean(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            m = self.run_mount("--read-ahead", "1")
            f = open(m.path(EPISODE), "rb")
            try:
                self.assertEqual(f.read(2 << 20), BIG[:2 << 20])
                m.proc.send_signal(sig)
                self.assertEqual(self.ended(m), 0, sig)
            finally:
                try:
                    f.close()
                except OSError:
                    pass

    def test_many_readers_at_once(self):
        m = self.run_mount()
        names = [EPISODE, "Show.S01.1080p.WEB/Show.S01E02.1080p.WEB.mkv",
                 "千と千尋の神隠し (2001).mkv"]
        wrong = []

        def reader(i):
            rng = random.Random(i)
            fd = os.open(m.path(names[i % len(names)]), os.O_RDONLY)
            try:
                for _ in range(20):
                    off = rng.randrange(len(BIG))
                    n = rng.choice([4096, 65536, 1 << 20])
                    if os.pread(fd, n, off) != BIG[off:off + n]:
                        wrong.append((i, off, n))
            finally:
                os.close(fd)

        threads = [threading.Thread(target=reader, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(wrong, [])


# Hostile service paths and where each lands in the mount.
HOSTILE = [
    ("../../escape.mkv", "．．/．．/escape.mkv"),
    ("/leading.mkv", "leading.mkv"),
    ("a//b/./c.mkv", "a/b/．/c.mkv"),
    ("line\nbreak.mkv", "line␊break.mkv"),
    ("bell\x07.mkv", "bell␇.mkv"),
    ("x" * 300 + ".mkv", None),  # cut within 255 bytes, the extension kept
    ("twice/same.mkv", "twice/same.mkv"),
    ("twice/same.mkv", "twice/same [Tw1ceB000000000000000002].mkv"),
    ("clash", "clash [Cl4shF1le00000000000001]"),
    ("clash/inside.mkv", "clash/inside.mkv"),
]
HOSTILE_IDS = ["H0st1le%015d" % i for i in range(len(HOSTILE))]
HOSTILE_IDS[6] = "Tw1ceA000000000000000001"
HOSTILE_IDS[7] = "Tw1ceB000000000000000002"
HOSTILE_IDS[8] = "Cl4shF1le00000000000001"


class Names(MountCase):
    def setUp(self):
        super().setUp()
        for fid, (path, _) in zip(HOSTILE_IDS, HOSTILE):
            self.add_file(fid, path)

    def test_hostile_paths_stay_inside_under_visible_distinct_names(self):
        m = self.run_mount()
        for (path, want), fid in zip(HOSTILE, HOSTILE_IDS):
            if want is None:
                found = [n for n in os.listdir(m.point) if n.startswith("xxx")]
                self.assertEqual(len(found), 1, found)
                self.assertLessEqual(len(found[0].encode()), 255)
                self.assertTrue(found[0].endswith(".mkv"))
                want = found[0]
            self.assertTrue(os.path.isfile(m.path(want)), (path, want))
        with open(m.path("．．/．．/escape.mkv"), "rb") as f:
            self.assertEqual(f.read(), CLIP)
        # Nothing outside the mount, nothing dropped, no name twice.
        seen = []
        for folder, dirs, files in os.walk(m.point):
            self.assertTrue(os.path.realpath(folder).startswith(os.path.realpath(m.point)))
            seen += [os.path.join(folder, f) for f in files]
        self.assertEqual(len(seen), len(self.mock.account.files))
        self.assertEqual(len(set(seen)), len(seen))
        self.assertIn("names were changed to fit the mount", m.output())

    def test_modes_owner_and_statfs(self):
        m = self.run_mount()
        st = os.stat(m.path(EPISODE))
        self.assertEqual(st.st_mode & 0o7777, 0o444)
        self.assertEqual(os.stat(m.path("Show.S01.1080p.WEB")).st_mode & 0o7777, 0o555)
        self.assertEqual(st.st_uid, os.getuid())
        sv = os.statvfs(m.point)
        self.assertEqual(sv.f_namemax, 255)
        self.assertGreater(sv.f_blocks, 0)
        self.assertTrue(sv.f_flag & os.ST_RDONLY)

    def test_the_listing_is_fetched_again_once_its_time_to_live_ran_out(self):
        m = self.run_mount("--listing-ttl", "1")
        self.assertNotIn("fresh.mkv", os.listdir(m.point))
        self.add_file("Fr3shF1le0000000000001", "fresh.mkv")
        self.assertNotIn("fresh.mkv", os.listdir(m.point))
        self.assertEqual(len(self.mock.requests_to("item/listall")), 1)
        time.sleep(1.3)
        self.assertIn("fresh.mkv", os.listdir(m.point))
        self.assertEqual(len(self.mock.requests_to("item/listall")), 2)

    def test_another_file_under_a_path_after_a_new_listing_is_read_anew(self):
        # The kernel keeps a file's pages from one open to the next; another
        # file that a new listing puts under the same path must not show
        # the old one's bytes.
        size = len(mockmod.SUBTITLE)
        media = self.mock.base_url + "media/"
        self.add_file("0ldF1le000000000000001", "same.mkv", size=size)
        self.mock.account.links["0ldF1le000000000000001"] = media + "old.srt"
        m = self.run_mount("--listing-ttl", "1")
        for _ in range(2):
            with open(m.path("same.mkv"), "rb") as f:
                self.assertEqual(f.read(), mockmod.SUBTITLE)
        del self.mock.account.files["0ldF1le000000000000001"]
        self.add_file("N3wF1le000000000000001", "same.mkv", size=size)
        self.mock.account.links["N3wF1le000000000000001"] = media + "new.mkv"
        time.sleep(1.3)
        os.listdir(m.point)  # the first look after the time to live lists again
        with open(m.path("same.mkv"), "rb") as f:
            self.assertEqual(f.read(), CLIP[:size])

    def test_a_listing_that_fails_later_keeps_the_tree_there_is(self):
        m = self.run_mount("--listing-ttl", "1")
        before = sorted(os.listdir(m.point))
        self.mock.fault("item/listall", "status", code=500)
        time.sleep(1.3)
        self.assertEqual(sorted(os.listdir(m.point)), before)
        # Tried once, not again at every look.
        for _ in range(5):
            os.listdir(m.point)
        self.assertEqual(len(self.mock.requests_to("item/listall")), 2)
        with open(m.path(EPISODE), "rb") as f:
            self.assertEqual(f.read(), CLIP)
        self.assertIn("could not be listed", m.output())


class Life(MountCase):
    def test_fusermount_unmounts_and_the_mount_ends_with_0(self):
        m = self.run_mount()
        subprocess.run(["fusermount3", "-u", m.point], check=True)
        self.assertEqual(self.ended(m), 0)

    def test_sigint_and_sigterm_unmount_and_end_with_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            m = self.run_mount()
            os.listdir(m.point)
            m.proc.send_signal(sig)
            self.assertEqual(self.ended(m), 0, sig)

    def test_a_wrong_key_mounts_nothing(self):
        m = self.run_mount(key="wr0ngk3yzzzzzzzz", wait=False)
        self.assertEqual(m.proc.wait(30), 11)
        self.assertFalse(is_mounted(self.point))
        self.assertIn("refused", m.output())
        self.assertNotIn("wr0ngk3yzzzzzzzz", m.output())
        self.assertEqual(self.mock.requests_to("item/listall"), [])

    def test_no_key_mounts_nothing(self):
        m = self.run_mount(key=None, wait=False)
        self.assertEqual(m.proc.wait(30), 3)
        self.assertIn("no API key", m.output())
        self.assertFalse(is_mounted(self.point))

    def test_a_missing_or_non_empty_mount_point_is_refused(self):
        shutil.rmtree(self.point)
        m = self.run_mount(wait=False)
        self.assertEqual(m.proc.wait(30), 2)
        self.assertIn("No such file or directory", m.output())
        os.mkdir(self.point)
        open(os.path.join(self.point, "file"), "w").close()
        m = self.run_mount(wait=False)
        self.assertEqual(m.proc.wait(30), 2)
        self.assertIn("not empty", m.output())
        self.assertEqual(self.mock.api_requests(), [])

    def test_the_key_is_in_no_argument_and_no_output(self):
        key_file = os.path.join(self.tmp, "key")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(KEY + "\n")
        m = self.run_mount("--api-key-file", key_file, key=None)
        with open("/proc/%d/cmdline" % m.proc.pid, "rb") as f:
            cmdline = f.read()
        self.assertIn(b"lvpm-mount", cmdline)
        self.assertNotIn(KEY.encode(), cmdline)
        with open(m.path(EPISODE), "rb") as f:
            self.assertEqual(f.read(), CLIP)
        m.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.ended(m), 0)

    def test_daemon_goes_to_the_background_once_mounted(self):
        # A relative mount point, which the daemon must still find once it
        # has left its folder.
        m = self.run_mount("--daemon", wait=False, relative=True)
        self.assertEqual(m.proc.wait(30), 0)
        self.assertTrue(is_mounted(self.point))
        # The daemon is the process whose arguments name this mount point.
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if os.path.basename(self.point).encode() in f.read().split(b"\0"):
                        pids.append(int(pid))
            except OSError:
                pass
        self.assertEqual(len(pids), 1, pids)
        with open(m.path(EPISODE), "rb") as f:
            self.assertEqual(f.read(), CLIP)
        os.kill(pids[0], signal.SIGTERM)
        deadline = time.monotonic() + 10
        while os.path.exists("/proc/%d" % pids[0]) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists("/proc/%d" % pids[0]), "the daemon lives on")
        self.assertFalse(is_mounted(self.point))

    def test_other_users_only_when_asked(self):
        m = self.run_mount()
        self.assertNotIn("allow_other", mount_options(m.point))
        self.assertIn("ro", mount_options(m.point))
        subprocess.run(["fusermount3", "-u", m.point], check=True)
        self.assertEqual(self.ended(m), 0)
        m = self.run_mount("--allow-other")
        self.assertIn("allow_other", mount_options(m.point))

    def test_mount_options_belong_to_mount_and_its_help_shows_them(self):
        ls = subprocess.run([LVPM, "ls", "--daemon"], capture_output=True, text=True,
                            env=self.environment(KEY))
        self.assertEqual(ls.returncode, 2)
        self.assertIn("--daemon is an option of mount", ls.stderr)
        shown = subprocess.run([LVPM, "mount", "--help"], capture_output=True, text=True)
        self.assertEqual(shown.returncode, 0)
        for name in ("--read-ahead MIB", "--listing-ttl SECONDS", "--daemon", "--allow-other"):
            self.assertIn(name, shown.stdout)


GROUPS = {"Reads": [Reads, BigReads], "Names": [Names], "Life": [Life]}

if __name__ == "__main__":
    missing = fuse_missing()
    if missing:
        # These tests run where FUSE is: its absence is a broken machine.
        print("test_mount: FUSE is not usable here (missing: %s); install fuse3 "
              "(scripts/install-deps.sh) on a machine with /dev/fuse" % missing,
              file=sys.stderr)
        sys.exit(1)
    groups = sys.argv[1:] or list(GROUPS)
    suite = unittest.TestSuite()
    for g in groups:
        for case in GROUPS[g]:
            suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
