#!/usr/bin/env bash
# Runs a Windows test program under wine with a time limit.
#   run_under_wine.sh SECONDS LAST_LINE WINE PROGRAM ARGS...
# Now and then (about one run in a hundred here) wine leaves a finished
# process waiting after every DLL, ours included, has returned from its
# process detach. A program that printed LAST_LINE, its verdict that every
# check passed, and then did not end in time, passes with a note; any other
# overrun fails.
set -uo pipefail
limit=$1 last=$2
shift 2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
timeout "$limit" "$@" >"$out" 2>&1
status=$?
tr -d '\r' <"$out"
if [ "$status" -eq 124 ]; then
  if [ "$(tr -d '\r' <"$out" | tail -n1)" = "$last" ]; then
    echo "note: the program finished ('$last') but wine did not end the process within ${limit}s"
    exit 0
  fi
  echo "the program did not finish within ${limit}s"
fi
exit "$status"
