#include "table_text.h"

#include <algorithm>
#include <new>
#include <vector>

#include <csv.h>

#include "number_text.h"

namespace veltro::cli {

namespace {

struct Cells {
    std::vector<std::vector<std::string>> rows{1};
};

void on_field(void *data, std::size_t size, void *self)
{
    auto *cells = static_cast<Cells *>(self);
    std::string value(data ? static_cast<const char *>(data) : "", size);
    for (char &c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    cells->rows.back().push_back(std::move(value));
}

void on_row_end(int, void *self) { static_cast<Cells *>(self)->rows.emplace_back(); }

int no_space(unsigned char) { return 0; }

// The places a value takes on a terminal: its characters.
std::size_t width_of(std::string_view text)
{
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool is_number(std::string_view text)
{
    double v = 0;
    return read_real(text, v).empty();
}

}  // namespace

std::string draw_table(std::string_view csv)
{
    Cells cells;
    csv_parser parser;
    if (csv_init(&parser, 0) != 0) throw std::bad_alloc();
    csv_set_space_func(&parser, no_space);
    csv_parse(&parser, csv.data(), csv.size(), on_field, on_row_end, &cells);
    csv_fini(&parser, on_field, on_row_end, &cells);
    csv_free(&parser);
    while (!cells.rows.empty() && cells.rows.back().empty()) cells.rows.pop_back();
    if (cells.rows.empty()) return {};

    std::size_t columns = 0;
    for (const auto &row : cells.rows) columns = std::max(columns, row.size());
    std::vector<std::size_t> width(columns, 0);
    std::vector<bool> numbers(columns, true), any(columns, false);
    for (std::size_t r = 0; r < cells.rows.size(); ++r) {
        for (std::size_t c = 0; c < cells.rows[r].size(); ++c) {
            const std::string &v = cells.rows[r][c];
            width[c] = std::max(width[c], width_of(v));
            if (r == 0 || v.empty()) continue;
            any[c] = true;
            if (numbers[c] && !is_number(v)) numbers[c] = false;
        }
    }

    std::string out;
    auto append_line = [&](const std::vector<std::string> &row) {
        const std::size_t start = out.size();
        for (std::size_t c = 0; c < columns; ++c) {
            const std::string empty;
            const std::string &v = c < row.size() ? row[c] : empty;
            const std::string pad(width[c] - width_of(v), ' ');
            if (c > 0) out += "  ";
            if (numbers[c] && any[c]) out += pad + v;
            else out += v + pad;
        }
        while (out.size() > start && out.back() == ' ') out.pop_back();
        out += '\n';
    };
    append_line(cells.rows[0]);
    std::vector<std::string> rule(columns);
    for (std::size_t c = 0; c < columns; ++c) rule[c] = std::string(width[c], '-');
    append_line(rule);
    for (std::size_t r = 1; r < cells.rows.size(); ++r) append_line(cells.rows[r]);
    return out;
}

}  // namespace veltro::cli
