// The DuckDB peer of the batch benchmark, run by node.
//
//   node duckdb_peer.cjs MODULES load DATABASE CMP.csv LIB.csv
//   node duckdb_peer.cjs MODULES quote DATABASE REQUESTS.csv RESULTS.csv
//
// MODULES is the folder whose node_modules holds @duckdb/node-api (bench/run
// installs it into a cache folder outside the tree). "load" makes DATABASE, a
// file in DuckDB's own format, from the payroll's tables exported as CSV;
// the benchmark does it beforehand and does not time it. "quote" runs the
// query of duckdb_query.sql over the requests on all threads and writes the
// results; the benchmark times it as a whole process, node's start included.
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, mode, database, first, second] = process.argv.slice(2);
const { DuckDBInstance } = require(path.join(modules, 'node_modules', '@duckdb', 'node-api'));

const literal = (text) => "'" + text.replace(/'/g, "''") + "'";

async function main() {
  const instance = await DuckDBInstance.create(database);
  const connection = await instance.connect();
  if (mode === 'load') {
    // Quoted empty texts stay empty texts: a blank MARCA is not a NULL.
    await connection.run(`CREATE TABLE CMP AS SELECT * FROM read_csv(${literal(first)}, header = true,
      auto_detect = false, allow_quoted_nulls = false, columns = {'CONCEPTO': 'VARCHAR', 'CPTO_I': 'VARCHAR'})`);
    await connection.run(`CREATE TABLE LIB AS SELECT * FROM read_csv(${literal(second)}, header = true,
      auto_detect = false, allow_quoted_nulls = false, columns = {'EMPLEADO': 'VARCHAR', 'N_PRESTAMO': 'VARCHAR',
      'FECHA': 'DATE', 'VALOR': 'DOUBLE', 'MARCA': 'VARCHAR'})`);
    await connection.run('CHECKPOINT');
  } else if (mode === 'quote') {
    const query = fs.readFileSync(path.join(__dirname, 'duckdb_query.sql'), 'utf8')
      .replaceAll('{concept_parameters}', fs.readFileSync(path.join(__dirname, 'concept_parameters.sql'), 'utf8'))
      .replaceAll('{requests}', literal(first)).replaceAll('{results}', literal(second));
    await connection.run(query);
  } else {
    throw new Error(`unknown mode ${mode}: load or quote`);
  }
  connection.closeSync();
  instance.closeSync();
}

main().catch((e) => {
  process.stderr.write(`duckdb_peer: ${e.message}\n`);
  process.exit(2);
});
