// One request's explanation as one line of JSON, as `veltro explain
// --format json` writes it, for whoever explains a row on its own thread
// with the database open.
#ifndef VELTRO_CLI_EXPLAIN_JSON_H
#define VELTRO_CLI_EXPLAIN_JSON_H

#include <string>

#include "call_values.h"
#include "csv_record.h"
#include "request.h"

namespace veltro::cli {

// The object ends with a line end; `failed` tells whether it holds an
// "error". `values` must keep its rows (keep_rows).
std::string explain_as_json(const CsvRecord &row, const Columns &columns, CallValues &values, bool &failed);

}  // namespace veltro::cli

#endif
