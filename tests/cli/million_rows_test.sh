#!/usr/bin/env bash
# A batch of 1,000,000 requests with more jobs than the machine has cores
# returns exactly one result row per request, in order, identical to the
# same batch on one job. Some rows are malformed, so failures are kept too.
#   million_rows_test.sh VELTRO
# Environment: VELTRO_MILLION_ROWS (rows, default 1000000), VELTRO_JOBS (the
# many jobs, default twice the cores and three more).
set -euo pipefail
veltro=$1
rows=${VELTRO_MILLION_ROWS:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$veltro" init "$work/payroll.db"
sqlite3 "$work/payroll.db" <<'SQL'
INSERT INTO CMP VALUES('PN', 'MSP:TipInt=N'), ('PE', 'MSP:TipInt=E;MSP:NPer=12'), ('PA', 'MSP:TipInt=A');
WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < 4999)
INSERT INTO LIB SELECT 'E' || n, 'L' || (n % 3), date('2024-03-01', '+' || (n % 90) || ' days'), 1000 + n, 'S' FROM k;
SQL

awk -v rows="$rows" 'BEGIN {
  print "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR,SEQ"
  split("PN PE PA", c, " ")
  for (k = 0; k < rows; k++) {
    valor = (k % 997 == 0) ? "abc" : 100000 + k
    printf "E%d,L%d,%s,2024-03-01,%s,%d,0,360,30,%d,30,0,%s,%d\n", k % 6000, k % 3, c[k % 3 + 1], valor, k % 5 * 100000, 6 + k % 30, (k % 2 ? "J" : "C"), k
  }
}' > "$work/requests.csv"

jobs=${VELTRO_JOBS:-$(( $(nproc) * 2 + 3 ))}
status1=0; statusN=0
"$veltro" quote --db "$work/payroll.db" --jobs 1 "$work/requests.csv" > "$work/one.csv" || status1=$?
"$veltro" quote --db "$work/payroll.db" --jobs "$jobs" "$work/requests.csv" > "$work/many.csv" || statusN=$?

fail() { echo "FAIL: $*"; exit 1; }
[ "$status1" = 1 ] && [ "$statusN" = 1 ] || fail "exit statuses $status1 and $statusN, expected 1 (some rows are malformed)"
[ "$(wc -l < "$work/many.csv")" = $((rows + 1)) ] || fail "$(wc -l < "$work/many.csv") lines for $rows requests"
cmp -s "$work/one.csv" "$work/many.csv" || fail "--jobs 1 and --jobs $jobs differ"
# In order: the carried-through SEQ column counts up from 0.
awk -F, 'NR > 1 && $14 != NR - 2 { print "row " NR - 1 " holds request " $14; bad = 1; exit } END { exit bad }' \
  "$work/many.csv" || fail "rows out of order"
errors=$(awk -F, 'NR > 1 && $17 != ""' "$work/many.csv" | wc -l)
[ "$errors" = $(( (rows + 996) / 997 )) ] || fail "$errors rows failed, expected $(( (rows + 996) / 997 ))"
echo "1 passed, 0 failed: $rows rows, --jobs 1 and --jobs $jobs identical"
