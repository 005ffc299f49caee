#!/usr/bin/env bash
# veltro quote through a connection pooler, in transaction and in session
# mode, with fewer server connections than jobs: every run completes, its
# rows are byte for byte SQLite's, and the pool's server sessions are left as
# other clients expect them (not read-only, no lock timeout, the server's
# own formats, no prepared statement, a temporary table can be made).
#   pooler_test.sh VELTRO WITH_PGBOUNCER   (under scripts/with-postgres)
set -euo pipefail
veltro=$1 with_pgbouncer=$2
fail() { echo "FAILED: $*" >&2; exit 1; }
if [ -z "${VELTRO_TEST_PG_URI:-}" ]; then
  [ -z "${VELTRO_REQUIRE_PG:-}" ] || fail "VELTRO_TEST_PG_URI is not set: run under scripts/with-postgres"
  echo "skipped: VELTRO_TEST_PG_URI is not set (run under scripts/with-postgres)"; exit 77
fi
if ! command -v pgbouncer >/dev/null && [ ! -x /usr/sbin/pgbouncer ]; then
  [ -z "${VELTRO_REQUIRE_PG:-}" ] || fail "pgbouncer is not installed"
  echo "skipped: pgbouncer is not installed (scripts/install-deps installs it)"; exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
db=veltro_pool_$$
trap 'psql "$VELTRO_TEST_PG_URI" -XAtqc "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

psql "$VELTRO_TEST_PG_URI" -XAtqc "CREATE DATABASE $db" >/dev/null
direct=${VELTRO_TEST_PG_URI/\/postgres\?/\/$db?}
"$here/deployment_data.sh" "$veltro" "$direct" "$work"

"$veltro" quote --db "$work/payroll.db" --jobs 1 "$work/requests.csv" >"$work/sqlite.csv"
[ "$(wc -l <"$work/sqlite.csv")" -gt 1000 ] || fail "the SQLite reference has too few rows"

# In the pooled session: the settings a client meets, one line.
session_state="SELECT current_setting('default_transaction_read_only') || ' ' || current_setting('lock_timeout') || ' '
  || current_setting('extra_float_digits') || ' ' || current_setting('DateStyle') || ' '
  || current_setting('standard_conforming_strings') || ' ' || (SELECT count(*) FROM pg_prepared_statements)"

check_runs() {
  local mode=$1 pooled=${VELTRO_TEST_PG_POOL_URI/\/postgres\?/\/$db?} jobs run
  # The server sessions as they are before any run of ours.
  local before
  before=$(psql "$direct" -XAtqc "$session_state")
  for jobs in 8 1 8 3 8; do
    run=$mode-$jobs
    "$veltro" quote --db "$pooled" --jobs "$jobs" "$work/requests.csv" >"$work/$run.csv" 2>"$work/$run.err" ||
      fail "$run: exit status $? ($(head -c 300 "$work/$run.err"))"
    [ ! -s "$work/$run.err" ] || fail "$run: said $(head -c 300 "$work/$run.err")"
    cmp -s "$work/sqlite.csv" "$work/$run.csv" || fail "$run: the rows differ from SQLite's"
  done
  # Both server sessions of the pool: one held in a transaction while a
  # second client gets the other.
  coproc held { psql "$pooled" -XAtq 2>&1; }
  echo "BEGIN; SELECT 'held';" >&"${held[1]}"
  local line
  read -r -t 30 line <&"${held[0]}" || fail "$mode: the held client got no answer"
  [ "$line" = held ] || fail "$mode: the held client said $line"
  local other first
  other=$(psql "$pooled" -XAtqc "BEGIN; CREATE TEMP TABLE t(x int) ON COMMIT DROP; $session_state; COMMIT" 2>&1)
  echo "$session_state; CREATE TEMP TABLE t(x int) ON COMMIT DROP; SELECT 'made'; COMMIT;" >&"${held[1]}"
  read -r -t 30 first <&"${held[0]}" || fail "$mode: the held client got no answer"
  read -r -t 30 line <&"${held[0]}" || fail "$mode: the held client made no table"
  echo '\q' >&"${held[1]}"
  wait "$held_PID" 2>/dev/null || true
  [ "$line" = made ] || fail "$mode: a temporary table could not be made: $line"
  [ "$first" = "$before" ] || fail "$mode: a pooled session was left as '$first', not '$before'"
  [ "$other" = "$before" ] || fail "$mode: a pooled session was left as '$other', not '$before'"
}

export -f check_runs fail
export veltro work db direct session_state
"$with_pgbouncer" transaction 2 bash -c 'check_runs transaction'
"$with_pgbouncer" session 8 bash -c 'check_runs session'
echo ok
