// The installments of a whole table of requests in one SQL query on
// PostgreSQL: what a set-based job on the payroll server would run instead of
// one call per request. It reads the same tables through the same index as
// the module (LIB_PAYMENTS), and follows the module's arithmetic step for step.
//
// The requests are in REQ(ID BIGINT PRIMARY KEY, EMPLEADO, ..., CALENDAR) of
// the same database; the rows come out in ID order, one per request: ID,
// CUOTA, TASA_PERIODO (null unless the type is E).
//
// Each rounding of the module (to 8 decimals, or whole) is a rounding of the
// server's numeric, which takes a double at 15 significant digits and sends
// an exact half away from zero, the module's own rule. The concepts'
// parameters are read as the module reads them: entries NAME=VALUE split at
// ';' and line ends, names without regard to case or blanks, the first one
// counting, a missing one "No"; NPer made whole. What a request needs
// before its payments (rate, terms) is worked out once per request (W), and
// the payments join it by loan and are summed per request.
//
// It runs with work_mem at pg_set_based_work_mem, as a batch job's session
// would set it: with the server's default of 4 MB its sums spill to disk and
// take a third longer. Letting W be worked out again for every payment, or
// summing each request's payments in a subquery of its own, is slower still.
#ifndef VELTRO_BENCH_PG_SET_BASED_QUERY_H
#define VELTRO_BENCH_PG_SET_BASED_QUERY_H

namespace vbench {

inline const char *const pg_set_based_work_mem = "256MB";

inline const char *const pg_set_based_query = R"SQL(
WITH E AS MATERIALIZED (
  SELECT C.CONCEPTO, x.n, upper(btrim(left(x.e, strpos(x.e, '=') - 1), E' \t')) AS NAME,
    btrim(substr(x.e, strpos(x.e, '=') + 1), E' \t') AS VAL
  FROM CMP C, regexp_split_to_table(C.CPTO_I, E'[;\r\n]') WITH ORDINALITY AS x(e, n)
  WHERE strpos(x.e, '=') > 0),
P AS MATERIALIZED (
  SELECT C.CONCEPTO,
    upper(left(coalesce((SELECT VAL FROM E WHERE E.CONCEPTO = C.CONCEPTO AND NAME = 'MSP:TIPINT' ORDER BY n LIMIT 1),
      'No'), 1)) AS TIP,
    coalesce((SELECT CASE WHEN VAL ~ '^[+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)$' THEN trunc(VAL::numeric)::int ELSE 0 END
      FROM E WHERE E.CONCEPTO = C.CONCEPTO AND NAME = 'MSP:NPER' ORDER BY n LIMIT 1), 0) AS NPER
  FROM CMP C),
Q AS (
  SELECT R.*, CASE WHEN R.CALENDAR = 'J' THEN 365.0::float8 ELSE 360.0::float8 END AS DIV, coalesce(P.TIP, 'N') AS TIP,
    CASE WHEN P.TIP = 'A' AND P.NPER <= 0 THEN 2 WHEN P.TIP = 'E' AND P.NPER <= 0 THEN 24 ELSE coalesce(P.NPER, 0) END AS N
  FROM REQ R LEFT JOIN P ON P.CONCEPTO = R.CONCEPTO),
W AS MATERIALIZED (
  SELECT ID, EMPLEADO, N_PRESTAMO, VALOR, MONTO_BASE, MONTO_DEDUC, I, PER_I, TIP, CALENDAR = 'J' AS ACTUAL,
    AMORTIZACION AS AMORT, F_INICIO,
    extract(year FROM F_INICIO)::int * 360 + extract(month FROM F_INICIO)::int * 30 + extract(day FROM F_INICIO)::int AS D360,
    CASE
      WHEN TIP = 'A' THEN round((power(1 + round((I / 100.0)::numeric, 8)::float8, 1.0 / N) - 1)::numeric, 8)::float8
      WHEN TIP = 'E' THEN round((round(((power(1 + round((I / 100.0)::numeric, 8)::float8, 1.0 / N) - 1) * N)::numeric,
        8)::float8 * PER_I / DIV)::numeric, 8)::float8
      ELSE round((I * PER_I / (DIV * 100.0))::numeric, 8)::float8 END AS WINT,
    CASE WHEN AMORTIZACION = 0 OR PLAZO = PER_GR_K THEN 1.0::float8
      ELSE (PLAZO - PER_GR_K)::float8 / AMORTIZACION END AS NRK
  FROM Q),
V AS (
  SELECT W.ID, W.TIP, W.WINT, W.NRK, W.VALOR, W.MONTO_BASE, W.MONTO_DEDUC, W.I, W.PER_I, W.ACTUAL,
    power(1 + W.WINT, W.NRK) AS PW,
    coalesce(sum(round((L.VALOR / greatest(least(round(power(1 + W.WINT, CASE WHEN W.AMORT = 0 THEN 0 ELSE
        (CASE WHEN W.ACTUAL THEN L.FECHA - W.F_INICIO + 1
         ELSE extract(year FROM L.FECHA)::int * 360 + extract(month FROM L.FECHA)::int * 30
              + extract(day FROM L.FECHA)::int - W.D360 + 1 END)::float8 / W.AMORT END)::numeric, 8),
        9999999.99999999), 0.00000001)::float8)::numeric)::float8), 0) AS VLRF
  FROM W LEFT JOIN LIB L ON L.EMPLEADO = W.EMPLEADO AND L.N_PRESTAMO = W.N_PRESTAMO AND rtrim(L.MARCA) <> ''
    AND L.VALOR > 0
  GROUP BY W.ID, W.TIP, W.WINT, W.NRK, W.VALOR, W.MONTO_BASE, W.MONTO_DEDUC, W.I, W.PER_I, W.ACTUAL),
C AS (
  SELECT ID, TIP, WINT,
    round(((VALOR - VLRF) * round((CASE WHEN PW = 1 THEN 1.0 / NRK ELSE WINT * PW / (PW - 1) END)::numeric,
      8)::float8)::numeric)::float8 AS CUOTA,
    round(((MONTO_BASE - MONTO_DEDUC) * (I / 100.0 / CASE WHEN ACTUAL THEN 365.25 ELSE 360.0 END * PER_I))::numeric)::float8
      AS CMIN
  FROM V)
SELECT ID, greatest(greatest(CASE WHEN CMIN - trunc(CMIN / 100) * 100 > 0 THEN trunc(CMIN / 100) * 100 + 100
    ELSE CMIN END, 0), CUOTA) AS CUOTA,
  CASE WHEN TIP = 'E' THEN WINT END AS TASA_PERIODO
FROM C ORDER BY ID
)SQL";

}  // namespace vbench

#endif
