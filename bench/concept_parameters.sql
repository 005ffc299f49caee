-- The parameters of each concept that the set-based queries need, as texts:
-- TI, the value of MSP:TipInt, and NP, that of MSP:NPer ('0' when there is
-- none), read from CPTO_I written as the benchmarks' concepts are (entries
-- NAME=VALUE separated by ';', no blanks around the names). SQLite and
-- DuckDB have the same functions for it, so both queries take this one text
-- where they write {concept_parameters} (set_based_query.h,
-- duckdb_query.sql); each makes NP a number in its own way.
    SELECT CONCEPTO,
      CASE WHEN instr(upper(T), ';MSP:TIPINT=') > 0 THEN trim(substr(substr(T, instr(upper(T), ';MSP:TIPINT=') + 12), 1,
        instr(substr(T, instr(upper(T), ';MSP:TIPINT=') + 12), ';') - 1)) ELSE '' END AS TI,
      CASE WHEN instr(upper(T), ';MSP:NPER=') > 0 THEN trim(substr(substr(T, instr(upper(T), ';MSP:NPER=') + 10), 1,
        instr(substr(T, instr(upper(T), ';MSP:NPER=') + 10), ';') - 1)) ELSE '0' END AS NP
    FROM (SELECT CONCEPTO, ';' || CPTO_I || ';' AS T FROM CMP)
