#!/usr/bin/env bash
# scripts/with-postgres: the command gets a server that wants the password
# from the password file, the command's exit status comes back, and the
# cluster is stopped and gone afterwards, also when the command fails.
set -euo pipefail
with_postgres=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
  echo "skipped: no PostgreSQL server is installed (scripts/install-deps installs it)"
  exit 77
fi

set +e
"$with_postgres" bash -c '
  set -e
  psql "$VELTRO_TEST_PG_URI" -XAtc "SELECT 1" >"$0/select"
  PGPASSFILE=/dev/null psql "$VELTRO_TEST_PG_URI" -XAtc "SELECT 1" -w >/dev/null 2>"$0/nopass" && echo no >"$0/asked"
  case "$VELTRO_TEST_PG_URI" in *"$VELTRO_TEST_PG_PASSWORD"*) echo yes >"$0/leak" ;; esac
  dirname "$PGPASSFILE" >"$0/root"
  exit 7' "$out"
rc=$?
set -e

[ "$rc" -eq 7 ] || fail "exit status $rc, not the command's 7"
[ "$(cat "$out/select")" = 1 ] || fail "the server did not answer"
[ ! -e "$out/asked" ] || fail "the server let a client in without the password"
[ ! -e "$out/leak" ] || fail "the URI carries the password"
root=$(cat "$out/root")
[ -n "$root" ] && [ ! -e "$root" ] || fail "the cluster's folder $root was left behind"
if ps -eo args | grep -F -- "$root/data" | grep -v grep >/dev/null; then fail "the server still runs"; fi
echo "ok"
