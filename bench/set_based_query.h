// The installments of a whole table of requests in one SQL query: what a
// set-based job would run instead of one call per request. It reads the
// same tables through the same index as the module (LIB_PAYMENTS), and follows
// the module's arithmetic step for step in SQLite's own functions.
//
// The requests are in REQ(ID INTEGER PRIMARY KEY, EMPLEADO, ..., CALENDAR)
// of an attached database "R"; the rows come out in ID order, one per
// request: ID, CUOTA, TASA_PERIODO (null unless the type is E).
//
// What a query cannot share with the calls is worked out once where it can
// be: the concepts' parameters (P) and each request's rate and terms (W) are
// materialized, so that the per-payment expression refers to finished
// values.
//
// The text reads the concepts' parameters as the DuckDB peer's does: where
// it says {concept_parameters}, the batch benchmark puts the text of
// concept_parameters.sql before it runs it.
#ifndef VELTRO_BENCH_SET_BASED_QUERY_H
#define VELTRO_BENCH_SET_BASED_QUERY_H

namespace vbench {

inline const char *const set_based_query = R"SQL(
WITH P AS MATERIALIZED (
  SELECT CONCEPTO, upper(substr(TI, 1, 1)) AS TIP, CAST(NP AS INTEGER) AS NPER FROM (
{concept_parameters})),
Q AS (
  SELECT R.*, CASE WHEN R.CALENDAR = 'J' THEN 365.0 ELSE 360.0 END AS DIV, coalesce(P.TIP, '') AS TIP,
    CASE WHEN P.TIP = 'A' AND P.NPER <= 0 THEN 2 WHEN P.TIP = 'E' AND P.NPER <= 0 THEN 24 ELSE coalesce(P.NPER, 0) END AS N
  FROM R.REQ R LEFT JOIN P ON P.CONCEPTO = R.CONCEPTO),
W AS MATERIALIZED (
  SELECT ID, EMPLEADO, N_PRESTAMO, VALOR, MONTO_BASE, MONTO_DEDUC, I, PER_I, TIP, CALENDAR = 'J' AS ACTUAL,
    AMORTIZACION AS AMORT, julianday(F_INICIO) AS JD0,
    substr(F_INICIO, 1, 4) * 360 + substr(F_INICIO, 6, 2) * 30 + substr(F_INICIO, 9, 2) AS D360,
    CASE
      WHEN TIP = 'A' THEN round(pow(1 + round(I / 100.0, 8), 1.0 / N) - 1, 8)
      WHEN TIP = 'E' THEN round(round((pow(1 + round(I / 100.0, 8), 1.0 / N) - 1) * N, 8) * PER_I / DIV, 8)
      ELSE round(I * PER_I / (DIV * 100.0), 8) END AS WINT,
    CASE WHEN AMORTIZACION = 0 OR PLAZO = PER_GR_K THEN 1.0 ELSE (PLAZO - PER_GR_K) * 1.0 / AMORTIZACION END AS NRK
  FROM Q),
V AS (
  SELECT W.*, pow(1 + WINT, NRK) AS PW, coalesce((
    SELECT sum(round(L.VALOR / max(round(pow(1 + W.WINT, CASE WHEN W.AMORT = 0 THEN 0 ELSE
        (CASE WHEN W.ACTUAL THEN julianday(L.FECHA) - W.JD0 + 1
         ELSE substr(L.FECHA, 1, 4) * 360 + substr(L.FECHA, 6, 2) * 30 + substr(L.FECHA, 9, 2) - W.D360 + 1 END)
        * 1.0 / W.AMORT END), 8), 0.00000001)))
    FROM LIB L
    WHERE L.EMPLEADO = W.EMPLEADO AND L.N_PRESTAMO = W.N_PRESTAMO AND rtrim(L.MARCA) <> '' AND L.VALOR > 0), 0) AS VLRF
  FROM W),
C AS (
  SELECT ID, TIP, WINT,
    round((VALOR - VLRF) * round(CASE WHEN PW = 1 THEN 1.0 / NRK ELSE WINT * PW / (PW - 1) END, 8)) AS CUOTA,
    round((MONTO_BASE - MONTO_DEDUC) * (I / 100.0 / CASE WHEN ACTUAL THEN 365.25 ELSE 360.0 END * PER_I)) AS CMIN
  FROM V),
F AS (
  SELECT ID, TIP, WINT, CUOTA,
    CASE WHEN CMIN - CAST(CMIN / 100 AS INTEGER) * 100 > 0 THEN CAST(CMIN / 100 AS INTEGER) * 100 + 100 ELSE CMIN END AS CM
  FROM C)
SELECT ID, max(max(CM, 0), CUOTA) AS CUOTA,
  CASE WHEN upper(TIP) = 'E' THEN WINT END AS TASA_PERIODO
FROM F ORDER BY ID
)SQL";

}  // namespace vbench

#endif
