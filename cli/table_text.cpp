/*
 * Lays CSV text out as a table of padded columns, with a rule of dashes under the first row and
 * columns of numbers set to the right. draw_table lets libcsv fill Cells through the callbacks,
 * measures every cell under a UTF-8 locale, then writes the rows. The same width_of serves for
 * measuring and for padding, so a cell is never wider than its column.
 */
#include "table_text.h"

#include <algorithm>
#include <clocale>
#include <cwchar>
#include <new>
#include <vector>

#include <locale.h>
#include <wchar.h>

#include <csv.h>

#include "number_text.h"

namespace veltro::cli {

namespace {

struct Cells {
    // Begins with one open row, so that on_field has a row to add to.
    std::vector<std::vector<std::string>> rows{1};
};

void on_field(void *data, std::size_t size, void *self)
{
    auto *cells = static_cast<Cells *>(self);
    std::string value(data ? static_cast<const char *>(data) : "", size);
    // A line end inside a quoted field would break the table's row: "a\nb" becomes "a b".
    for (char &c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    cells->rows.back().push_back(std::move(value));
}

// Opens the next row at the end of this one, which leaves an empty row after the last; draw_table
// drops it.
void on_row_end(int, void *self) { static_cast<Cells *>(self)->rows.emplace_back(); }

// libcsv strips spaces and tabs around unquoted fields by default; answering 0 for every byte
// keeps them.
int no_space(unsigned char) { return 0; }

// The C library's character widths are those of the thread's locale: the
// table is measured in UTF-8's, whatever the process's locale is.
struct Utf8Locale {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Declared after utf8, which it needs already set. Without the locale nothing is switched, and
    // the destructor has nothing to put back.
    locale_t before = utf8 ? uselocale(utf8) : static_cast<locale_t>(nullptr);
    Utf8Locale() = default;
    Utf8Locale(const Utf8Locale &) = delete;
    Utf8Locale &operator=(const Utf8Locale &) = delete;
    ~Utf8Locale()
    {
        if (!utf8) return;
        // The former locale comes back first, as one still in use must not be freed.
        uselocale(before);
        freelocale(utf8);
    }
};

// The places a value takes on a terminal: two for a wide character, none
// for a combining one, one for any other and for a byte that is not UTF-8.
std::size_t width_of(std::string_view text, bool utf8)
{
    std::size_t n = 0;
    std::mbstate_t state{};
    for (std::size_t i = 0; i < text.size();) {
        wchar_t c = 0;
        const std::size_t got = utf8 ? std::mbrtowc(&c, text.data() + i, text.size() - i, &state) : std::size_t(-1);
        // mbrtowc's failures, -1 for invalid and -2 for incomplete, are huge as size_t and so
        // exceed what is left. A 0 means a NUL, which also takes the one-byte path.
        if (got == 0 || got > text.size() - i) {
            // Not UTF-8 here (or no UTF-8 locale): one byte, one place.
            state = std::mbstate_t{};
            ++n;
            ++i;
            continue;
        }
        const int w = ::wcwidth(c);
        // wcwidth gives -1 for a character it holds unprintable; that counts as one place.
        n += w < 0 ? 1 : static_cast<std::size_t>(w);
        i += got;
    }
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
    // Hands over the last field and row when the text does not end with a line end.
    csv_fini(&parser, on_field, on_row_end, &cells);
    csv_free(&parser);
    while (!cells.rows.empty() && cells.rows.back().empty()) cells.rows.pop_back();
    if (cells.rows.empty()) return {};

    // Must live until the last line is written, since append_line measures again.
    const Utf8Locale locale;
    const bool utf8 = locale.utf8 != static_cast<locale_t>(nullptr);
    std::size_t columns = 0;
    for (const auto &row : cells.rows) columns = std::max(columns, row.size());
    std::vector<std::size_t> width(columns, 0);
    std::vector<bool> numbers(columns, true), any(columns, false);
    for (std::size_t r = 0; r < cells.rows.size(); ++r) {
        for (std::size_t c = 0; c < cells.rows[r].size(); ++c) {
            const std::string &v = cells.rows[r][c];
            width[c] = std::max(width[c], width_of(v, utf8));
            // The heading counts for the width but not for the kind of column, and an empty cell
            // does not stop a column from being numeric.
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
            const std::string pad(width[c] - width_of(v, utf8), ' ');
            if (c > 0) out += "  ";
            // A column with no values below its heading still has numbers set, so any keeps it to
            // the left. Under "qty", 5 and 12 are written "  5" and " 12".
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
