#!/usr/bin/env python3
"""run_and_check.py fails a run on its exit status and on its output alike.

  run_and_check_test.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_and_check.py")


def program(out, err, status):
    """A program that prints `out` and `err` (bytes as given) and exits with
    `status`."""
    return [sys.executable, "-c", "import sys; sys.stdout.buffer.write(%r); sys.stderr.buffer.write(%r); "
            "sys.exit(%d)" % (out, err, status)]


class RunAndCheck(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as tmp:
            expected = os.path.join(tmp, "expected.txt")
            with open(expected, "w", encoding="utf-8", newline="") as f:
                f.write("one\ntwo\n")
            differs = "run_and_check: standard output differs from %s at line 2: " % expected
            # (what, options, the program's standard output, its standard
            # error, its status; the exit status, and the verdict that follows
            # the program's standard error)
            cases = [
                ("the passing line and status 0", ["--line", "ended"], b"ended\n", b"", 0, 0, ""),
                ("the passing line and status 1", ["--line", "ended"], b"ended\n", b"", 1, 1,
                 "run_and_check: exit status 1, expected 0\n"),
                ("status 0 without the line", ["--line", "ended"], b"end\n", b"", 0, 1,
                 "run_and_check: no line of standard output is 'ended'\n"),
                ("the status asked for", ["--status", "3"], b"", b"", 3, 0, ""),
                ("the expected output with CRLF", ["--stdout", expected], b"one\r\ntwo\r\n", b"", 0, 0, ""),
                ("another line of output", ["--stdout", expected], b"one\nthree\n", b"", 0, 1,
                 differs + "'three', expected 'two'\n"),
                ("output cut short, and status 2", ["--stdout", expected], b"one\n", b"", 2, 1,
                 "run_and_check: exit status 2, expected 0\n" + differs + "'', expected 'two'\n"),
                ("a line of standard error", ["--status", "1", "--err-line", "no such thing"], b"",
                 b"so\nno such thing\n", 1, 0, ""),
                ("no such line of standard error", ["--err-line", "no such thing"], b"", b"no such\n", 0, 1,
                 "run_and_check: no line of standard error is 'no such thing'\n"),
            ]
            for what, options, out, err, status, verdict, said in cases:
                with self.subTest(what):
                    run = subprocess.run([sys.executable, CHECK] + options + ["--"] + program(out, err, status),
                                         capture_output=True)
                    self.assertEqual(run.returncode, verdict)
                    self.assertEqual(run.stdout, out, "the program's output is passed through")
                    self.assertEqual(run.stderr.decode(), err.decode() + said)

    def test_a_program_ended_by_a_signal_fails(self):
        run = subprocess.run([sys.executable, CHECK, "--", sys.executable, "-c",
                              "import os, signal; os.kill(os.getpid(), signal.SIGKILL)"], capture_output=True)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode(), "run_and_check: the program was ended by signal 9\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
