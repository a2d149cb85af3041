"""What every end-to-end test of a program that plays through the plug-in
shares: the stand-in service, running the program with a time limit, the
requests it made, and the checks on everything it printed.

A new program's test module provides:

- a PlayerCase subclass with ``command(url, opts=(), **kw)``, the argv that
  plays url (the stand-in's API root is ``self.mock.api_root``), and
  ``environment(key)``, the environment for a run with that API key in it
  (None: no key at all);
- where it reads its own output (titles, its error lines), a Run subclass
  set as the case's ``run_class``;
- its own judgements of a run (what "it played" and "it failed with this
  message" look like in that program), built on ``run_player``;
- ``clip``, the bytes the stand-in serves as every file's media, when the
  program fetches media (``shared_clip`` makes one).

Everything here starts on loopback and ends with the test that started it:
the stand-in with the test, every program with the test or at its time
limit, with the whole process group it made.
"""

import functools
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mock_service"))

import mock_premiumize as mockmod  # noqa: E402
from mock_premiumize import MockService  # noqa: E402

KEY = mockmod.API_KEY

# A transfer name that tries to steer a terminal: a right-to-left override,
# a C1 control sequence introducer and an escape sequence. An uncached
# magnet of the stand-in's that carries it as its dn.
HOSTILE_NAME = "Evil\u202eKCAP\u009b31m\x1b[2J.mkv"
HOSTILE_MAGNET = (mockmod.MAGNET_UNCACHED.replace("0f1e", "0e1e") + "." +
                  urllib.parse.quote(HOSTILE_NAME, safe=""))

# What a sanitizer prints when it finds a fault in an instrumented library.
SANITIZER_REPORTS = ("AddressSanitizer", "runtime error")


# ---------------------------------------------------------------------------
# The stand-in service.

def start_stand_in(case, **kw):
    """A MockService(**kw) serving on a random port of 127.0.0.1, stopped
    when case ends."""
    mock = MockService(**kw).start()
    case.addCleanup(mock.stop)
    return mock


def media_requests(mock):
    """The names of the media files fetched (GET; a host's HEAD that checks
    a link's redirects is no fetch), decoded, in the order asked."""
    return [urllib.parse.unquote(q.path[len("/media/"):])
            for q in mock.requests
            if q.path.startswith("/media/") and q.method == "GET"]


def endpoints(mock):
    """The API endpoints asked, in order."""
    return [q.endpoint for q in mock.api_requests()]


# ---------------------------------------------------------------------------
# Scratch folders and files.

# Process-wide scratch space, removed at exit. Traversable by every user, so
# a program run as another user reaches what is put here for it.
_SCRATCH = tempfile.TemporaryDirectory(prefix="pz-e2e-")
os.chmod(_SCRATCH.name, 0o755)


@functools.cache
def shared_clip(ffmpeg):
    """(path, bytes) of a 2 s clip made once per process, readable by every
    user."""
    path = os.path.join(_SCRATCH.name, "clip.mkv")
    data = mockmod.make_clip(ffmpeg, path)
    os.chmod(path, 0o644)
    return path, data


def scratch_dir(case, files=None, owner=None, mode=0o700):
    """A new folder removed when case ends. files maps relative paths to the
    text or bytes written there (folders made as needed). owner: a user id
    that gets the folder and all in it (for a program run as that user)."""
    path = tempfile.mkdtemp(dir=_SCRATCH.name)
    case.addCleanup(shutil.rmtree, path, ignore_errors=True)
    for rel, content in (files or {}).items():
        target = os.path.join(path, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(content.encode("utf-8") if isinstance(content, str) else content)
    if owner is not None:
        for d, _, names in os.walk(path):
            os.chown(d, owner, owner)
            for name in names:
                os.chown(os.path.join(d, name), owner, owner)
    os.chmod(path, mode)
    return path


def keep_key(config_home, key):
    """Writes key where lvpm login keeps it under config_home (what
    XDG_CONFIG_HOME names), privately as login does; returns the file."""
    folder = os.path.join(config_home, "lvpm")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "api-key")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(key + "\n")
    return path


