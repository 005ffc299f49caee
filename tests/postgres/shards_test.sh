#!/usr/bin/env bash
# veltro init and veltro quote on a coordinator whose LIB is split across two
# shard servers (hash partitions that are foreign tables): every run
# completes with SQLite's rows byte for byte, and the read-ahead asks each
# shard for the batch's employees, not for all of its rows.
#   shards_test.sh VELTRO   (under scripts/with-pg-deployment shards)
set -euo pipefail
veltro=$1
fail() { echo "FAILED: $*" >&2; exit 1; }
[ -n "${VELTRO_TEST_PG_SHARD_URIS:-}" ] || fail "run under scripts/with-pg-deployment shards"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$here/deployment_data.sh" "$veltro" "$VELTRO_TEST_PG_URI" "$work"
# The rows went to both shards.
while read -r shard; do
  n=$(psql "$shard" -XAtc "SELECT count(*) FROM lib")
  [ "$n" -gt 100 ] || fail "a shard holds $n rows"
done <<<"$VELTRO_TEST_PG_SHARD_URIS"

"$veltro" quote --db "$work/payroll.db" --jobs 1 "$work/requests.csv" >"$work/sqlite.csv"
for jobs in 1 4 8; do
  "$veltro" quote --db "$VELTRO_TEST_PG_URI" --jobs "$jobs" "$work/requests.csv" >"$work/shards.csv" 2>"$work/err" ||
    fail "--jobs $jobs: exit status $? ($(head -c 300 "$work/err"))"
  [ ! -s "$work/err" ] || fail "--jobs $jobs: said $(head -c 300 "$work/err")"
  cmp -s "$work/sqlite.csv" "$work/shards.csv" || fail "--jobs $jobs: the rows differ from SQLite's"
done

# What the shards were sent for LIB's rows: never all of them.
while read -r log; do
  grep -q "FROM public.lib WHERE ((empleado = ANY (" "$log" || fail "$log: no read-ahead reached this shard"
  if grep "FROM public.lib" "$log" | grep -v "FROM public.lib WHERE" | grep -q .; then
    fail "$log: a shard was asked for all of its rows: $(grep 'FROM public.lib' "$log" | grep -v 'WHERE' | head -1)"
  fi
done <<<"$VELTRO_TEST_PG_SHARD_LOGS"
echo ok
