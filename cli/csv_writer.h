// Writing CSV: a field is quoted only when it has to be, that is when it
// holds the delimiter, a quote or a line end; inner quotes are doubled.
// Records end with LF.
#ifndef VELTRO_CLI_CSV_WRITER_H
#define VELTRO_CLI_CSV_WRITER_H

#include <string>
#include <string_view>

namespace veltro::cli {

// Appends one field, preceded by the delimiter unless it is the record's first.
void csv_append_field(std::string &out, std::string_view field, bool first, char delimiter = ',');

}  // namespace veltro::cli

#endif
