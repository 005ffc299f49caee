#!/usr/bin/env bash
# veltro quote on a hot standby while the primary is written and vacuumed,
# with a standby that cancels its readers as soon as they hold up the
# primary's changes: every run completes (a cancelled statement or a
# connection ended by the conflict is tried again) with SQLite's rows byte
# for byte.
#   standby_test.sh VELTRO   (under scripts/with-pg-deployment standby)
set -euo pipefail
veltro=$1
fail() { echo "FAILED: $*" >&2; exit 1; }
[ -n "${VELTRO_TEST_PG_STANDBY_URI:-}" ] || fail "run under scripts/with-pg-deployment standby"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
writer=""
trap 'touch "$work/stop"; [ -z "$writer" ] || wait "$writer" 2>/dev/null || true; rm -rf "$work"' EXIT

"$here/deployment_data.sh" "$veltro" "$VELTRO_TEST_PG_URI" "$work" 3000
"$veltro" quote --db "$work/payroll.db" --jobs 1 "$work/requests.csv" >"$work/sqlite.csv"

# The standby has replayed everything the primary wrote.
caught_up() {
  local lsn
  lsn=$(psql "$VELTRO_TEST_PG_URI" -XAtc "SELECT pg_current_wal_lsn()")
  for _ in $(seq 1 600); do
    [ "$(psql "$VELTRO_TEST_PG_STANDBY_URI" -XAtc "SELECT pg_last_wal_replay_lsn() >= '$lsn'")" = t ] && return 0
    sleep 0.1
  done
  fail "the standby did not catch up"
}
caught_up

# The writer: the same rows deleted and put back in one transaction, then
# vacuumed away, over and over. A reader's snapshot never sees a change, but
# the vacuum's cleanup conflicts with it on the standby.
(
  while [ ! -e "$work/stop" ]; do
    psql "$VELTRO_TEST_PG_URI" -XAtq -v ON_ERROR_STOP=1 >/dev/null <<'SQL' || exit 1
BEGIN;
CREATE TEMP TABLE kept ON COMMIT DROP AS SELECT * FROM LIB WHERE EMPLEADO IN ('E1', 'E2', 'E3', 'E5', 'E8', 'E13');
DELETE FROM LIB WHERE EMPLEADO IN ('E1', 'E2', 'E3', 'E5', 'E8', 'E13');
INSERT INTO LIB SELECT * FROM kept;
COMMIT;
VACUUM LIB;
SQL
  done
) &
writer=$!

for jobs in 4 1 8 4 2 8 4 8 1 8 4 8; do
  "$veltro" quote --db "$VELTRO_TEST_PG_STANDBY_URI" --jobs "$jobs" "$work/requests.csv" >"$work/standby.csv" \
    2>"$work/err" || fail "--jobs $jobs: exit status $? ($(head -c 300 "$work/err"))"
  [ ! -s "$work/err" ] || fail "--jobs $jobs: said $(head -c 300 "$work/err")"
  cmp -s "$work/sqlite.csv" "$work/standby.csv" || {
    diff "$work/sqlite.csv" "$work/standby.csv" | head -5 >&2
    fail "--jobs $jobs: the rows differ from SQLite's"
  }
done
kill -0 "$writer" 2>/dev/null || fail "the writer stopped"
touch "$work/stop"
wait "$writer" || fail "the writer failed"
writer=""
echo ok