# ---------------------------------------------------------------------------
# Running a program.

class Run:
    """One finished run: exit code (negative: the signal that ended it),
    stdout and stderr as one text, seconds from start to end, and whether
    the time limit ended it."""

    def __init__(self, code, out, elapsed, timed_out=False):
        self.code = code
        self.out = out
        self.elapsed = elapsed
        self.timed_out = timed_out

    def lines(self, prefix):
        """Every line that starts with prefix, whole."""
        return [l for l in self.out.split("\n") if l.startswith(prefix)]

    def after(self, prefix):
        """What follows prefix on every line that starts with it."""
        return [l[len(prefix):] for l in self.lines(prefix)]


def _decode(data):
    return data.decode("utf-8", "replace")


def _kill(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def kill_group(proc):
    """Ends proc and every process in its group, if it still runs, and
    closes its pipes. Safe to call twice."""
    if proc.poll() is None:
        _kill(proc)
        proc.wait()
    for pipe in (proc.stdin, proc.stdout):
        if pipe:
            pipe.close()


def spawn(cmd, env=None, cwd=None, stdin=subprocess.DEVNULL):
    """Starts cmd in a process group of its own, with stdout and stderr
    together on proc.stdout. The caller ends it with collect or kill_group."""
    return subprocess.Popen(cmd, env=env, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)


def _end(proc, deadline):
    """Waits for proc until deadline (a monotonic time); True when it ended."""
    try:
        proc.wait(max(0.0, deadline - time.monotonic()))
        return True
    except subprocess.TimeoutExpired:
        return False


def collect(proc, timeout):
    """Waits up to timeout seconds for a spawned proc to end and returns its
    Run (elapsed counts from this call); past the limit the whole group is
    killed and what it printed until then is returned. Its stdin is left as
    it is: closing it could end a program that reads commands there."""
    start = time.monotonic()
    deadline = start + timeout
    chunks = []
    reader = threading.Thread(target=lambda: chunks.append(proc.stdout.read()), daemon=True)
    reader.start()
    reader.join(timeout)
    # Output ends when the last process holding it does; then the program
    # itself must have ended too.
    ended = not reader.is_alive() and _end(proc, deadline)
    elapsed = time.monotonic() - start
    if not ended:
        _kill(proc)
        reader.join()
    kill_group(proc)
    return Run(proc.returncode, _decode(b"".join(chunks)), elapsed, not ended)


def run(cmd, env=None, cwd=None, timeout=60):
    """Runs cmd to its end or to the time limit, stdin /dev/null, in a
    process group that is killed whole at the limit."""
    return collect(spawn(cmd, env, cwd), timeout)


def run_on_terminal(cmd, env=None, cwd=None, timeout=60):
    """Runs cmd with stdout and stderr on a pseudo-terminal, as a person at
    a terminal runs it: the Run holds every byte written there, escapes and
    carriage returns included. Killed with its group at the limit."""
    main, tty = pty.openpty()
    start = time.monotonic()
    deadline = start + timeout
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=tty,
                            stderr=tty, start_new_session=True)
    os.close(tty)
    chunks = []
    closed = False
    try:
        while not closed and select.select([main], [], [],
                                           max(0.0, deadline - time.monotonic()))[0]:
            try:
                data = os.read(main, 65536)
            except OSError:  # every writer has closed the terminal
                data = b""
            closed = not data
            chunks.append(data)
        ended = closed and _end(proc, deadline)
        elapsed = time.monotonic() - start
    finally:
        os.close(main)
        kill_group(proc)
    return Run(proc.returncode, _decode(b"".join(chunks)), elapsed, not ended)


