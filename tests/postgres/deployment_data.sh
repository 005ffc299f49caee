#!/usr/bin/env bash
# The payroll that the deployment tests and benchmarks quote: the same rows
# in a SQLite file and in a PostgreSQL database, and requests that read them.
#   deployment_data.sh VELTRO PG_URI DIR [EMPLOYEES]
# Makes DIR/payroll.db and DIR/requests.csv, and fills the database at
# PG_URI (made by veltro init). Each employee has two loans with a few
# payments; the requests ask for each loan twice, under concepts of both
# kinds, and for a concept that does not exist.
set -euo pipefail
veltro=$1 uri=$2 dir=$3 employees=${4:-400}
"$veltro" init "$dir/payroll.db" >/dev/null
"$veltro" init "$uri" >/dev/null
awk -v n="$employees" 'BEGIN {
  print "BEGIN;"
  print "INSERT INTO CMP VALUES (\x27NOM\x27, \x27MSP:TipInt=N\x27);"
  print "INSERT INTO CMP VALUES (\x27ANT\x27, \x27MSP:TipInt=A;MSP:NPer=12\x27);"
  for (e = 1; e <= n; e++)
    for (l = 1; l <= 2; l++)
      for (p = 0; p < (e * 7 + l) % 5; p++)
        printf "INSERT INTO LIB VALUES (\x27E%d\x27, \x27L%d\x27, \x272024-%02d-28\x27, %d.%02d, \x27S\x27);\n",
               e, l, 4 + p, 50000 + (e * 37 + p * 11) % 90000, (e + p) % 100
  print "COMMIT;"
}' >"$dir/data.sql"
sqlite3 "$dir/payroll.db" <"$dir/data.sql"
psql "$uri" -XAtq -v ON_ERROR_STOP=1 -f "$dir/data.sql" >/dev/null
awk -v n="$employees" 'BEGIN {
  print "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR"
  for (r = 0; r < 2; r++)
    for (e = 1; e <= n; e++)
      for (l = 1; l <= 2; l++)
        printf "E%d,L%d,%s,2024-03-01,%d,0,0,%d,30,12,30,0,C\n", e, l,
               (e + l + r) % 7 == 0 ? "NONE" : ((e + r) % 2 ? "NOM" : "ANT"), 1000000 + e * 1000, 120 + 60 * ((e + l) % 4)
}' >"$dir/requests.csv"
