// Writing result rows: CSV, or JSON lines.
//
// CSV: each row is the request row as given (padded or cut to the header's
// width, so that the result columns always stand in the same place),
// followed by CUOTA, TASA_PERIODO, ERROR and, unless left out, WARNING. A
// field is quoted only when it holds the delimiter, a quote or a line end.
// The results' delimiter may differ from the requests'. A table is written
// as CSV with commas here, and drawn once every row is in (table_text.h).
//
// JSON lines: one object per request row, its keys the header's names in
// order, then CUOTA, TASA_PERIODO, ERROR and WARNING. The request's columns
// of numbers (VALOR, PLAZO, ...) are numbers when they hold one and texts
// otherwise; every other request column is a text. A result that is not
// there (a failed row's CUOTA) is null. The request's own TASA_PERIODO is
// not repeated: the result's TASA_PERIODO holds the value given, or the
// rate the call wrote.
#ifndef VELTRO_CLI_RESULT_WRITER_H
#define VELTRO_CLI_RESULT_WRITER_H

#include <string>
#include <vector>

#include "commands.h"
#include "csv_record.h"
#include "quote_row.h"
#include "request.h"

namespace veltro::cli {

struct ResultLayout {
    Format format = Format::csv;
    char delimiter = ',';        // of the results
    char input_delimiter = ',';  // of the requests
    bool warnings = true;
    const Columns *columns = nullptr;
};

// The names of the result columns, in order.
std::vector<std::string> result_names(bool warnings);

// A JSON-lines layout needs every key once: "" when the header allows it,
// else why not.
std::string check_json_names(const Columns &columns);

void append_header(const ResultLayout &layout, std::string &out);

// What a result row holds beyond its request's text (the padding to the
// header's width, or the keys), with room for the result columns; and what
// formatting one row needs meanwhile. For the memory a row counts in flight.
std::size_t row_bytes_beyond_text(const ResultLayout &layout);
std::size_t row_working_bytes(const ResultLayout &layout);

void append_row(const ResultLayout &layout, const CsvRecord &row, const RowResult &result, std::string &out);

}  // namespace veltro::cli

#endif
