-- The installments of a whole requests file in one DuckDB query, as a data
-- engineer would compute them: the arithmetic of set_based_query.h (the
-- module's, step for step) on DuckDB's own functions, reading the requests
-- CSV and the tables CMP and LIB in DuckDB's format, writing a CSV of the
-- requests with their CUOTA and TASA_PERIODO, in the requests' order.
--
-- {requests} and {results} stand for the files' paths as SQL literals. The
-- concepts' parameters are read by the text of concept_parameters.sql, put
-- in at its mark in P, as the SQLite query reads them.
-- DuckDB's "/" divides as REAL, and a cast of a REAL to INTEGER rounds, so
-- the truncations are written as trunc().
COPY (
WITH P AS (
  SELECT CONCEPTO, upper(substr(TI, 1, 1)) AS TIP, coalesce(TRY_CAST(NP AS INTEGER), 0) AS NPER FROM (
{concept_parameters})),
R AS (
  SELECT row_number() OVER () AS ID, * FROM read_csv({requests}, header = true, auto_detect = false, columns = {
    'EMPLEADO': 'VARCHAR', 'N_PRESTAMO': 'VARCHAR', 'CONCEPTO': 'VARCHAR', 'F_INICIO': 'DATE', 'VALOR': 'DOUBLE',
    'MONTO_BASE': 'DOUBLE', 'MONTO_DEDUC': 'DOUBLE', 'PLAZO': 'INTEGER', 'AMORTIZACION': 'INTEGER', 'I': 'DOUBLE',
    'PER_I': 'INTEGER', 'PER_GR_K': 'INTEGER', 'CALENDAR': 'VARCHAR'})),
Q AS (
  SELECT R.*, CASE WHEN R.CALENDAR = 'J' THEN 365.0::DOUBLE ELSE 360.0::DOUBLE END AS DIV, coalesce(P.TIP, '') AS TIP,
    CASE WHEN P.TIP = 'A' AND P.NPER <= 0 THEN 2 WHEN P.TIP = 'E' AND P.NPER <= 0 THEN 24 ELSE coalesce(P.NPER, 0) END AS N
  FROM R LEFT JOIN P ON P.CONCEPTO = R.CONCEPTO),
W AS (
  SELECT ID, EMPLEADO, N_PRESTAMO, VALOR, MONTO_BASE, MONTO_DEDUC, I, PER_I, TIP, CALENDAR = 'J' AS ACTUAL,
    AMORTIZACION AS AMORT, F_INICIO AS D0, year(F_INICIO) * 360 + month(F_INICIO) * 30 + day(F_INICIO) AS D360,
    CASE
      WHEN TIP = 'A' THEN round(pow(1 + round(I / 100, 8), 1.0::DOUBLE / N) - 1, 8)
      WHEN TIP = 'E' THEN round(round((pow(1 + round(I / 100, 8), 1.0::DOUBLE / N) - 1) * N, 8) * PER_I / DIV, 8)
      ELSE round(I * PER_I / (DIV * 100), 8) END AS WINT,
    CASE WHEN AMORTIZACION = 0 OR PLAZO = PER_GR_K THEN 1.0::DOUBLE
      ELSE (PLAZO - PER_GR_K)::DOUBLE / AMORTIZACION END AS NRK
  FROM Q),
S AS (
  SELECT W.ID, sum(round(L.VALOR / greatest(round(pow(1 + W.WINT, CASE WHEN W.AMORT = 0 THEN 0 ELSE
      (CASE WHEN W.ACTUAL THEN (L.FECHA - W.D0) + 1
       ELSE year(L.FECHA) * 360 + month(L.FECHA) * 30 + day(L.FECHA) - W.D360 + 1 END)::DOUBLE / W.AMORT END), 8),
      0.00000001::DOUBLE))) AS VLRF
  FROM W JOIN LIB L ON L.EMPLEADO = W.EMPLEADO AND L.N_PRESTAMO = W.N_PRESTAMO
  WHERE rtrim(L.MARCA) <> '' AND L.VALOR > 0
  GROUP BY W.ID),
V AS (
  SELECT W.*, pow(1 + WINT, NRK) AS PW, coalesce(S.VLRF, 0) AS VLRF FROM W LEFT JOIN S ON S.ID = W.ID),
C AS (
  SELECT ID, TIP, WINT,
    round((VALOR - VLRF) * round(CASE WHEN PW = 1 THEN 1 / NRK ELSE WINT * PW / (PW - 1) END, 8)) AS CUOTA,
    round((MONTO_BASE - MONTO_DEDUC) * (I / 100 / CASE WHEN ACTUAL THEN 365.25::DOUBLE ELSE 360.0::DOUBLE END * PER_I))
      AS CMIN
  FROM V),
F AS (
  SELECT ID, TIP, WINT, CUOTA,
    CASE WHEN CMIN - trunc(CMIN / 100) * 100 > 0 THEN trunc(CMIN / 100) * 100 + 100 ELSE CMIN END AS CM
  FROM C)
SELECT R.* EXCLUDE (ID), greatest(greatest(F.CM, 0), F.CUOTA) AS CUOTA,
  CASE WHEN upper(F.TIP) = 'E' THEN F.WINT END AS TASA_PERIODO
FROM R JOIN F ON F.ID = R.ID ORDER BY R.ID
) TO {results} (HEADER, DELIMITER ',')
