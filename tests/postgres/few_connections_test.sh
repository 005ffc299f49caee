#!/usr/bin/env bash
# veltro quote on a server that takes 20 connections, fewer than the runs
# ask for: four runs of --jobs 8 at once all complete with SQLite's rows,
# each using the connections it can get and saying so when that is fewer
# than its jobs; a small file takes one connection whatever --jobs says;
# and the client library's warning of a loose password file comes once per
# run, not once per job.
#   few_connections_test.sh VELTRO   (under scripts/with-pg-deployment few-connections)
set -euo pipefail
veltro=$1
fail() { echo "FAILED: $*" >&2; exit 1; }
uri=$VELTRO_TEST_PG_URI
[ "$(psql "$uri" -XAtc "SHOW max_connections")" = 20 ] || fail "run under scripts/with-pg-deployment few-connections"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$here/deployment_data.sh" "$veltro" "$uri" "$work" 1500
"$veltro" quote --db "$work/payroll.db" --jobs 1 "$work/requests.csv" >"$work/sqlite.csv"
[ "$(wc -l <"$work/requests.csv")" -gt $((8 * 256)) ] || fail "too few requests to give eight jobs work"

# Four runs at once.
pids=()
for run in 1 2 3 4; do
  "$veltro" quote --db "$uri" --jobs 8 "$work/requests.csv" >"$work/$run.csv" 2>"$work/$run.err" &
  pids+=($!)
done
for run in 1 2 3 4; do
  wait "${pids[$((run - 1))]}" || fail "run $run: exit status $? ($(head -c 300 "$work/$run.err"))"
  cmp -s "$work/sqlite.csv" "$work/$run.csv" || fail "run $run: the rows differ from SQLite's"
  if [ -s "$work/$run.err" ]; then
    grep -Eq "^veltro quote: [1-7] of 8 job\(s\) could not open the database, so the run used [1-7]: " \
      "$work/$run.err" && [ "$(wc -l <"$work/$run.err")" -eq 1 ] || fail "run $run said: $(cat "$work/$run.err")"
  fi
done

# The warning of a password file others can read, once per run, on a login
# that needs no password (the client library reads the file all the same).
psql "$uri" -XAtq -c "GRANT SELECT ON CMP, LIB TO trusted"
cp "$PGPASSFILE" "$work/loose.pgpass"
chmod 644 "$work/loose.pgpass"
PGPASSFILE=$work/loose.pgpass "$veltro" quote --db "$VELTRO_TEST_PG_TRUSTED_URI" --jobs 6 "$work/requests.csv" >"$work/loose.csv" \
  2>"$work/loose.err" || fail "loose password file: exit status $? ($(head -c 300 "$work/loose.err"))"
cmp -s "$work/sqlite.csv" "$work/loose.csv" || fail "loose password file: the rows differ from SQLite's"
[ "$(grep -c 'has group or world access' "$work/loose.err")" -eq 1 ] ||
  fail "the warning came $(grep -c 'has group or world access' "$work/loose.err") times: $(head -c 600 "$work/loose.err")"

held() { psql "$uri" -XAtc "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)'"; }

# Three connections left: the run takes them, says so, and completes. The
# input is long enough that the first job is still at work when the others
# ask for theirs, and the wait is none, so that those refused do not wait
# for the first ones to end.
for _ in $(seq 1 17); do psql "$uri" -XAtqc "SELECT pg_sleep(600)" >/dev/null 2>&1 & done
for _ in $(seq 1 300); do [ "$(held)" = 17 ] && break; sleep 0.1; done
[ "$(held)" = 17 ] || fail "the test could not hold 17 connections"
{ cat "$work/requests.csv"; for _ in 1 2 3 4 5 6 7; do tail -n +2 "$work/requests.csv"; done; } >"$work/long.csv"
{ cat "$work/sqlite.csv"; for _ in 1 2 3 4 5 6 7; do tail -n +2 "$work/sqlite.csv"; done; } >"$work/long.want"
VELTRO_BUSY_TIMEOUT_MS=0 "$veltro" quote --db "$uri" --jobs 8 "$work/long.csv" >"$work/three.csv" 2>"$work/three.err" ||
  fail "three connections: exit status $? ($(head -c 300 "$work/three.err"))"
cmp -s "$work/long.want" "$work/three.csv" || fail "three connections: the rows differ from SQLite's"
said=$(cat "$work/three.err")
grep -Eq "^veltro quote: [1-7] of 8 job\(s\) could not open the database, so the run used [1-7]: cannot open database " \
  "$work/three.err" && [ "$(wc -l <"$work/three.err")" -eq 1 ] || fail "three connections: said $said"
case $said in *"too many clients already"*) ;; *) fail "three connections: said $said" ;; esac

# A 7-row file with all connections but one taken: it needs no more.
head -8 "$work/requests.csv" >"$work/seven.csv"
head -8 "$work/sqlite.csv" >"$work/seven.want"
for _ in 1 2; do psql "$uri" -XAtqc "SELECT pg_sleep(600)" >/dev/null 2>&1 & done
for _ in $(seq 1 300); do [ "$(held)" = 19 ] && break; sleep 0.1; done
[ "$(held)" = 19 ] || fail "the test could not hold 19 connections"
VELTRO_BUSY_TIMEOUT_MS=0 "$veltro" quote --db "$uri" --jobs 8 "$work/seven.csv" >"$work/seven.csv.out" 2>"$work/seven.err" ||
  fail "the 7-row file: exit status $? ($(head -c 300 "$work/seven.err"))"
[ ! -s "$work/seven.err" ] || fail "the 7-row file said: $(cat "$work/seven.err")"
cmp -s "$work/seven.want" "$work/seven.csv.out" || fail "the 7-row file: the rows differ from SQLite's"

# None left: a run stops before any row once the wait is over, saying why;
# a run whose wait outlasts the shortage gets its connection and completes.
# The test's own session takes the last connection and later gives one back.
coproc control { psql "$uri" -XAtq 2>&1; }
echo "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend';" >&"${control[1]}"
read -r -t 30 line <&"${control[0]}" || fail "the test's session got no answer"
[ "$line" = 20 ] || fail "$line connections are held, not 20"
VELTRO_BUSY_TIMEOUT_MS=200 "$veltro" quote --db "$uri" --jobs 8 "$work/seven.csv" >"$work/none.out" 2>"$work/none.err" &&
  fail "with no connection left the run did not stop"
[ ! -s "$work/none.out" ] || fail "with no connection left the run wrote $(head -c 200 "$work/none.out")"
grep -q "^veltro quote: cannot open database \"$uri\": .*too many clients already" "$work/none.err" ||
  fail "with no connection left the run said $(cat "$work/none.err")"
VELTRO_BUSY_TIMEOUT_MS=600000 "$veltro" quote --db "$uri" --jobs 8 "$work/seven.csv" >"$work/later.out" 2>"$work/later.err" &
later=$!
sleep 1
echo "SELECT count(*) FROM (SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)' LIMIT 1) t;" >&"${control[1]}"
read -r -t 30 line <&"${control[0]}" || fail "the test's session got no answer"
wait "$later" || fail "the waiting run: exit status $? ($(head -c 300 "$work/later.err"))"
cmp -s "$work/seven.want" "$work/later.out" || fail "the waiting run: the rows differ from SQLite's"
echo '\q' >&"${control[1]}"
echo ok
