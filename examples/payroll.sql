-- The example payroll database. `veltro init` creates the tables; this
-- script fills them:
--
--   veltro init payroll.db && sqlite3 payroll.db < examples/payroll.sql
--
-- CMP holds the loan concepts. Each concept's parameter text (CPTO_I) says
-- how its interest is worked out:
--   MSP:TipInt  N (or anything else): the yearly rate prorated by days,
--               A: compound, the rate of one NPer-th of a year,
--               E: effective, turned into a nominal rate compounded NPer
--                  times a year, then prorated; also gives TASA_PERIODO
--   MSP:NPer    compounding periods per year (A: 2, E: 24 when not given)
--   MSP:Debug   1: every quote of the concept appends its steps to the trace
INSERT INTO CMP (CONCEPTO, CPTO_I) VALUES
  ('PNOM', 'MSP:TipInt=N'),
  ('PCOM', 'MSP:TipInt=A;MSP:NPer=12'),
  ('PEFE', 'MSP:TipInt=E;MSP:NPer=12'),
  ('PDBG', 'MSP:Debug=1;MSP:TipInt=E');

-- LIB holds the payments already scheduled against a loan (a bonus or a
-- severance deduction, say). A payment counts when its mark is not blank and
-- its amount is above zero; it is discounted back to the loan's start and
-- taken off the amount the installments repay.
INSERT INTO LIB (EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA) VALUES
  ('1001', 'P-2024-001', '2024-06-30', 1000000, 'PRIMA'),
  ('1001', 'P-2024-001', '2024-12-20', 1500000, 'PRIMA'),
  ('1001', 'P-2024-001', '2025-06-30', 1000000, ''),        -- not marked: ignored
  ('1006', 'P-2024-013', '2024-07-15',  400000, 'BONO');
