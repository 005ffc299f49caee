#include "request.h"

#include <algorithm>
#include <cstring>

#include <veltro/dalvora.h>
#include <veltro/records.h>

#include "text_rules.h"
#include "nearest_name.h"
#include "number_text.h"
#include "unicode_text.h"

namespace veltro::cli {

namespace {

enum class Kind { text, date, real, whole };

struct FieldInfo {
    const char *name;
    Kind kind;
    std::size_t offset;
    std::size_t size;  // of a text field, terminator included
    bool required;
};

const std::array<FieldInfo, field_count> fields = {{
    {"EMPLEADO", Kind::text, VR_MSP_EMPLEADO, VR_MSP_EMPLEADO_SIZE, true},
    {"N_PRESTAMO", Kind::text, VR_MSP_N_PRESTAMO, VR_MSP_N_PRESTAMO_SIZE, true},
    {"CONCEPTO", Kind::text, VR_MSP_CONCEPTO, VR_MSP_CONCEPTO_SIZE, true},
    {"F_INICIO", Kind::date, VR_MSP_F_INICIO, 0, true},
    {"VALOR", Kind::real, VR_MSP_VALOR, 0, true},
    {"MONTO_BASE", Kind::real, VR_MSP_MONTO_BASE, 0, true},
    {"MONTO_DEDUC", Kind::real, VR_MSP_MONTO_DEDUC, 0, true},
    {"PLAZO", Kind::whole, VR_MSP_PLAZO, 0, true},
    {"AMORTIZACION", Kind::whole, VR_MSP_AMORTIZACION, 0, true},
    {"I", Kind::real, VR_MSP_I, 0, true},
    {"PER_I", Kind::whole, VR_MSP_PER_I, 0, true},
    {"PER_GR_K", Kind::whole, VR_MSP_PER_GR_K, 0, true},
    {"CALENDAR", Kind::text, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE, true},
    {"TASA_PERIODO", Kind::real, VR_MSP_TASA_PERIODO, 0, false},
}};

// A name as it is compared: without surrounding blanks, in upper case, and
// without byte order marks (U+FEFF) before it. The input drops one mark
// before the header; any further one is invisible, and a reader that drops
// a leading mark itself would see the name behind it: "\uFEFFCUOTA" after a
// file's two marks is a CUOTA to it. So marks are ignored at the start of
// every name when names are checked, whatever column, rather than stripped
// from the input, and the names are still carried through as given.
std::string normal_name(std::string_view name)
{
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    for (name = vrt::trimmed(name); name.substr(0, mark.size()) == mark; name = vrt::trimmed(name))
        name.remove_prefix(mark.size());
    std::string n(name);
    for (char &c : n) c = vrt::ascii_upper(c);
    return n;
}

// A value as it appears in a message: quoted, and cut when very long.
std::string shown(std::string_view value)
{
    std::string v = value.size() > 60 ? std::string(value.substr(0, 57)) + "..." : std::string(value);
    for (char &c : v)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return "\"" + v + "\"";
}

bool ascii(std::string_view s)
{
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string store_text(unsigned char *msp, const FieldInfo &f, std::string_view value)
{
    if (value.find('\0') != std::string_view::npos) return "holds a zero byte, which no text field can hold";
    if (!vr_store_text(msp, f.offset, f.size, value.data(), value.size())) {
        std::string unit = ascii(value) ? "characters" : "bytes";
        return "is too long: " + std::string(f.name) + " holds at most " + std::to_string(f.size - 1) + " " + unit +
               ", and this value has " + std::to_string(value.size());
    }
    return {};
}

// The header's names that are probably a missing column misspelt
// ("AMORTIZATION"), each with the name meant, for the message that says
// what is missing; "" when there is none. Only names that stand for no
// column are looked at, and only near ones: a short name is near every
// other short one.
std::string misspelt_columns(const std::vector<std::string> &header, const Columns &columns)
{
    std::string hints;
    for (std::size_t c = 0; c < header.size(); ++c) {
        if (std::find(columns.at.begin(), columns.at.end(), c) != columns.at.end()) continue;
        const std::string n = normal_name(header[c]);
        std::vector<std::string> missing;
        for (std::size_t f = 0; f < field_count; ++f)
            if (fields[f].required && columns.at[f] == Columns::npos) missing.emplace_back(fields[f].name);
        const std::string meant = nearest_name(n, missing);
        if (meant.empty() || 3 * edit_distance(n, meant) > meant.size()) continue;
        hints += "; column " + std::to_string(c + 1) + " is named " + shown(header[c]) + ": did you mean " + meant +
                 "?";
    }
    return hints;
}

}  // namespace

std::vector<std::string> request_column_names()
{
    std::vector<std::string> names;
    for (const FieldInfo &f : fields) names.emplace_back(f.name);
    return names;
}

bool is_number_column(const Columns &columns, std::size_t at)
{
    for (std::size_t f = 0; f < field_count; ++f)
        if (columns.at[f] == at) return fields[f].kind == Kind::real || fields[f].kind == Kind::whole;
    return false;
}

bool names_no_request_column(const std::vector<std::string> &header)
{
    for (const std::string &h : header) {
        const std::string n = normal_name(h);
        for (const FieldInfo &f : fields)
            if (f.required && n == f.name) return false;
    }
    return true;
}

std::string map_columns(const std::vector<std::string> &header, Columns &columns,
                        const std::vector<std::string> &results)
{
    columns.at.fill(Columns::npos);
    columns.names = header;
    std::string twice, forged;
    for (std::size_t c = 0; c < header.size(); ++c) {
        const std::string n = normal_name(header[c]);
        // A result's name is refused however it is hidden: a name that reads
        // as CUOTA once what shows nothing is left out, wherever it stands
        // (a no-break space, a zero-width space, a control, "\r" in quotes),
        // is CUOTA to a person or to a reader that strips blanks, and would
        // stand before the real one.
        const std::string seen = results.empty() ? std::string() : as_seen(header[c]);
        for (const std::string &r : results)
            if (seen == r) forged += (forged.empty() ? "" : ", ") + r + " (column " + std::to_string(c + 1) + ")";
        for (std::size_t f = 0; f < field_count; ++f) {
            if (n != fields[f].name) continue;
            if (columns.at[f] != Columns::npos) {
                twice += (twice.empty() ? "" : ", ") + std::string(fields[f].name) + " (columns " +
                         std::to_string(columns.at[f] + 1) + " and " + std::to_string(c + 1) + ")";
            } else {
                columns.at[f] = c;
            }
        }
    }
    std::string missing;
    for (std::size_t f = 0; f < field_count; ++f)
        if (fields[f].required && columns.at[f] == Columns::npos)
            missing += (missing.empty() ? "" : ", ") + std::string(fields[f].name);
    std::string error;
    if (!missing.empty()) error = "the requests lack the column(s) " + missing + misspelt_columns(header, columns);
    if (!twice.empty()) error += (error.empty() ? "" : "; ") + std::string("a column is named twice: ") + twice;
    if (!forged.empty())
        error += (error.empty() ? "" : "; ") + std::string("the requests hold a column named as a result column: ") +
                 forged + ", which the results would repeat; rename or drop it";
    return error;
}

std::string json_unwritable_texts(const CsvRecord &row, const Columns &columns)
{
    std::string why;
    const std::size_t width = std::min(row.size(), columns.names.size());
    for (std::size_t i = 0; i < width; ++i)
        if (!is_utf8(row.field(i)))
            why += (why.empty() ? "line " + std::to_string(row.line) + ", column " : "; column ") + columns.names[i] +
                   ": the text is not UTF-8, which JSON cannot hold";
    return why;
}

std::string json_unwritable_names(const Columns &columns)
{
    for (std::size_t i = 0; i < columns.names.size(); ++i)
        if (!is_utf8(columns.names[i]))
            return "the name of column " + std::to_string(i + 1) +
                   " is not UTF-8, which a JSON key cannot be; rename it";
    return {};
}

namespace {

std::string line_name(const CsvRecord &row) { return "line " + std::to_string(row.line); }

// Why the row cannot be a request whatever its values say: the splitter
// found it broken, or it holds another count of values than the header.
// "" when neither.
std::string shape_error(const CsvRecord &row, const Columns &columns)
{
    if (!row.problem.empty()) {
        std::string where = line_name(row);
        if (row.problem_field < columns.names.size()) where += ", column " + columns.names[row.problem_field];
        return where + ": " + row.problem;
    }
    if (row.size() != columns.names.size())
        return line_name(row) + ": the row has " + std::to_string(row.size()) + " value(s), but the header names " +
               std::to_string(columns.names.size()) + " column(s)";
    return {};
}

// Stores one value in its field of MSP:RECORD: "" when it is one of the
// field's kind, else why not. An empty TASA_PERIODO holds no value before
// the call and stores nothing; `has_tasa` says when one was stored.
std::string store_field(unsigned char *msp, Field field, std::string_view value, bool &has_tasa)
{
    const FieldInfo &info = fields[static_cast<std::size_t>(field)];
    std::string why;
    switch (info.kind) {
    case Kind::text:
        return store_text(msp, info, value);
    case Kind::date: {
        int32_t d = 0;
        why = read_date(value, d);
        if (why.empty()) vr_store_date(msp, info.offset, d);
        return why;
    }
    case Kind::whole: {
        int32_t v = 0;
        why = read_long(value, v);
        if (why.empty()) vr_store_long(msp, info.offset, v);
        return why;
    }
    case Kind::real: {
        const bool tasa = field == Field::tasa_periodo;
        if (tasa && value.find_first_not_of(" \t") == std::string_view::npos) return {};
        double v = 0;
        why = read_real(value, v);
        if (!why.empty()) return why;
        vr_store_real(msp, info.offset, v);
        if (tasa) has_tasa = true;
        return {};
    }
    }
    return why;
}

}  // namespace

Filled fill_request(const CsvRecord &row, const Columns &columns)
{
    Filled result;
    if (std::string why = shape_error(row, columns); !why.empty()) {
        result.error = why;
        return result;
    }
    dalvora_clear(DALVORA_MSP);
    unsigned char *msp = dalvora_record(DALVORA_MSP);
    if (!msp) {
        result.error = line_name(row) + ": out of memory for the loan request";
        return result;
    }
    // Every value that is not of its field's kind is named, not only the first.
    std::string errors;
    for (std::size_t f = 0; f < field_count; ++f) {
        if (columns.at[f] == Columns::npos) continue;
        const std::string_view value = row.field(columns.at[f]);
        const std::string why = store_field(msp, static_cast<Field>(f), value, result.has_tasa);
        if (!why.empty())
            errors += (errors.empty() ? line_name(row) + ", column " : "; column ") + columns.names[columns.at[f]] +
                      ": " + shown(value) + " " + why;
    }
    result.error = errors;
    result.ok = errors.empty();
    return result;
}

}  // namespace veltro::cli
