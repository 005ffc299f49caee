// Results as a table for a person at a terminal (--format table): the
// columns aligned, a rule under the header, columns of numbers aligned on
// the right and every other column on the left, two spaces between
// columns, no value ever cut or wrapped. Line ends, tabs and other control
// characters inside a value are shown as spaces, so that a row stays one
// line. Widths are the places a terminal gives UTF-8 text: two for a wide
// (East Asian) character, none for a combining accent, one for any other
// character and for a byte that is not UTF-8.
//
// A table's widths depend on every row, so its rows are drawn once they are
// all in: it is for reading a run's results, never for a script (which
// reads CSV, the default).
#ifndef VELTRO_CLI_TABLE_TEXT_H
#define VELTRO_CLI_TABLE_TEXT_H

#include <string>
#include <string_view>

namespace veltro::cli {

// Draws `csv`, rows written by the CSV writer with commas, the first one
// the header, as a table. "" for no rows.
std::string draw_table(std::string_view csv);

}  // namespace veltro::cli

#endif