def wait_for(what, timeout=10, step=0.02):
    """Polls what() until it is true (True) or timeout seconds pass (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(step)
    return False


# ---------------------------------------------------------------------------
# What output may hold.

def key_pattern(key):
    """Finds key as it is, or percent-encoded with its escape digits in
    any case."""
    parts = re.split(r"(%[0-9A-F]{2})", urllib.parse.quote(key, safe=""))
    encoded = "".join("(?i:%s)" % p if i % 2 else re.escape(p) for i, p in enumerate(parts))
    return re.compile("%s|%s" % (re.escape(key), encoded))


def control_chars(text, allowed="\n"):
    """The characters in text that could steer a terminal: C0 controls (but
    allowed), DEL and C1 controls, Unicode format characters (bidi
    overrides, zero widths), line and paragraph separators, and the whole
    block of tags, assigned or not."""
    return [c for c in text
            if (ord(c) < 0x20 and c not in allowed) or 0x7F <= ord(c) <= 0x9F
            or unicodedata.category(c) in ("Cf", "Zl", "Zp")
            or 0xE0000 <= ord(c) <= 0xE007F]


# ---------------------------------------------------------------------------
# The base test case.

class PlayerCase(unittest.TestCase):
    """Starts the stand-in for every test (self.mock) and runs the program
    as the subclass's command and environment describe it."""

    clip = None        # the media the stand-in serves; None: no /media/
    run_class = Run    # what a run of this program is read as
    timeout = 60       # seconds a run may take unless told otherwise

    def setUp(self):
        self.mock = start_stand_in(self, clip=self.clip)
        self.cwd = None

    def command(self, url, opts=(), **kw):
        raise NotImplementedError

    def environment(self, key):
        raise NotImplementedError

    def check_output(self, out, key=KEY):
        """Neither key (nor the stand-in's) in any form, nor a sanitizer's
        report of a fault."""
        for k in {key, KEY} - {None}:
            self.assertNotRegex(out, key_pattern(k), "the API key leaked")
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, out)

    def _judged(self, r, cmd, key):
        if r.timed_out:
            self.fail("%s did not end within its time limit; it printed:\n%s"
                      % (os.path.basename(cmd[0]), r.out))
        self.check_output(r.out, key)
        return self.run_class(r.code, r.out, r.elapsed)

    def _environment(self, key, env):
        e = self.environment(key)
        e.update(env or {})
        return e

    def run_command(self, cmd, key=KEY, env=None, timeout=None):
        """Runs any argv with this program's environment (for key, with env
        over it), fails the test past the time limit, checks the output."""
        r = run(cmd, self._environment(key, env), self.cwd, timeout or self.timeout)
        return self._judged(r, cmd, key)

    def run_player(self, url, opts=(), key=KEY, env=None, timeout=None, **kw):
        """Plays url with opts (and the subclass's command keywords kw)."""
        return self.run_command(self.command(url, opts, **kw), key, env, timeout)

    def on_terminal(self, url, opts=(), key=KEY, env=None, timeout=None, **kw):
        """run_player with the output on a pseudo-terminal."""
        cmd = self.command(url, opts, **kw)
        r = run_on_terminal(cmd, self._environment(key, env), self.cwd,
                            timeout or self.timeout)
        return self._judged(r, cmd, key)

    def spawn_player(self, url, opts=(), key=KEY, env=None, stdin=subprocess.DEVNULL, **kw):
        """Starts the program on url and returns at once; it is ended with
        its group when the test ends, unless collect ended it before."""
        return self.spawn_command(self.command(url, opts, **kw), key, env, stdin)

    def spawn_command(self, cmd, key=KEY, env=None, stdin=subprocess.DEVNULL):
        proc = spawn(cmd, self._environment(key, env), self.cwd, stdin)
        self.addCleanup(kill_group, proc)
        return proc

    def collect(self, proc, timeout=10, key=KEY):
        """Waits for a spawned program to end, failing past timeout, and
        checks its output; elapsed counts from this call."""
        return self._judged(collect(proc, timeout), proc.args, key)

    def media_requests(self):
        return media_requests(self.mock)

    def endpoints(self):
        return endpoints(self.mock)

    def wait_for(self, what, timeout=10):
        return wait_for(what, timeout)

    def assert_cannot_steer(self, text, allowed="\n"):
        """No character in text that could steer a terminal."""
        self.assertEqual(control_chars(text, allowed), [], repr(text))
