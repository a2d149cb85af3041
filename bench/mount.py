#!/usr/bin/env python3
"""Figures of lvpm mount, side by side in one run:

    mount.py [--build DIR] [--files 100000] [--memory-files 1000000]
             [--gib 1] [--repeat 3] [--mount PATH]

- a sequential read of a 1 GiB file through the mount (``cat`` into
  /dev/null) against curl fetching the same link from the same local server
  into /dev/null (goal: at least 0.9x curl's throughput);
- random 64 KiB reads per second through the mount;
- ``find MOUNT`` on an account of --files files against
  ``lvpm --json ls files`` (goal: at most 1.3x); the mount's own listing at
  start is shown beside it;
- the mount's resident memory with --memory-files files, against the size of
  the listing's JSON (goal: at most 2x).

The stand-in is hosts.py's, in this process on 127.0.0.1, with the account
check the mount makes first. It needs /dev/fuse and fusermount3, and runs
as root or as a user who may mount. Each time is the median of --repeat
runs.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hosts  # noqa: E402

KEY = hosts.KEY
# --mount: another lvpm-mount to measure (an older build, say) with the
# same build's lvpm beside it.
MOUNT = None


class Service(hosts.Service):
    """hosts.py's stand-in, with account/info for the mount's key check."""

    def serve(self, h):
        if h.path.startswith("/api/account/info"):
            return self.answer(h, 200, "application/json",
                               b'{"status":"success","customer_id":"1","premium_until":false}')
        return super().serve(h)


def one_file_listing(size):
    return json.dumps({"status": "success", "files": [
        {"id": "B1gF1le0000000000000001", "name": "big.bin", "size": size,
         "created_at": 1700000000, "mime_type": "application/octet-stream",
         "path": "big.bin"}]}).encode()


def is_mounted(path):
    return subprocess.run(["mountpoint", "-q", path]).returncode == 0


class Mounted:
    """lvpm-mount on a scratch folder for the length of a with block."""

    def __init__(self, build, service, *opts):
        self.point = tempfile.mkdtemp(prefix="lvpm-bench-mount-")
        env = dict(os.environ, PREMIUMIZE_API_KEY=KEY)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [MOUNT or os.path.join(build, "bin", "lvpm-mount"), "--api-root", service.base + "/api/",
             *opts, self.point], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        while not is_mounted(self.point):
            if self.proc.poll() is not None:
                raise SystemExit("lvpm-mount ended: " + self.proc.stderr.read().decode())
            time.sleep(0.005)
        self.mount_s = time.monotonic() - self.started

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(["fusermount3", "-u", self.point])
        self.proc.wait(60)
        os.rmdir(self.point)

    def memory_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            fields = dict(line.split(":", 1) for line in f)
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def timed(cmd, repeat, **kw):
    times = []
    for _ in range(repeat):
        start = time.monotonic()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True, **kw)
        times.append(time.monotonic() - start)
    return statistics.median(times)


def throughput(build, gib, repeat):
    size = gib << 30
    # Not all zeros, so no layer can take a shortcut, and cheap to make. A
    # view, so that the server answers a range without copying it first
    # (which would cost the ranges' side alone a copy of the file).
    clip = memoryview((random.Random(1).randbytes(1 << 20)) * (size >> 20))
    with Service(clip) as s:
        s.listall = one_file_listing(size)
        url = s.base + "/clip/B1gF1le0000000000000001.mkv"
        curl_s = timed(["curl", "-s", "-o", "/dev/null", url], repeat)
        rows = [("curl", curl_s)]
        for ahead in ("8", "32"):
            # The first read on a fresh mount goes to the server; the
            # second, of the same file, may come from the kernel's page
            # cache, which the mount keeps: shown apart, so that neither
            # passes for the other.
            cold, warm = [], []
            for _ in range(repeat):
                with Mounted(build, s, "--read-ahead", ahead) as m:
                    path = os.path.join(m.point, "big.bin")
                    cold.append(timed(["cat", path], 1))
                    warm.append(timed(["cat", path], 1))
            rows.append(("mount, read-ahead %s MiB, first read" % ahead,
                         statistics.median(cold)))
            rows.append(("mount, read-ahead %s MiB, read again" % ahead,
                         statistics.median(warm)))
        with Mounted(build, s) as m:
            fd = os.open(os.path.join(m.point, "big.bin"), os.O_RDONLY)
            rng = random.Random(2)
            n = 1000
            start = time.monotonic()
            for _ in range(n):
                os.pread(fd, 65536, rng.randrange(size - 65536))
            random_rate = n / (time.monotonic() - start)
            os.close(fd)
    mib = size / (1 << 20)
    print("## Sequential read of %d GiB (median of %d)\n" % (gib, repeat))
    print("| reader | seconds | MiB/s | against curl |")
    print("|---|---:|---:|---:|")
    for name, secs in rows:
        print("| %s | %.2f | %.0f | %.2fx |" % (name, secs, mib / secs, curl_s / secs))
    print("\nRandom 64 KiB reads through the mount: %.0f a second\n" % random_rate)


def listing(build, files, repeat):
    with Service(b"x") as s:
        s.listall = hosts.listall_answer(files)
        ls_s = timed([os.path.join(build, "bin", "lvpm"), "--api-root", s.base + "/api/",
                      "--json", "ls", "files"], repeat,
                     env=dict(os.environ, PREMIUMIZE_API_KEY=KEY))
        mounts, finds, agains = [], [], []
        for _ in range(repeat):
            with Mounted(build, s) as m:
                mounts.append(m.mount_s)
                for into in (finds, agains):
                    start = time.monotonic()
                    subprocess.run(["find", m.point], stdout=subprocess.DEVNULL, check=True)
                    into.append(time.monotonic() - start)
    mount_s, find_s = statistics.median(mounts), statistics.median(finds)
    again_s = statistics.median(agains)
    print("## %d files (median of %d)\n" % (files, repeat))
    print("| what | seconds | against lvpm --json ls files |")
    print("|---|---:|---:|")
    print("| lvpm --json ls files | %.2f | 1.00x |" % ls_s)
    print("| find MOUNT | %.2f | %.2fx |" % (find_s, find_s / ls_s))
    print("| find MOUNT again, same mount | %.2f | %.2fx |" % (again_s, again_s / ls_s))
    print("| the mount's start (its listing) | %.2f | %.2fx |" % (mount_s, mount_s / ls_s))
    print("| start and find | %.2f | %.2fx |\n" % (mount_s + find_s,
                                                   (mount_s + find_s) / ls_s))


def memory(build, files):
    with Service(b"x") as s:
        s.listall = hosts.listall_answer(files)
        json_mib = len(s.listall) / (1 << 20)
        with Mounted(build, s) as m:
            rss, peak = m.memory_kib()
            subprocess.run(["find", m.point], stdout=subprocess.DEVNULL, check=True)
            rss_find, _ = m.memory_kib()
    print("## Resident memory with %d files\n" % files)
    print("| what | MiB | against the listing's JSON |")
    print("|---|---:|---:|")
    print("| the listing's JSON (item/listall) | %.0f | 1.00x |" % json_mib)
    for name, kib in (("mounted", rss), ("after find MOUNT", rss_find),
                      ("peak, while listing", peak)):
        print("| %s | %.0f | %.2fx |" % (name, kib / 1024, kib / 1024 / json_mib))
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(hosts.TOP, "build"))
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--memory-files", type=int, default=1000000)
    ap.add_argument("--gib", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--mount", help="the lvpm-mount to run (default: the build's)")
    a = ap.parse_args()
    global MOUNT
    MOUNT = a.mount
    if not os.path.exists("/dev/fuse") or not shutil.which("fusermount3"):
        raise SystemExit("mount.py needs /dev/fuse and fusermount3")
    throughput(a.build, a.gib, a.repeat)
    listing(a.build, a.files, a.repeat)
    memory(a.build, a.memory_files)


if __name__ == "__main__":
    main()
