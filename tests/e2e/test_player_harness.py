"""The player harness itself: what the player tests rely on it for, shown
with sh and python3 as the programs, so that a fault here cannot hide a
fault in a player."""

import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import player_harness as harness  # noqa: E402
from player_harness import KEY  # noqa: E402


def alive(pid):
    """pid runs and is no zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Echo(harness.PlayerCase):
    """A "player" that prints the address it is given and ends."""

    def command(self, url, opts=(), **kw):
        return [sys.executable, "-c", "import sys; print(sys.argv[1])", url]

    def environment(self, key):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}

    def play(self):
        self.body(self)


def outcome(body):
    """Runs body(case) as the test of a throwaway Echo case; returns the
    failure's message, or None when it passed."""
    case = Echo("play")
    case.body = body
    result = unittest.TestResult()
    case.run(result)
    assert not result.errors, result.errors
    return result.failures[0][1] if result.failures else None


class Harness(unittest.TestCase):
    def test_a_run_that_ends_by_itself(self):
        r = harness.run(["sh", "-c", "echo out; echo err >&2; exit 3"], timeout=10)
        self.assertEqual((r.code, r.out, r.timed_out), (3, "out\nerr\n", False))

    def test_the_time_limit_ends_the_whole_group(self):
        # The background sleep keeps the output open after sh is killed:
        # only killing the group ends the run.
        for how in (harness.run, harness.run_on_terminal):
            with self.subTest(how.__name__):
                r = how(["sh", "-c", "sleep 30 & echo $!; sleep 30"], timeout=0.5)
                self.assertTrue(r.timed_out)
                self.assertLess(r.elapsed, 5)
                pid = int(r.out.split()[0])
                self.assertTrue(harness.wait_for(lambda: not alive(pid), 5), pid)

    def test_a_silent_program_on_a_terminal_is_ended_at_the_limit(self):
        r = harness.run_on_terminal(["sleep", "30"], timeout=0.5)
        self.assertTrue(r.timed_out)
        self.assertLess(r.elapsed, 5)

    def test_the_terminal_keeps_every_byte(self):
        r = harness.run_on_terminal(["sh", "-c", r"test -t 1 && printf 'a\r\033[Kb'"])
        self.assertEqual((r.code, r.out, r.timed_out), (0, "a\r\x1b[Kb", False))

    def test_collect_leaves_stdin_open(self):
        # A program that reads commands would end at end of input.
        proc = harness.spawn(["sh", "-c", "read line; echo got $line"], stdin=subprocess.PIPE)
        self.addCleanup(harness.kill_group, proc)
        proc.stdin.write(b"stop\n")
        proc.stdin.flush()
        self.assertEqual(harness.collect(proc, 10).out, "got stop\n")
        proc = harness.spawn(["sh", "-c", "read line; echo got"], stdin=subprocess.PIPE)
        self.addCleanup(harness.kill_group, proc)
        self.assertTrue(harness.collect(proc, 0.5).timed_out)

    def test_the_key_is_caught_in_every_form(self):
        key = "Kq7+v9x/4b1n8c3z"
        for shown, leaks in [(key, True), ("Kq7%2Bv9x%2F4b1n8c3z", True),
                             ("Kq7%2bv9x%2f4b1n8c3z", True), ("Kq7%2bv9x%2F4b1n8c3z", True),
                             (KEY, True), ("*" * len(key), False),
                             ("kq7%2bv9x%2f4b1n8c3z", False), (key[:-1], False)]:
            with self.subTest(shown):
                message = outcome(lambda case: case.run_player(shown, key=key))
                if leaks:
                    self.assertIn("the API key leaked", message or "")
                else:
                    self.assertIsNone(message)

    def test_a_player_past_its_limit_fails_its_test(self):
        message = outcome(lambda case: case.run_command(["sleep", "30"], timeout=0.3))
        self.assertIn("sleep did not end within its time limit", message or "")

    def test_what_a_test_started_ends_with_it(self):
        seen = {}

        def body(case):
            seen["port"] = case.mock.port
            seen["dir"] = harness.scratch_dir(case, {"a/b.txt": "x"})
            with open(os.path.join(seen["dir"], "a", "b.txt")) as f:
                self.assertEqual(f.read(), "x")

        self.assertIsNone(outcome(body))
        self.assertFalse(os.path.exists(seen["dir"]))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", seen["port"]), timeout=2).close()

    def test_characters_that_steer_a_terminal(self):
        for text, allowed, found in [
                (harness.HOSTILE_NAME, "\n", ["\u202e", "\u009b", "\x1b"]),
                ("Amélie 千と千尋 \"x\" \\ y\n", "\n", []),
                ("a\tb\r\n", "\n", ["\t", "\r"]),
                ("a\tb\n", "\n\t", []),
                ("zero\u200bwidth\u2028tag\U000e0001\U000e0002\x7f", "\n",
                 ["\u200b", "\u2028", "\U000e0001", "\U000e0002", "\x7f"])]:
            with self.subTest(text):
                self.assertEqual(harness.control_chars(text, allowed), found)


if __name__ == "__main__":
    unittest.main()
