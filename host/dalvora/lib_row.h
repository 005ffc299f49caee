// Filling LIB:RECORD from a fetched row, column by column name.
//
// A value that cannot stand for what its field means is never turned into a
// number quietly: a FECHA that is not a date, a VALOR that is not a number.
// Such a value gives a problem instead, and the back-end fails the statement
// with lib_row_error(), which names the row, the value as stored and why.
#ifndef VELTRO_DALVORA_LIB_ROW_H
#define VELTRO_DALVORA_LIB_ROW_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <veltro/records.h>

namespace dalvora {

enum class LibColumn { none, empleado, n_prestamo, fecha, valor, marca };

// The field a column fills, by its name without regard to case; columns of
// other names fill nothing.
LibColumn lib_column(std::string_view name);

// The columns the module reads that a statement's result lacks, by name
// ("MARCA", "VALOR, MARCA"); empty when it has them all.
std::string lib_missing_columns(const std::vector<LibColumn> &columns);

// The message of a statement whose rows lack some of those columns.
std::string lib_columns_error(const std::string &missing);

// A column's value as the database holds it. `text` is the value's text
// (for numbers, the database's own text of them, or empty where a back-end
// does not write it out); `number` is set for integer and real values.
struct StoredValue {
    enum Kind { null_value, integer_value, real_value, text_value, blob_value } kind = null_value;
    std::string_view text;
    double number = 0;
};

// Stores one column's value into its field. Null on success; otherwise why
// the value cannot be read, in words that follow the column's name and value
// ("is not a date of the form YYYY-MM-DD"). The key texts (EMPLEADO,
// N_PRESTAMO) are cut to their fields, a NULL one stored empty: the module
// reads neither. A MARCA is stored whole or not at all: a NULL one, or one
// longer than its field but for trailing blanks, is refused.
const char *lib_store(unsigned char *lib_record, LibColumn column, const StoredValue &value);

// The message of a row that cannot be read, naming it by the employee and
// loan already stored in the record:
//   the scheduled payment of employee "E1", loan "L1" cannot be read:
//   FECHA holds the text '2024-6-30', which is not a date of the form YYYY-MM-DD
std::string lib_row_error(const unsigned char *lib_record, LibColumn column, const StoredValue &value,
                          const char *why);

// The most rows one statement on LIB may give. The rows are read whole
// before the first is handed on (a failure among them fails the statement),
// so a loan's payments are held in memory at once: 150 bytes each, at most
// 15 MB for each connection. No loan has so many payments; a statement that
// gives more fails, naming the loan, instead of taking memory without end.
constexpr std::size_t lib_rows_limit = 100000;

// The message of a statement that gives more rows than lib_rows_limit,
// naming the loan by the first row past the limit:
//   employee "E1", loan "L1" has more than 100000 scheduled payments in LIB,
//   the most one statement on LIB may give
std::string lib_too_many_rows_error(const unsigned char *lib_record);

// Whether `columns` holds every column the module reads: what
// lib_missing_columns says, without building its text.
inline bool lib_has_every_column(const std::vector<LibColumn> &columns)
{
    unsigned seen = 0;
    for (LibColumn c : columns) seen |= 1u << static_cast<unsigned>(c);
    constexpr unsigned every = 1u << static_cast<unsigned>(LibColumn::empleado) |
                               1u << static_cast<unsigned>(LibColumn::n_prestamo) |
                               1u << static_cast<unsigned>(LibColumn::fecha) |
                               1u << static_cast<unsigned>(LibColumn::valor) |
                               1u << static_cast<unsigned>(LibColumn::marca);
    return (seen & every) == every;
}

// A value of the row as nearly every payroll stores it: a text, or for
// VALOR a number.
struct PlainValue {
    const char *text = nullptr;  // a text's bytes
    std::size_t length = 0;
    double number = 0;           // VALOR's
};

// The day numbers of dates read lately, by their text: a payroll's payments
// fall on few days, and a text read once need not be read again. Only texts
// that read as dates are kept.
struct DateMemo {
    static constexpr std::size_t slots = 64;
    struct Slot {
        char text[10];
        int32_t day = 0;  // 0: an empty slot
    };
    Slot slot[slots];
};

// Stores a value of that kind the way lib_store stores it, into a record
// already cleared; false, having stored nothing, where lib_store would refuse
// the value or where it is anything but the plain case (a text past its
// field, a zero byte), so that the caller reads the row through lib_fill_row
// instead, which then says why.
bool lib_store_plain(unsigned char *lib_record, LibColumn column, const PlainValue &value, DateMemo &dates);

// Fills LIB:RECORD from one fetched row whose result columns fill `columns`
// (lib_column of each name); `value_of(i, columns[i])` gives the value of
// column i, its text valid until the next call. Every column is stored even
// after a bad one, so that the message can name the row by all its fields.
// True when every value was stored; otherwise false, with `message` set by
// lib_row_error for the first value that cannot be read.
template <class ValueOf>
bool lib_fill_row(unsigned char *lib_record, const std::vector<LibColumn> &columns, ValueOf &&value_of,
                  std::string &message)
{
    std::memset(lib_record, 0, VR_LIB_SIZE);
    LibColumn bad = LibColumn::none;
    StoredValue bad_value;
    std::string bad_text;  // its own copy: the next value may take the place of its text
    const char *why = nullptr;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == LibColumn::none) continue;
        const StoredValue v = value_of(i, columns[i]);
        const char *w = lib_store(lib_record, columns[i], v);
        if (w && bad == LibColumn::none) {
            bad = columns[i];
            bad_value = v;
            bad_text.assign(v.text);
            bad_value.text = bad_text;
            why = w;
        }
    }
    if (bad == LibColumn::none) return true;
    message = lib_row_error(lib_record, bad, bad_value, why);
    return false;
}

}  // namespace dalvora

#endif
