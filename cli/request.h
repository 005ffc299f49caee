// A loan request as a CSV row: which column holds which field, and how a
// row's texts become the calling thread's MSP:RECORD.
#ifndef VELTRO_CLI_REQUEST_H
#define VELTRO_CLI_REQUEST_H

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "csv_record.h"

namespace veltro::cli {

enum class Field {
    empleado, n_prestamo, concepto, f_inicio, valor, monto_base, monto_deduc,
    plazo, amortizacion, i, per_i, per_gr_k, calendar, tasa_periodo,
};
constexpr std::size_t field_count = 14;

// Where each field stands in the row; npos when the header lacks it (only
// TASA_PERIODO may be missing).
struct Columns {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::array<std::size_t, field_count> at{};
    std::vector<std::string> names;  // the header as given
};

// Maps the header. Names compare without regard to case or surrounding
// blanks; unknown names are carried through, except the names of the result
// columns (`results`: "CUOTA", "ERROR", ...), which a request may not hold:
// a reader taking the first column of that name would take the forged one.
// A result's name is refused too when characters that show nothing hide it,
// wherever they stand (as_seen in unicode_text.h): "CUOTA\u00A0".
// Empty text on success, else the usage error.
std::string map_columns(const std::vector<std::string> &header, Columns &columns,
                        const std::vector<std::string> &results = {});

// The field of a row, or "" when the row is shorter.
inline std::string_view field_of(const CsvRecord &row, std::size_t at)
{
    return at < row.size() ? row.field(at) : std::string_view();
}

// The names of the request's fields, in the order of Field.
std::vector<std::string> request_column_names();

// Whether column `at` of the requests holds one of the numbers of a request.
bool is_number_column(const Columns &columns, std::size_t at);

// Whether a header names none of the required columns.
bool names_no_request_column(const std::vector<std::string> &header);

// JSON holds UTF-8 alone, and a text shown with its other bytes replaced
// would show a result under another key or value: a row whose texts are not
// all UTF-8 fails instead ("" when they are), and so does a header whose
// names are not.
std::string json_unwritable_texts(const CsvRecord &row, const Columns &columns);
std::string json_unwritable_names(const Columns &columns);

// What filling the record left for the host to know after the call.
struct Filled {
    bool ok = false;
    std::string error;       // why the row cannot be computed (ok false)
    bool has_tasa = false;   // a TASA_PERIODO value was given
};

// Fills the calling thread's MSP:RECORD from one row. Every field that does
// not parse is named in the error, not only the first.
Filled fill_request(const CsvRecord &row, const Columns &columns);

}  // namespace veltro::cli

#endif
