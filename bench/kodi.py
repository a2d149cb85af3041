#!/usr/bin/env python3
"""Times the Kodi add-on vfs.pz on a big account, against Kodi on its own.

    kodi.py [--build DIR] [--files 100000] [--media files|video] [--repeat 3]
            [--json FILE]

The lean stand-in of hosts.py serves an account of N generated files
(item/listall, item/details for any id, the clip with byte ranges). Each
figure comes from a fresh Kodi, headless as the e2e tests run it, so that
neither Kodi's directory cache nor an earlier run's memory counts:

- listing: Files.GetDirectory of pz://files/ (the N files of the account
  through the add-on), against Files.GetDirectory of an M3U file of the same
  entries (titles and direct links), each as the wall time of the JSON-RPC
  call. With --media video (Kodi's video view) Kodi's JSON-RPC also opens
  its video database once for every file that is not an internet stream,
  which the M3U's http entries are spared: that figure is mostly Kodi's;
  --media files (the default) shows the add-on's own part;
- first second: from Player.Open to Kodi's play time passing one second, of
  the listing's first video through the add-on, against the same clip opened
  by its own link;
- Kodi's peak resident set (VmHWM of kodi.bin) after each of the two runs.

Each figure is the median of --repeat runs (the machine's other work makes
single runs of the big listing vary by a factor of two). The goals: the
add-on's listing and first second within 1.2 times Kodi's
own. Prints a Markdown table and writes the figures as JSON with --json.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

import hosts  # noqa: E402  (the stand-in and the generated account)
import test_kodi  # noqa: E402  (Kodi headless: home, settings, JSON-RPC)

LIST_TIMEOUT_S = 600


def kodi_pid(kodi):
    """kodi.bin's pid: xvfb-run starts it below the process we started."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != "kodi.bin":
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("HOME=" + kodi.home).encode() in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    return None


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return None


def first_second(kodi, path):
    start = time.monotonic()
    kodi.rpc.result("Player.Open", {"item": {"file": path}})
    pid = kodi.wait_for("a player", kodi.player, timeout=60)
    kodi.wait_for("a second played", lambda: kodi.seconds(pid) >= 1.0, timeout=120)
    took = time.monotonic() - start
    kodi.stop()
    return took


def run(settings, listing_path, play_path_of, media):
    """One fresh Kodi: the listing's time, the first second's, the peak."""
    kodi = test_kodi.Kodi(settings, ("pz://", os.path.dirname(listing_path) + "/"))
    try:
        kodi.start()
        start = time.monotonic()
        msg = kodi.rpc.call("Files.GetDirectory", {
            "directory": listing_path, "media": media}, timeout=LIST_TIMEOUT_S)
        listed = time.monotonic() - start
        if "error" in msg:
            raise RuntimeError("listing %s: %s" % (listing_path, msg["error"]))
        files = msg["result"].get("files") or []
        played = first_second(kodi, play_path_of(files))
        peak = peak_mib(kodi_pid(kodi))
        code = kodi.quit()
        if code != 0:
            raise RuntimeError("Kodi ended with %s" % code)
        return {"entries": len(files), "listing_s": listed, "first_second_s": played,
                "peak_mib": peak}
    except BaseException:
        sys.stderr.write(kodi.log()[-20000:])
        raise
    finally:
        kodi.kill()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--media", default="files", choices=["files", "video"])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    args = ap.parse_args()
    test_kodi.ADDON = os.path.join(args.build, "tools", "kodi", "vfs.pz")
    test_kodi.KODI = test_kodi.KODI or "kodi"

    scratch = tempfile.mkdtemp(prefix="pz-kodi-bench-")
    clip = test_kodi.make_clip(os.path.join(scratch, "clip.mkv"))
    with hosts.Service(clip) as service:
        service.listall = hosts.listall_answer(args.files)
        m3u = os.path.join(scratch, "account.m3u")
        with open(m3u, "w", encoding="utf-8") as f:
            f.write(hosts.m3u(args.files, service.base))
        first_link = next(l for l in hosts.m3u(args.files, service.base).splitlines()
                          if l.startswith("http"))
        # The same settings for both: Kodi's start waits for the add-on.
        settings = {"api-key": hosts.KEY, "api-root": service.base + "/api/",
                    "timeout": "300"}
        first_video = lambda files: next(f["file"] for f in files
                                         if f["file"].endswith(".mkv"))
        runs = {"addon": [], "m3u": []}
        for _ in range(args.repeat):
            runs["addon"].append(run(settings, "pz://files/", first_video, args.media))
            runs["m3u"].append(run(settings, m3u, lambda files: first_link, args.media))
        addon, plain = ({k: statistics.median(r[k] for r in rs) for k in rs[0]}
                        for rs in (runs["addon"], runs["m3u"]))

    figures = {"files": args.files, "media": args.media, "repeat": args.repeat,
               "addon": addon, "m3u": plain, "runs": runs}
    rows = [("Files.GetDirectory (s)", "listing_s"), ("first second played (s)",
                                                      "first_second_s"),
            ("Kodi's peak memory (MiB)", "peak_mib")]
    print("| %d files, media %s, median of %d | through vfs.pz | Kodi alone (M3U, direct link)"
          " | ratio |" % (args.files, args.media, args.repeat))
    print("|---|---|---|---|")
    for label, k in rows:
        a, b = addon[k], plain[k]
        print("| %s | %.3f | %.3f | %.2f |" % (label, a, b, a / b if b else float("nan")))
    print("entries listed: %d through the add-on, %d from the M3U"
          % (addon["entries"], plain["entries"]))
    print("listing runs (s): add-on %s, M3U %s" % (
        [round(r["listing_s"], 2) for r in runs["addon"]],
        [round(r["listing_s"], 2) for r in runs["m3u"]]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)


if __name__ == "__main__":
    main()
