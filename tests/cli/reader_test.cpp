// The command's request reading on its own: CSV records with their lines,
// numbers, dates and texts at and just past their limits.
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <veltro/dalvora.h>
#include <veltro/records.h>

#include "cli/csv_record.h"
#include "cli/csv_writer.h"
#include "cli/loan_routing.h"
#include "cli/number_text.h"
#include "cli/record_cutter.h"
#include "cli/request.h"
#include "cli/request_input.h"
#include "cli/shown_text.h"
#include "cli/unicode_text.h"

namespace {

using veltro::cli::CsvRecord;
using veltro::cli::Piece;
using veltro::cli::PieceReader;
using veltro::cli::RecordCutter;
using veltro::cli::RecordSplitter;
using veltro::cli::RequestInput;

// A file holding `text`, read from its start.
struct TextFile {
    std::FILE *f;
    explicit TextFile(const std::string &text) : f(std::tmpfile())
    {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fflush(f);
        std::rewind(f);
    }
    ~TextFile() { std::fclose(f); }
    int fd() const { return fileno(f); }
};

std::string shown(const CsvRecord &r)
{
    std::string s = std::to_string(r.line) + ":";
    for (std::size_t i = 0; i < r.size(); ++i) s += (i ? "|" : "") + std::string(r.field(i));
    if (!r.problem.empty()) s += "!" + std::to_string(r.problem_field);
    return s;
}

// A record as "line:field|field|..." with "!problem" when there is one.
std::vector<std::string> read_all(const std::string &text, char delimiter = ',')
{
    TextFile file(text);
    RequestInput input(file.fd(), delimiter);
    std::vector<std::string> out;
    CsvRecord r;
    while (input.next(r)) out.push_back(shown(r));
    return out;
}

// The same, cut into pieces of at most `records` records, each read alone
// as a worker reads it.
std::vector<std::string> read_in_pieces(const std::string &text, std::size_t records, char delimiter = ',')
{
    TextFile file(text);
    RequestInput input(file.fd(), delimiter);
    RecordSplitter splitter(delimiter);
    std::vector<std::string> out;
    Piece piece;
    while (input.next_piece(piece, records, 1 << 20) == RequestInput::Got::piece) {
        PieceReader reader(piece, delimiter, splitter);
        CsvRecord r;
        while (reader.next(r)) out.push_back(shown(r));
    }
    return out;
}

// The same, the text coming through a pipe one byte at a time: each byte is
// written once the reader has taken the one before, so that every read ends
// after one byte, a CR at the end of one read and a byte order mark split
// across three among them.
std::vector<std::string> read_through_a_pipe_bytewise(const std::string &text, char delimiter = ',')
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"(no pipe)"};
    std::thread writer([&] {
        for (char c : text) {
            if (::write(fds[1], &c, 1) != 1) break;
            int waiting = 1;
            while (::ioctl(fds[0], FIONREAD, &waiting) == 0 && waiting > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ::close(fds[1]);
    });
    std::vector<std::string> out;
    {
        RequestInput input(fds[0], delimiter);
        CsvRecord r;
        while (input.next(r)) out.push_back(shown(r));
    }
    writer.join();
    ::close(fds[0]);
    return out;
}

// The same, cut as the text arrives a byte at a time: the cutter goes on
// from where each record's scan stopped, and must find what it finds when
// the text is there at once.
std::vector<std::string> read_arriving(std::string text, char delimiter = ',')
{
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // as the input drops it
    RecordCutter cutter(delimiter);
    RecordSplitter splitter(delimiter);
    std::vector<std::string> out;
    veltro::cli::RecordSpan span;
    CsvRecord r;
    for (std::size_t size = 0; size <= text.size();) {
        const RecordCutter::Step step = cutter.next(text.data(), size, size == text.size(), span);
        if (step == RecordCutter::Step::end) break;
        if (step == RecordCutter::Step::need_more) {
            ++size;
            continue;
        }
        splitter.split(text.data(), span, r);
        out.push_back(shown(r));
    }
    return out;
}

struct CsvCase {
    const char *name;
    std::string input;
    std::vector<std::string> records;
};

void PrintTo(const CsvCase &c, std::ostream *os) { *os << c.name; }

const std::vector<CsvCase> csv_cases = {
    {"plain", "a,b\nc,d\n", {"1:a|b", "2:c|d"}},
    {"no_line_end_at_the_end", "a,b\nc,d", {"1:a|b", "2:c|d"}},
    {"crlf", "a,b\r\nc,d\r\n", {"1:a|b", "2:c|d"}},
    {"crlf_after_blank_lines_and_a_quoted_value", "\r\n\r\n\"a\"\r\nb\r\n\"c\r\nd\"\r\ne\r\n",
     {"3:a", "4:b", "5:c\r\nd", "7:e"}},
    {"lone_cr", "a,b\rc,d\r", {"1:a|b", "2:c|d"}},
    {"blanks_kept", " a , b \n", {"1: a | b "}},
    {"empty_fields", ",,\n", {"1:||"}},
    {"blank_lines_skipped_and_counted", "\n\r\na\n\n\nb\n", {"3:a", "6:b"}},
    {"byte_order_mark", "\xEF\xBB\xBFname\nx\n", {"1:name", "2:x"}},
    {"byte_order_mark_alone", "\xEF\xBB\xBF", {}},
    {"byte_order_mark_cut_short", "\xEF\xBB", {"1:\xEF\xBB"}},
    {"quoted_comma_quote_and_line_end", "\"a,b\",\"say \"\"hi\"\"\",\"x\ny\"\nz\n", {"1:a,b|say \"hi\"|x\ny", "3:z"}},
    {"stray_quote_in_a_field", "a,b\"c,d\ne,f\n", {"1:a!1", "2:e|f"}},
    {"text_after_a_closing_quote", "a,\"b\"c\ne\n", {"1:a!1", "2:e"}},
    {"unclosed_quote_at_the_end_rereads_the_lines_after", "a,\"b\nc,d\ne,f\n", {"1:a!1", "2:c|d", "3:e|f"}},
    {"quote_that_runs_on_and_breaks_later", "a,\"b\nc\"x\ne\n", {"1:a!1", "2:!0", "3:e"}},
    {"quoted_value_closing_the_input", "a,\"b\"", {"1:a|b"}},
    {"lone_cr_after_a_closing_quote_then_a_blank_lone_cr", "\"a\"\r\rb", {"1:a", "3:b"}},
    {"quoted_empty_value_then_a_delimiter", "\"\",x\n", {"1:|x"}},
    {"stray_quote_on_an_unterminated_last_line", "a\nb\"c", {"1:a", "2:!0"}},
    {"nothing", "", {}},
    {"plain_and_quoted_records_in_turn_reuse_one_record", "\"a\",b\nc,,d\n\"e\"\n,f,\n",
     {"1:a|b", "2:c||d", "3:e", "4:|f|"}},
};

class Csv : public ::testing::TestWithParam<CsvCase> {};

// Read whole, cut into pieces that are read apart, or through a pipe a byte
// at a time: the same records.
TEST_P(Csv, Records)
{
    EXPECT_EQ(read_all(GetParam().input), GetParam().records);
    EXPECT_EQ(read_through_a_pipe_bytewise(GetParam().input), GetParam().records) << "a byte per read";
    for (std::size_t records : {1, 2, 3})
        EXPECT_EQ(read_in_pieces(GetParam().input, records), GetParam().records) << "pieces of " << records;
    EXPECT_EQ(read_arriving(GetParam().input), GetParam().records) << "a byte at a time";
}

// A record, the header's included, holds at most the bound given, its line
// end aside: just at it a record is read, one byte past it the reading
// fails naming its line, and the records before it are read.
TEST(Csv, ARecordPastTheBoundFailsTheReadingNamingItsLine)
{
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> records;
        std::string error;
    } cases[] = {
        {"at the bound", "a,b\n" + std::string(16, 'x') + "\r\n" + std::string(16, 'y'),
         {"1:a|b", "2:" + std::string(16, 'x'), "3:" + std::string(16, 'y')}, ""},
        {"quoted, at the bound", "\"" + std::string(6, 'q') + "\n" + std::string(7, 'q') + "\"\n",
         {"1:" + std::string(6, 'q') + "\n" + std::string(7, 'q')}, ""},
        {"one past", "a,b\n\n" + std::string(17, 'x') + "\nc\n", {"1:a|b"},
         "line 3 is longer than 16 bytes, the most a record may hold (--max-record)"},
        {"one past at the end, without a line end", "a\n" + std::string(17, 'x'), {"1:a"},
         "line 2 is longer than 16 bytes, the most a record may hold (--max-record)"},
        {"a header past", std::string(17, 'h') + "\n", {},
         "line 1 is longer than 16 bytes, the most a record may hold (--max-record)"},
        {"quoted, past", "\"" + std::string(16, 'q') + "\"\n", {},
         "line 1 is longer than 16 bytes, the most a record may hold (--max-record)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool pieces : {false, true}) {
            TextFile file(c.text);
            RequestInput input(file.fd(), ',', -1, 16);
            std::vector<std::string> got;
            CsvRecord r;
            if (pieces) {
                RecordSplitter splitter(',');
                Piece piece;
                while (input.next_piece(piece, 2, 1 << 20) == RequestInput::Got::piece) {
                    PieceReader reader(piece, ',', splitter);
                    while (reader.next(r)) got.push_back(shown(r));
                }
            } else {
                while (input.next(r)) got.push_back(shown(r));
            }
            EXPECT_EQ(got, c.records) << (pieces ? "in pieces" : "whole");
            EXPECT_EQ(input.error(), c.error) << (pieces ? "in pieces" : "whole");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Csv, ::testing::ValuesIn(csv_cases),
                         [](const auto &p) { return std::string(p.param.name); });

// A quoted value gets max_record_lines lines to close; past that its first
// line fails and the rest are read again, so memory stays bounded.
TEST(Csv, AQuotedValueThatNeverClosesIsGivenUpAtTheLimit)
{
    std::string text = "a,\"b\n";
    for (std::size_t i = 0; i < RecordCutter::max_record_lines + 5; ++i) text += "x" + std::to_string(i) + "\n";
    auto records = read_all(text);
    ASSERT_EQ(records.size(), RecordCutter::max_record_lines + 6);
    EXPECT_EQ(records[0], "1:a!1");
    EXPECT_EQ(records[1], "2:x0");
    EXPECT_EQ(records.back(), std::to_string(RecordCutter::max_record_lines + 6) + ":x" +
                                  std::to_string(RecordCutter::max_record_lines + 4));
}

TEST(Csv, AQuotedValueJustWithinTheLimitCloses)
{
    std::string text = "\"";
    for (std::size_t i = 0; i + 1 < RecordCutter::max_record_lines; ++i) text += "l\n";
    text += "end\",z\n";
    auto records = read_all(text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(records[0].size() - 5), "end|z");
}

struct NumberCase {
    std::string text;
    bool ok;
    double value;
};

// A field is quoted where it holds the delimiter, a quote or a line end,
// wherever in it: each place of the words of eight bytes it is looked at by
// counts, and bytes that differ from those by their high bit alone do not.
TEST(Csv, AFieldIsQuotedOnlyWhereItMustBe)
{
    for (char delimiter : {',', ';', '\t'}) {
        for (char c : {delimiter, '"', '\r', '\n'}) {
            for (std::size_t at = 0; at < 19; ++at) {
                std::string field = "abcdefghijklmnopqrs", want = "\"";
                field[at] = c;
                for (char f : field) want += f == '"' ? std::string("\"\"") : std::string(1, f);
                want += '"';
                std::string out = "x";
                veltro::cli::csv_append_field(out, field, false, delimiter);
                EXPECT_EQ(out, std::string("x") + delimiter + want) << int(c) << " at " << at;
            }
        }
        for (const std::string field : {"", "a", "plain note: 1234 instead of 5678", "\xac\xa2\x8d\x8a\xbb\xa9\x89xyz",
                                        "\xc3\xa9t\xc3\xa9 - 0.000123456789012345"}) {
            if (field.find(delimiter) != std::string::npos) continue;
            std::string out;
            veltro::cli::csv_append_field(out, field, true, delimiter);
            EXPECT_EQ(out, field);
        }
    }
}

TEST(Numbers, Reals)
{
    const std::vector<NumberCase> cases = {
        {"1000000", true, 1000000}, {"-12.5", true, -12.5}, {" +0.75 ", true, 0.75}, {".5", true, 0.5},
        {"5.", true, 5},            {"0." + std::string(400, '0') + "1", true, 0},      {"1e6", false, 0},
        {"1,5", false, 0},          {"inf", false, 0},  {"nan", false, 0},  {"", false, 0}, {"-", false, 0},
        {".", false, 0},            {"1 000", false, 0}, {"1" + std::string(308, '0'), true, 1e308},
        {"2" + std::string(308, '0'), false, 0},
    };
    for (const auto &c : cases) {
        double v = -1;
        std::string why = veltro::cli::read_real(c.text, v);
        EXPECT_EQ(why.empty(), c.ok) << c.text << ": " << why;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// A decimal short enough to be read by one division must read as the
// correctly rounded conversion reads it, at the edge of that length and on
// many drawn at random: every digit count, point position, sign and blanks.
TEST(Numbers, ShortDecimalsReadAsTheCorrectlyRoundedConversion)
{
    auto converted = [](const std::string &text) {
        std::string t = text;
        t.erase(0, t.find_first_not_of(' '));
        t.erase(t.find_last_not_of(' ') + 1);
        if (!t.empty() && t[0] == '+') t.erase(0, 1);
        double v = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
        EXPECT_TRUE(r.ec == std::errc() && r.ptr == t.data() + t.size()) << text;
        return v;
    };
    std::vector<std::string> texts = {
        "0", "-0", "+0", "-0.0", "0.000000000000001", "999999999999999", "999999999999999.", "-99999999999999.9",
        "9999999999999999", "9007199254740993", "0.1", "0.3", "1.15", "2.675", "123456789012.345", "12345678901234.5",
        "1234567890123.456", "0.123456789012345", "0.1234567890123456", "000000000000001.5", " 1000000 ", "-12.5",
        "7.000000000000001", "4.35"};
    std::uint64_t seed = 2463534242;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int i = 0; i < 200000; ++i) {
        const std::size_t length = 1 + next() % 17;
        std::string digits;
        for (std::size_t k = 0; k < length; ++k) digits += static_cast<char>('0' + next() % 10);
        const std::size_t point = next() % (length + 2);
        if (point <= length) digits.insert(point, ".");
        if (digits == ".") digits = "0";
        const std::uint64_t sign = next() % 3;
        texts.push_back((sign == 0 ? "-" : sign == 1 ? "+" : "") + digits);
    }
    for (const std::string &t : texts) {
        double v = -1;
        ASSERT_EQ(veltro::cli::read_real(t, v), "") << t;
        const double expected = converted(t);
        ASSERT_EQ(std::memcmp(&v, &expected, sizeof v), 0) << t << ": " << v << " against " << expected;
    }
}

// Reads each text with `read` into a value of type T; each must give its
// reason ("" when it is read).
template <typename T, typename Read>
void expect_reasons(Read read, const std::vector<std::pair<std::string, std::string>> &cases)
{
    for (const auto &[text, why] : cases) {
        T v{};
        EXPECT_EQ(read(text, v), why) << text;
    }
}

TEST(Numbers, WholeNumbersAtTheirLimits)
{
    expect_reasons<int32_t>(veltro::cli::read_long, {
        {"2147483647", ""},
        {"2147483648", "is too large for this field (at most 2147483647)"},
        {"-2147483648", ""},
        {"-2147483649", "is too small for this field (at least -2147483648)"},
        {"99999999999999999999999", "is too large for this field (at most 2147483647)"},
        {"30.000", ""},
        {"30.5", "is not a whole number"},
        {"", "is empty, and a whole number is needed"},
    });
}

TEST(Numbers, Dates)
{
    expect_reasons<int32_t>(veltro::cli::read_date, {
        {"2024-02-29", ""},
        {"2023-02-29", "is not a date that exists"},
        {"0001-01-01", ""},
        {"0000-12-31", "is not a date that exists"},
        {"2024-3-1", "is not a date (write it as YYYY-MM-DD, like 2024-03-01)"},
        {"2024-03-01T00:00", "is not a date (write it as YYYY-MM-DD, like 2024-03-01)"},
    });
}

TEST(Numbers, ShortestTexts)
{
    EXPECT_EQ(veltro::cli::real_text(0.00948879), "0.00948879");
    EXPECT_EQ(veltro::cli::real_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(veltro::cli::real_text(-12.5), "-12.5");
    EXPECT_EQ(veltro::cli::real_text(1e-7), "0.0000001");
    EXPECT_EQ(veltro::cli::whole_text(88849), "88849");
    EXPECT_EQ(veltro::cli::whole_text(-0.0), "0");
    EXPECT_EQ(veltro::cli::whole_text(1e21), "1000000000000000000000");
}

// A whole number below 2^53 is written from its digits; it must read as the
// general conversion writes it, on both sides of that bound and of every
// power of two below it, and on many drawn at random.
TEST(Numbers, WholeNumbersWriteAsTheGeneralConversion)
{
    std::vector<double> values = {1, -1, 9007199254740991.0, 9007199254740992.0, 9007199254740993.0,
                                  -9007199254740991.0, -9007199254740992.0, 4503599627370497.0, 1e15, 1e16,
                                  123456789012345.0, 0.5, -0.5, 2.5, 1e300};
    for (int e = 0; e <= 60; ++e) {
        const double p = std::ldexp(1.0, e);
        for (double v : {p - 1, p, p + 1, -p}) values.push_back(v);
    }
    std::uint64_t seed = 362436069;
    for (int i = 0; i < 200000; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        const double v = static_cast<double>(seed >> (seed % 64)) * ((seed & 1) ? -1 : 1);
        values.push_back(v);
    }
    for (double v : values) {
        if (v == 0) continue;
        ASSERT_EQ(veltro::cli::whole_text(v), veltro::cli::real_text(v)) << v;
    }
}

// A byte order mark left before a name (a file that begins with two) is
// invisible, and a reader that drops one sees the name behind it: the names
// are checked as that reader sees them. A result's name is refused however
// characters that show nothing hide it, wherever they stand.
TEST(Request, InvisibleCharactersAreIgnoredWhenNamesAreChecked)
{
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<std::string> request = {"EMPLEADO", "N_PRESTAMO", "CONCEPTO", "F_INICIO", "VALOR",
                                              "MONTO_BASE", "MONTO_DEDUC", "PLAZO", "AMORTIZACION", "I",
                                              "PER_I", "PER_GR_K", "CALENDAR"};
    const std::string forged = "the requests hold a column named as a result column: ";
    const std::string repeat = ", which the results would repeat; rename or drop it";
    const struct {
        const char *name;
        std::vector<std::string> before, after;  // columns around the request's
        std::string error;
    } cases[] = {
        {"one mark before CUOTA", {bom + "CUOTA"}, {}, forged + "CUOTA (column 1)" + repeat},
        {"two marks and blanks", {" " + bom + " " + bom + "cuota"}, {}, forged + "CUOTA (column 1)" + repeat},
        {"a mark before a later name", {}, {bom + "ERROR"}, forged + "ERROR (column 14)" + repeat},
        {"a mark before a request column", {}, {bom + "VALOR"}, "a column is named twice: VALOR (columns 5 and 14)"},
        {"a mark inside a result's name", {}, {"CU" + bom + "OTA"}, forged + "CUOTA (column 14)" + repeat},
        {"a carriage return after it", {}, {"CUOTA\r"}, forged + "CUOTA (column 14)" + repeat},
        {"a vertical tab after it", {}, {"cuota\v"}, forged + "CUOTA (column 14)" + repeat},
        {"a control inside it", {}, {"ER\x01ROR"}, forged + "ERROR (column 14)" + repeat},
        {"a no-break space after it", {}, {"CUOTA\u00A0"}, forged + "CUOTA (column 14)" + repeat},
        {"a no-break space before it", {"\u00A0ERROR"}, {}, forged + "ERROR (column 1)" + repeat},
        {"a zero-width space before it", {}, {"\u200BCUOTA"}, forged + "CUOTA (column 14)" + repeat},
        {"a soft hyphen inside it", {}, {"WAR\u00ADNING"}, forged + "WARNING (column 14)" + repeat},
        {"a word joiner and U+2065", {}, {"\u2060CUOTA\u2065"}, forged + "CUOTA (column 14)" + repeat},
        {"an ideographic space", {}, {"\u3000Error\u3000"}, forged + "ERROR (column 14)" + repeat},
        {"a line separator and a narrow no-break space", {}, {"\u2028CUOTA\u202F"},
         forged + "CUOTA (column 14)" + repeat},
        {"a right-to-left mark", {}, {"CUOTA\u200F"}, forged + "CUOTA (column 14)" + repeat},
        {"a letter that only looks alike", {}, {"CU\u041ETA"}, ""},
        {"a visible character added", {}, {"CUOTA\u00B7"}, ""},
        {"bytes that are not UTF-8", {}, {"CUOTA\xFF"}, ""},
        {"a zero-width space behind a character cut short", {}, {"\xE2\x80\xE2\x80\x8B" "CUOTA"}, ""},
        {"a variation selector and a supplementary one", {}, {"CUOTA\uFE0F\U000E0100"},
         forged + "CUOTA (column 14)" + repeat},
        {"a tag character", {}, {"\U000E0041ERROR"}, forged + "ERROR (column 14)" + repeat},
        {"code points reserved as ignorable, not yet assigned", {}, {"\uFFF0CUOTA\U000E0080\U000E0FFF"},
         forged + "CUOTA (column 14)" + repeat},
        {"a noncharacter, which shows as a box", {}, {"CUOTA\uFFFF"}, ""},
        {"an unassigned code point outside the reserved ranges", {}, {"CUOTA\U000E1000"}, ""},
        {"two hidden results", {"CUOTA\u00A0"}, {"\u200BERROR"},
         forged + "CUOTA (column 1), ERROR (column 15)" + repeat},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> header = c.before;
        header.insert(header.end(), request.begin(), request.end());
        header.insert(header.end(), c.after.begin(), c.after.end());
        veltro::cli::Columns columns;
        EXPECT_EQ(veltro::cli::map_columns(header, columns, {"CUOTA", "ERROR", "WARNING"}), c.error);
    }
    // The request's own columns are found behind a mark too.
    std::vector<std::string> marked = request;
    marked[0] = bom + bom + "EMPLEADO";
    veltro::cli::Columns columns;
    EXPECT_EQ(veltro::cli::map_columns(marked, columns), "");
    EXPECT_EQ(columns.at[0], 0u);
    EXPECT_EQ(columns.names[0], marked[0]) << "carried through as given";
}

// UTF-8 as a JSON text can hold it: each length of character at its first
// and last code point, and the sequences that only look like one.
TEST(Request, WellFormedUtf8)
{
    const struct {
        const char *name;
        std::string text;
        bool utf8;
    } cases[] = {
        {"empty", "", true},
        {"ASCII with a NUL", std::string("a\0b", 3), true},
        {"two bytes, first and last", "\xC2\x80\xDF\xBF", true},
        {"three bytes, first and last", "\xE0\xA0\x80\xEF\xBF\xBF", true},
        {"four bytes, first and last", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
        {"the last code point before the surrogates", "\xED\x9F\xBF", true},
        {"a stray continuation byte", "a\x80", false},
        {"a lead byte at the end", "a\xC3", false},
        {"a three-byte character cut short", "\xE2\x82", false},
        {"a lead byte followed by ASCII", "\xC3(", false},
        {"an overlong NUL", "\xC0\x80", false},
        {"an overlong slash in three bytes", "\xE0\x80\xAF", false},
        {"an overlong in four bytes", "\xF0\x8F\xBF\xBF", false},
        {"the first surrogate", "\xED\xA0\x80", false},
        {"the last surrogate", "\xED\xBF\xBF", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"a byte no UTF-8 holds", "\xF5\x80\x80\x80", false},
        {"0xFF", "\xFF", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(veltro::cli::is_utf8(c.text), c.utf8);
    }
}

// Texts fill their field up to its capacity less the terminator.
TEST(Request, TextsAtAndJustPastTheirFields)
{
    const std::vector<std::string> header = {"EMPLEADO", "N_PRESTAMO", "CONCEPTO", "F_INICIO", "VALOR",
                                             "MONTO_BASE", "MONTO_DEDUC", "PLAZO", "AMORTIZACION", "I",
                                             "PER_I", "PER_GR_K", "CALENDAR"};
    veltro::cli::Columns columns;
    ASSERT_EQ(veltro::cli::map_columns(header, columns), "");
    auto row = [](std::string empleado, std::string prestamo, std::string concepto, std::string calendar) {
        CsvRecord r;
        r.line = 7;
        for (const std::string &f : {empleado, prestamo, concepto, std::string("2024-03-01"), std::string("1"),
                                     std::string("0"), std::string("0"), std::string("360"), std::string("30"),
                                     std::string("12"), std::string("30"), std::string("0"), calendar})
            r.add(f);
        return r;
    };
    auto f = veltro::cli::fill_request(row(std::string(20, 'e'), std::string(51, 'p'), "ABCD", std::string(15, 'c')),
                                       columns);
    EXPECT_TRUE(f.ok) << f.error;
    const unsigned char *msp = dalvora_record(DALVORA_MSP);
    EXPECT_EQ(vr_text_length(msp, VR_MSP_EMPLEADO, VR_MSP_EMPLEADO_SIZE), 20u);
    EXPECT_EQ(vr_text_length(msp, VR_MSP_N_PRESTAMO, VR_MSP_N_PRESTAMO_SIZE), 51u);

    f = veltro::cli::fill_request(row(std::string(21, 'e'), std::string(52, 'p'), "ABCDE", std::string(16, 'c')),
                                  columns);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.error, "line 7, column EMPLEADO: \"" + std::string(21, 'e') +
                           "\" is too long: EMPLEADO holds at most 20 characters, and this value has 21; "
                           "column N_PRESTAMO: \"" + std::string(52, 'p') +
                           "\" is too long: N_PRESTAMO holds at most 51 characters, and this value has 52; "
                           "column CONCEPTO: \"ABCDE\" is too long: CONCEPTO holds at most 4 characters, and this "
                           "value has 5; column CALENDAR: \"" + std::string(16, 'c') +
                           "\" is too long: CALENDAR holds at most 15 characters, and this value has 16");

    f = veltro::cli::fill_request(row("Jos\xC3\xA9 Mu\xC3\xB1oz Ib\xC3\xA1\xC3\xB1" "ez", "L", "P", "C"), columns);
    EXPECT_FALSE(f.ok);
    EXPECT_NE(f.error.find("holds at most 20 bytes, and this value has 21"), std::string::npos) << f.error;

    f = veltro::cli::fill_request(row(std::string("E\0x", 3), "L", "P", "C"), columns);
    EXPECT_NE(f.error.find("holds a zero byte"), std::string::npos) << f.error;
}

// Texts as a report or a note shows them: every control character written
// as an escape, quotes and backslashes too when quoted, bytes that are not
// UTF-8 kept; the first character whole, or its byte written out.
TEST(ShownText, EscapesAndWholeCharacters)
{
    struct Case {
        const char *text, *quoted, *bare;
    };
    const Case shown_cases[] = {
        {"", "\"\"", ""},
        {"E1", "\"E1\"", "E1"},
        {"1\n  CUOTA", "\"1\\n  CUOTA\"", "1\\n  CUOTA"},
        {"a\rb\tc", "\"a\\rb\\tc\"", "a\\rb\\tc"},
        {"say \"x\" \\ y", "\"say \\\"x\\\" \\\\ y\"", "say \"x\" \\\\ y"},
        {"\x1b[2J\x7f\x01", "\"\\x1B[2J\\x7F\\x01\"", "\\x1B[2J\\x7F\\x01"},
        {"\xc2\x85\xc2\x9b\xc2\xa0", "\"\\u0085\\u009B\xc2\xa0\"", "\\u0085\\u009B\xc2\xa0"},  // C1 controls; NBSP stays
        {"\xc3\xb1" "E\xff", "\"\xc3\xb1" "E\xff\"", "\xc3\xb1" "E\xff"},
    };
    for (const Case &c : shown_cases) {
        EXPECT_EQ(veltro::cli::shown(c.text), c.quoted) << c.text;
        EXPECT_EQ(veltro::cli::shown(c.text, false), c.bare) << c.text;
    }
    const std::pair<const char *, const char *> first_cases[] = {
        {"", ""},
        {"No", "N"},
        {"\xc3\xb1" "E", "\xc3\xb1"},
        {"\xe2\x82\xac" "x", "\xe2\x82\xac"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xc3", "\\xC3"},               // a character cut short
        {"\xe2\x82" "x", "\\xE2"},      // a continuation missing
        {"\xff" "E", "\\xFF"},           // no character begins there
        {"\xc0\x80", "\\xC0"},          // an overlong form
    };
    for (const auto &[text, first] : first_cases) EXPECT_EQ(veltro::cli::first_character(text), first) << text;
}

}  // namespace

namespace {

// A piece of the requests as the reading thread cuts it.
Piece piece_of(const std::string &text, long first_line)
{
    RequestInput::Got got;
    Piece piece;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    RequestInput in(fds[0], ',');
    for (long l = 1; l < first_line; ++l) {
        CsvRecord skipped;
        EXPECT_TRUE(in.next(skipped));
    }
    got = in.next_piece(piece, 100000, 1 << 30);
    EXPECT_EQ(got, RequestInput::Got::piece);
    close(fds[0]);
    return piece;
}

}  // namespace

// Each row goes to the part of its employee's range, with its own line, and
// the parts' rows put back give the piece's order; a piece with a quoted or
// faulty record is read whole.
TEST(Routing, PartsHoldEachRowOnceAndGoBackInOrder)
{
    std::string text = "EMPLEADO,N\n";
    std::vector<std::string> rows;
    for (int i = 0; i < 300; ++i) {
        rows.push_back("E" + std::to_string((i * 7919) % 300) + "," + std::to_string(i));
        text += rows.back() + (i % 4 == 0 ? "\r\n" : "\n");
        if (i % 50 == 0) text += "\n";
    }
    text.pop_back();  // the last line without its end
    Piece piece = piece_of(text, 2);
    veltro::cli::LoanRouter router(3, 0, ',');
    veltro::cli::Work w;
    w.piece = piece;
    ASSERT_TRUE(router.share_out(w.piece, w.parts, w.route_of_row));
    w.shared = true;
    ASSERT_EQ(w.route_of_row.size(), rows.size());

    // Every part reads back as the rows of its range, each on its own line.
    RecordSplitter splitter(',');
    std::vector<std::size_t> in_part(3, 0);
    std::vector<long> lines;
    {
        PieceReader whole(w.piece, ',', splitter);
        CsvRecord r;
        while (whole.next(r)) lines.push_back(r.line);
    }
    for (std::size_t p = 0; p < 3; ++p) {
        PieceReader reader(w.parts[p].piece, ',', splitter);
        CsvRecord r;
        veltro::cli::PieceAnswer &a = w.parts[p].answer;
        while (reader.next(r)) {
            EXPECT_EQ(router.route_of(r.field(0)), p) << r.plain;
            a.out += std::string(r.plain) + "|" + std::to_string(r.line) + ";";
            a.row_ends.push_back(a.out.size());
        }
        EXPECT_EQ(a.row_ends.size(), w.parts[p].piece.records);
        EXPECT_GT(w.parts[p].piece.records, 60u);  // ranges near even
    }
    veltro::cli::join_parts(w);
    std::string expected;
    for (std::size_t i = 0; i < rows.size(); ++i) expected += rows[i] + "|" + std::to_string(lines[i]) + ";";
    EXPECT_EQ(w.answer.out, expected);
    EXPECT_EQ(w.answer.row_ends.size(), rows.size());

    for (const char *odd : {"\"E1\",5\n", "E\"1,5\n"}) {
        Piece with = piece_of(std::string("EMPLEADO,N\nE2,1\n") + odd + "E3,2\n", 2);
        std::vector<veltro::cli::Part> parts;
        std::vector<uint16_t> route_of_row;
        EXPECT_FALSE(router.share_out(with, parts, route_of_row)) << odd;
    }
    veltro::cli::LoanRouter one(1, 0, ',');
    EXPECT_FALSE(one.share_out(piece, w.parts, w.route_of_row));
}

namespace {

// A piece of `rows` rows whose employees are E`first` on, `step` apart
// modulo `rows` (a step prime to it: each once, in no order).
Piece employees_piece(int rows, int first, int step)
{
    std::string text = "EMPLEADO,N\n";
    for (int i = 0; i < rows; ++i)
        text += "E" + std::to_string(first + (i * step) % rows) + "," + std::to_string(i) + "\n";
    return piece_of(text, 2);
}

}  // namespace

// A piece whose rows go almost whole to one job is told lopsided, so that
// the reader stops sharing out a file sorted by employee; a mixed one is not.
TEST(Routing, APieceOfOneRangeIsLopsided)
{
    veltro::cli::LoanRouter router(4, 0, ',');
    veltro::cli::Work w;
    const Piece mixed = employees_piece(400, 1000, 7919);
    ASSERT_TRUE(router.share_out(mixed, w.parts, w.route_of_row));
    EXPECT_FALSE(router.lopsided());
    // Past every range drawn so far, as the next piece of a sorted file is.
    ASSERT_TRUE(router.share_out(employees_piece(400, 2000, 1), w.parts, w.route_of_row));
    EXPECT_TRUE(router.lopsided());
    ASSERT_TRUE(router.share_out(mixed, w.parts, w.route_of_row));
    EXPECT_FALSE(router.lopsided());
}

// A piece taken out again keeps its parts' answers of the piece before; a
// part that gets no rows this time is not quoted, and what it held must not
// count in the joined answer (its failed rows least of all).
TEST(Routing, APartLeftEmptyAddsNothingOfThePieceBefore)
{
    veltro::cli::LoanRouter router(2, 0, ',');
    veltro::cli::Work w;
    ASSERT_TRUE(router.share_out(employees_piece(100, 1000, 37), w.parts, w.route_of_row));
    ASSERT_GT(w.parts[0].piece.records, 0u);
    ASSERT_GT(w.parts[1].piece.records, 0u);
    w.parts[0].answer.out = "stale;";
    w.parts[0].answer.row_ends = {6};
    w.parts[0].answer.failed = 7;

    // Past every range: all of it goes to the last route, the first is empty.
    std::string last = "EMPLEADO,N\nE9000,1\nE9001,2\n";
    ASSERT_TRUE(router.share_out(piece_of(last, 2), w.parts, w.route_of_row));
    ASSERT_EQ(w.parts[0].piece.records, 0u);
    veltro::cli::PieceAnswer &a = w.parts[1].answer;
    a.out = "r1;r2;";
    a.row_ends = {3, 6};
    a.failed = 1;
    veltro::cli::join_parts(w);
    EXPECT_EQ(w.answer.out, "r1;r2;");
    EXPECT_EQ(w.answer.failed, 1u);
}
