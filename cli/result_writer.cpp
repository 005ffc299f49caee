#include "result_writer.h"

#include <set>

#include <nlohmann/json.hpp>

#include "csv_writer.h"
#include "json_number.h"
#include "number_text.h"

namespace veltro::cli {

namespace {

using Json = nlohmann::ordered_json;

bool is_tasa_column(const Columns &c, std::size_t i)
{
    return c.at[static_cast<std::size_t>(Field::tasa_periodo)] == i;
}

// CUOTA, TASA_PERIODO, a usual ERROR and WARNING, with their keys.
constexpr std::size_t result_room = 256;

}  // namespace

std::vector<std::string> result_names(bool warnings)
{
    std::vector<std::string> names = {"CUOTA", "TASA_PERIODO", "ERROR"};
    if (warnings) names.push_back("WARNING");
    return names;
}

std::string check_json_names(const Columns &columns)
{
    if (std::string why = json_unwritable_names(columns); !why.empty()) return why;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < columns.names.size(); ++i) {
        if (is_tasa_column(columns, i)) continue;
        if (!seen.insert(columns.names[i]).second)
            return "the column name \"" + columns.names[i] +
                   "\" is given twice, and a JSON object holds each key once; rename one of them";
    }
    return {};
}

void append_header(const ResultLayout &layout, std::string &out)
{
    if (layout.format == Format::jsonl) return;
    const Columns &c = *layout.columns;
    for (std::size_t i = 0; i < c.names.size(); ++i) csv_append_field(out, c.names[i], i == 0, layout.delimiter);
    bool first = c.names.empty();
    for (const std::string &n : result_names(layout.warnings)) {
        csv_append_field(out, n, first, layout.delimiter);
        first = false;
    }
    out += '\n';
}

void append_row(const ResultLayout &layout, const CsvRecord &row, const RowResult &r, std::string &out)
{
    const Columns &c = *layout.columns;
    const std::size_t width = c.names.size();
    if (layout.format != Format::jsonl) {
        const char d = layout.delimiter;
        // A record without quotes is written back as it was read: its fields
        // hold nothing that needs quoting, when the delimiter is the same.
        if (!row.plain.empty() && row.size() == width && d == layout.input_delimiter)
            out += row.plain;
        else
            for (std::size_t i = 0; i < width; ++i) csv_append_field(out, field_of(row, i), i == 0, d);
        csv_append_field(out, r.computed ? whole_text(r.cuota) : std::string(), width == 0, d);
        csv_append_field(out, r.computed && r.has_tasa ? real_text(r.tasa) : std::string(), false, d);
        csv_append_field(out, r.error, false, d);
        if (layout.warnings) csv_append_field(out, r.warning, false, d);
        out += '\n';
        return;
    }
    // The keys are appended to the object's list of members as they come:
    // o[key] would first look for the key among those already there, a cost
    // that grows with the square of the number of columns. The keys are
    // known to differ: the header's names are refused for JSON lines when
    // one is given twice (check_json_names) or is a result's name.
    Json o = Json::object();
    Json::object_t &members = o.get_ref<Json::object_t &>();
    members.reserve(width + 4);
    for (std::size_t i = 0; i < width; ++i) {
        if (is_tasa_column(c, i)) continue;
        const std::string_view text = field_of(row, i);
        double v = 0;
        if (is_number_column(c, i) && read_real(text, v).empty())
            members.emplace_back(c.names[i], json_number(v));
        else
            members.emplace_back(c.names[i], std::string(text));
    }
    members.emplace_back("CUOTA", r.computed ? json_number(r.cuota) : Json(nullptr));
    members.emplace_back("TASA_PERIODO", r.computed && r.has_tasa ? Json(r.tasa) : Json(nullptr));
    members.emplace_back("ERROR", r.error);
    if (layout.warnings) members.emplace_back("WARNING", r.warning);
    // The request's texts are UTF-8 (a row whose texts are not failed before
    // its call, json_unwritable_texts); a message's bytes that are not, taken
    // from the database, are shown as U+FFFD.
    out += o.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += '\n';
}

std::size_t row_bytes_beyond_text(const ResultLayout &layout)
{
    const Columns &c = *layout.columns;
    if (layout.format != Format::jsonl) return c.names.size() + result_room;
    std::size_t keys = 0;
    for (const std::string &n : c.names) keys += n.size() + 4;  // "name": and a comma
    return keys + result_room;
}

std::size_t row_working_bytes(const ResultLayout &layout)
{
    // The object a JSON line is built in: an entry per column, in a vector
    // that may have grown to twice that.
    if (layout.format != Format::jsonl) return 0;
    return 2 * layout.columns->names.size() * sizeof(Json::object_t::value_type);
}

}  // namespace veltro::cli
