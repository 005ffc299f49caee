#!/usr/bin/env python3
"""Runs a test program and judges both what it prints and how it ends.

ctest judges a test either by a pattern in its output or by its exit status:
a program that prints the passing words and then exits 1 passes on the
pattern alone. This runs the program, passes its output through, and exits
0 only when the program ended with the status expected and printed what was
expected; otherwise it says which of the two failed and exits 1.

  run_and_check.py [--status N] [--stdout FILE] [--line TEXT]... [--err-line TEXT]... -- PROGRAM ARGS...

  --status N       the exit status the program must end with (default 0)
  --stdout FILE    standard output must be the file's text exactly; a line
                   may end in CRLF on either side, as a Windows program writes
  --line TEXT      some line of standard output must be TEXT exactly
  --err-line TEXT  some line of standard error must be TEXT exactly

The program dies with this one (ctest ends a test that overruns its time by
ending the command it started).
"""
import argparse
import ctypes
import signal
import subprocess
import sys

USAGE = "run_and_check.py [--status N] [--stdout FILE] [--line TEXT]... [--err-line TEXT]... -- PROGRAM ARGS..."


def lines_of(text):
    return text.replace("\r\n", "\n").split("\n")


def die_with_parent():
    # PR_SET_PDEATHSIG: the child is sent SIGKILL when this process ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def verdicts(status, out, err, args):
    """What is wrong with a run that ended with `status` and printed `out`
    and `err`."""
    wrong = []
    if status < 0:
        wrong.append("the program was ended by signal %d" % -status)
    elif status != args.status:
        wrong.append("exit status %d, expected %d" % (status, args.status))
    got = lines_of(out)
    if args.stdout is not None:
        with open(args.stdout, encoding="utf-8", newline="") as f:
            want = lines_of(f.read())
        if got != want:
            k = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
            wrong.append("standard output differs from %s at line %d: %r, expected %r"
                         % (args.stdout, k + 1, got[k] if k < len(got) else "(the end)",
                            want[k] if k < len(want) else "(the end)"))
    for line in args.line:
        if line not in got:
            wrong.append("no line of standard output is %r" % line)
    for line in args.err_line:
        if line not in lines_of(err):
            wrong.append("no line of standard error is %r" % line)
    return wrong


def main():
    p = argparse.ArgumentParser(usage=USAGE)
    p.add_argument("--status", type=int, default=0)
    p.add_argument("--stdout", metavar="FILE")
    p.add_argument("--line", action="append", default=[], metavar="TEXT")
    p.add_argument("--err-line", action="append", default=[], metavar="TEXT")
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args()
    if args.command[:1] == ["--"]:
        args.command = args.command[1:]
    if not args.command:
        p.error("no program to run")
    run = subprocess.run(args.command, capture_output=True, preexec_fn=die_with_parent)
    out, err = run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")
    sys.stdout.write(out)
    sys.stdout.flush()
    sys.stderr.write(err)
    wrong = verdicts(run.returncode, out, err, args)
    for w in wrong:
        print("run_and_check: %s" % w, file=sys.stderr)
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
