// The veltro quote command end to end: a real payroll database, request
// files as a payroll shop writes them, the output and exit status checked.
//
// Every case runs on every kind of database built in (db_kinds()).
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "command.h"
#include "same_lines.h"

namespace {

using vtest::CommandDb;
using vtest::DbKind;
using vtest::TempDir;

// The case files: requests as a payroll shop writes them, and the results
// expected of them, compared whole. payroll.sql holds concepts of every
// interest type and payments that are taken, skipped (blank mark, amount 0
// or negative), dated before the start, or belong to employee and loan
// numbers that hold quotes and SQL.
std::string case_file(const std::string &name) { return vtest::read_file(std::string(VELTRO_CLI_CASES) + "/" + name); }
std::string case_path(const std::string &name) { return std::string(VELTRO_CLI_CASES) + "/" + name; }

const char *const discarded_notice =
    "veltro quote: 22 trace line(s) of concepts that ask for a trace (MSP:Debug) were discarded; give --trace FILE "
    "to keep them\n";

// concept_stored_twice: the full database, and CMP holding the codes "PB"
// and "PB  ", which compare equal, so that reading the concept "PB" fails.
enum class Schema { full, without_lib, concept_stored_twice };

struct BatchCase {
    const char *name;
    Schema schema;
    const char *requests;  // a case file; "-" reads it from standard input
    std::vector<std::string> args;  // after "quote --db DB", before the requests
    int status;
    const char *expected;  // a case file; "" when nothing is written
    std::string err;
};

const std::vector<BatchCase> &batch_cases()
{
    static const std::vector<BatchCase> cases = {
        {"mixed_batch", Schema::full, "mixed.requests.csv", {}, 0, "mixed.expected.csv", discarded_notice},
        {"mixed_batch_on_standard_input", Schema::full, "-", {}, 0, "mixed.expected.csv", discarded_notice},
        {"without_warnings", Schema::full, "mixed.requests.csv", {"--no-warnings"}, 0, "mixed.no_warnings.expected.csv",
         discarded_notice},
        {"quiet", Schema::full, "mixed.requests.csv", {"--quiet"}, 0, "mixed.expected.csv", ""},
        {"json_lines", Schema::full, "mixed.requests.csv", {"--format", "jsonl"}, 0, "mixed.expected.jsonl",
         discarded_notice},
        // JSON holds UTF-8 alone: a text shown with its bytes replaced would
        // show a result under another key, so such a row fails.
        {"json_lines_texts_not_utf8", Schema::full, "not_utf8.requests.csv", {"--format", "jsonl"}, 1,
         "not_utf8.expected.jsonl", ""},
        {"json_lines_name_not_utf8", Schema::full, "name_not_utf8.requests.csv", {"--format", "jsonl"}, 2, "",
         "veltro quote: the name of column 14 is not UTF-8, which a JSON key cannot be; rename it\n"},
        {"semicolons", Schema::full, "semicolons.requests.csv", {"-d", ";"}, 0, "semicolons.expected.csv",
         discarded_notice},
        {"tabs", Schema::full, "tabs.requests.csv", {"--delimiter", "tab"}, 0, "tabs.expected.csv", discarded_notice},
        // Any one byte but a quote or a line end delimits; a value holding
        // the results' delimiter is quoted, one holding only the requests' is not.
        {"pipes", Schema::full, "pipes.requests.csv", {"-d", "|"}, 1, "pipes.expected.csv", ""},
        {"pipes_written_with_semicolons", Schema::full, "pipes.requests.csv", {"-d", "|", "--output-delimiter", ";"},
         1, "pipes_as_semicolons.expected.csv", ""},
        // A table for a person: columns aligned by characters (Muñoz), numbers
        // on the right, a column of numbers holding a text ("x") on the left.
        {"table", Schema::full, "mixed.requests.csv", {"--format", "table"}, 0, "mixed.expected.table",
         discarded_notice},
        // The places a terminal gives a wide character (two), a combining
        // accent (none) and a byte that is not UTF-8 (one), the last in a
        // column carried through: PostgreSQL refuses such a byte in a key.
        {"table_of_wide_and_combining_characters", Schema::full, "widths.requests.csv",
         {"--format", "table", "--no-warnings"}, 0, "widths.expected.table", ""},
        {"table_of_pipes_without_warnings", Schema::full, "pipes.requests.csv",
         {"--delimiter=|", "--format", "table", "--no-warnings"}, 1, "pipes.expected.table", ""},
        {"warnings", Schema::full, "warnings.requests.csv", {}, 0, "warnings.expected.csv", ""},
        {"malformed_rows", Schema::full, "malformed.requests.csv", {}, 1, "malformed.expected.csv", ""},
        {"database_without_lib", Schema::without_lib, "without_lib.requests.csv", {}, 1, "without_lib.expected.csv",
         ""},
        // A concept whose read failed is not remembered as one not found: on
        // one job, every row of it in the batch fails alike, and none is
        // quoted with the defaults and a note that it is not in CMP.
        {"concept_that_cannot_be_read_in_a_batch", Schema::concept_stored_twice, "ambiguous_concept.requests.csv",
         {"--jobs", "1"}, 1, "ambiguous_concept.expected.csv", ""},
        {"header_only", Schema::full, "header_only.requests.csv", {}, 0, "header_only.expected.csv", ""},
        {"header_only_as_a_table", Schema::full, "header_only.requests.csv", {"--format", "table"}, 0,
         "header_only.expected.table", ""},
        {"byte_order_mark_and_blank_lines", Schema::full, "bom_and_blank_lines.requests.csv", {}, 0,
         "bom_and_blank_lines.expected.csv", ""},
        {"multi_line_quoted_value_and_line_numbers", Schema::full, "multi_line_quoted_value.requests.csv", {}, 1,
         "multi_line_quoted_value.expected.csv", ""},
        {"cr_line_ends_and_a_stray_quote_after_a_multi_line_value", Schema::full, "cr_line_ends.requests.csv", {}, 1,
         "cr_line_ends.expected.csv", ""},
        {"missing_required_column", Schema::full, "missing_required_column.requests.csv", {}, 2, "",
         "veltro quote: the requests lack the column(s) MONTO_DEDUC, PER_GR_K\n"},
        {"misspelt_columns", Schema::full, "misspelt_column.requests.csv", {}, 2, "",
         "veltro quote: the requests lack the column(s) AMORTIZACION, PER_GR_K; column 9 is named \"Amortization\": "
         "did you mean AMORTIZACION?; column 12 is named \"PER_GR\": did you mean PER_GR_K?\n"},
        {"no_header", Schema::full, "no_header.requests.csv", {}, 2, "",
         "veltro quote: the first line holds values (such as \"2024-03-01\"), not the names of the columns: the "
         "requests must begin with a header line that names them (EMPLEADO, N_PRESTAMO, CONCEPTO, ...)\n"},
        // Without the delimiter given, a line of values is still seen to be one.
        {"no_header_and_semicolons", Schema::full, "no_header_semicolons.requests.csv", {}, 2, "",
         "veltro quote: the first line holds values (such as \"2024-03-01\"), not the names of the columns: the "
         "requests must begin with a header line that names them (EMPLEADO, N_PRESTAMO, CONCEPTO, ...)\n"},
        {"column_named_twice", Schema::full, "column_named_twice.requests.csv", {}, 2, "",
         "veltro quote: a column is named twice: VALOR (columns 5 and 14)\n"},
        {"result_columns_in_the_requests", Schema::full, "forged_result_columns.requests.csv", {}, 2, "",
         "veltro quote: the requests hold a column named as a result column: CUOTA (column 14), ERROR (column 15), "
         "which the results would repeat; rename or drop it\n"},
        {"semicolons_without_the_option", Schema::full, "semicolons_without_the_option.requests.csv", {}, 2, "",
         "veltro quote: the header names none of the request columns, but split on semicolons it names them all: "
         "give --delimiter ';'\n"},
        {"empty_requests", Schema::full, "empty.requests.csv", {}, 2, "",
         "veltro quote: the requests are empty: the first line must name the columns\n"},
    };
    return cases;
}

void PrintTo(const BatchCase &c, std::ostream *os) { *os << c.name; }

void make_database(const CommandDb &db, Schema schema)
{
    if (schema == Schema::full || schema == Schema::concept_stored_twice) {
        db.exec(case_file("payroll.sql"));
        if (schema == Schema::concept_stored_twice)
            db.exec("INSERT INTO CMP VALUES ('PB', 'MSP:TipInt=A;MSP:NPer=12'), ('PB  ', 'MSP:TipInt=N');");
    } else {
        db.exec("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '');"
                "INSERT INTO CMP VALUES('NOM', 'MSP:TipInt=N');");
    }
}

class Batch : public ::testing::TestWithParam<std::tuple<DbKind, BatchCase>> {
protected:
    void SetUp() override { VTEST_SKIP_ABSENT_KIND(std::get<0>(GetParam())); }
};

// The database's words for a missing LIB, as they stand in a quoted field.
std::string with_no_lib_words(std::string text, DbKind kind)
{
    std::string words;
    for (char ch : vtest::no_lib_words(kind)) words += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    for (size_t at; (at = text.find("@NO_LIB@")) != std::string::npos;) text.replace(at, 8, words);
    return text;
}

TEST_P(Batch, GivesTheResultsAndStatus)
{
    const auto &[kind, c] = GetParam();
    TempDir dir;
    CommandDb db(kind, dir, c.schema != Schema::without_lib);
    make_database(db, c.schema);
    const bool from_stdin = std::string(c.requests) == "-";
    const std::string requests = case_path(from_stdin ? "mixed.requests.csv" : c.requests);
    std::vector<std::string> args = {"quote", "--db", db.target};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(from_stdin ? "-" : requests);
    auto r = vtest::veltro(dir, args, requests);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, *c.expected ? with_no_lib_words(case_file(c.expected), kind) : std::string());
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, Batch, ::testing::Combine(::testing::ValuesIn(vtest::db_kinds()),
                                                          ::testing::ValuesIn(batch_cases())),
                         [](const auto &p) {
                             return std::string(vtest::db_kind_name(std::get<0>(p.param))) + "_" +
                                    std::get<1>(p.param).name;
                         });

// JSON lines parse with a JSON parser, and give back the values the CSV
// results hold: numbers as numbers, absent results as null.
TEST(JsonLines, HoldTheValuesOfTheCsvResults)
{
    const std::string csv = case_file("mixed.expected.csv");
    std::istringstream lines(case_file("mixed.expected.jsonl"));
    // The CSV rows, one line each in this file (no value of it holds a line end).
    std::istringstream csv_lines(csv);
    std::string header_line, line;
    std::getline(csv_lines, header_line);
    int count = 0;
    while (std::getline(lines, line)) {
        const nlohmann::json o = nlohmann::json::parse(line);
        std::string row;
        ASSERT_TRUE(static_cast<bool>(std::getline(csv_lines, row)));
        SCOPED_TRACE(row);
        const std::string cuota = o["CUOTA"].is_null() ? "" : std::to_string(o["CUOTA"].get<long long>());
        EXPECT_NE(row.find("," + cuota + ","), std::string::npos);
        EXPECT_TRUE(o["valor"].is_number());
        EXPECT_TRUE(o["PLAZO"].is_number_integer());
        EXPECT_TRUE(o["NOTE"].is_string());
        EXPECT_TRUE(o["ERROR"].is_string());
        if (!o["TASA_PERIODO"].is_null()) {
            EXPECT_NE(row.find("," + nlohmann::json(o["TASA_PERIODO"].get<double>()).dump() + ","), std::string::npos);
        }
        // Each request column once: the request's own TASA_PERIODO is the result's.
        EXPECT_EQ(o.size(), 14u + 4u);
        ++count;
    }
    EXPECT_EQ(count, 15);
}

const char *const plain_header =
    "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR\n";

class Command : public ::testing::TestWithParam<DbKind> {
protected:
    void SetUp() override { VTEST_SKIP_ABSENT_KIND(GetParam()); }
};

// The mixed batch many times over spans many batches of work; the output
// is the same byte for byte whatever the number of workers. The first piece
// of work (256 rows) is far slower than the rest, each row's loan having
// thousands of payments, so that the pieces after it are done first on any
// machine, one core too: a writer that did not keep to the input's order
// would write one of them first.
TEST_P(Command, OutputDoesNotDependOnJobs)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, true);
    make_database(db, Schema::full);
    // Worth nothing each once discounted: the installment stays the plain one.
    std::string payments = "INSERT INTO LIB VALUES ('SLOW', 'L1', '2025-03-01', 0.4, 'S')";
    for (int k = 1; k < 2000; ++k) payments += ", ('SLOW', 'L1', '2025-03-01', 0.4, 'S')";
    db.exec(payments);
    constexpr int slow_rows = 256;
    const std::string all = case_file("mixed.requests.csv");
    std::string requests = all.substr(0, all.find('\n') + 1);
    const std::string body = all.substr(requests.size());
    const std::string results = case_file("mixed.expected.csv");
    const std::string result_body = results.substr(results.find('\n') + 1);
    const std::string slow = "SLOW,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,,slow";
    std::string bad_rows = "E9,L9,NOM,2024-03-01,x,0,0,360,30,12,30,0,C,,bad\r\n";
    for (int i = 0; i < slow_rows; ++i) requests += slow + "\n";
    for (int i = 0; i < 150; ++i) requests += body + bad_rows;
    vtest::write_file(dir.file("requests.csv"), requests);

    std::string expected = results.substr(0, results.find('\n') + 1);
    for (int i = 0; i < slow_rows; ++i) expected += slow + ",88849,,,\n";
    for (int i = 0; i < 150; ++i)
        expected += result_body + "E9,L9,NOM,2024-03-01,x,0,0,360,30,12,30,0,C,,bad,,,\"line " +
                    std::to_string(slow_rows + 17 + 16 * i) +
                    ", column valor: \"\"x\"\" is not a number (write digits with an optional sign and decimal "
                    "point, like 1500000 or -12.5)\",\n";

    auto one = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "1", "requests.csv"});
    auto eight = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "8", "requests.csv"});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(eight.status, 1);
    EXPECT_TRUE(vtest::same_lines(one.out, expected));
    EXPECT_TRUE(vtest::same_lines(eight.out, expected));
}

// Many jobs share each piece's rows out by employee and put them back in
// the order read: a shuffled file of many employees, with blank lines, bad
// rows, a quoted record (whose piece is read whole), CRLF and CR-less last
// line, gives at any job count what one job gives, line numbers included.
// One employee's rows beside them all fall to one job, which the others help.
// A file sorted by employee is read in plain pieces once routing sends its
// pieces whole to one job, with a piece shared out now and then to look
// again; a shuffled tail follows it.
TEST_P(Command, RoutedRowsComeBackInTheOrderRead)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, true);
    make_database(db, Schema::full);
    const auto employee_of = [](int i) { return i % 3 == 0 ? std::string("E1") : "E" + std::to_string(i % 997); };
    const auto shuffled = [](int rows) {
        std::vector<int> order(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i) order[static_cast<std::size_t>(i)] = i;
        // A fixed shuffle, the same on every machine.
        uint32_t draw = 12345;
        for (std::size_t i = order.size() - 1; i > 0; --i) {
            draw = draw * 1103515245u + 12345u;
            std::swap(order[i], order[(draw >> 8) % (i + 1)]);
        }
        return order;
    };
    std::vector<int> sorted_first = shuffled(25000);
    std::stable_sort(sorted_first.begin(), sorted_first.begin() + 17500,
                     [&](int a, int b) { return employee_of(a) < employee_of(b); });
    for (const std::vector<int> &order : {shuffled(6000), sorted_first}) {
        std::string requests = plain_header;
        for (const int i : order) {
            const std::string employee = employee_of(i);
            const std::string valor = i % 101 == 0 ? "x" : std::to_string(1000000 + i);
            if (i == 7) requests += "\"" + employee + "\"";
            else requests += employee;
            requests += ",L1,NOM,2024-03-01," + valor + ",0,0,360,30,12,30,0,C";
            requests += i % 5 == 0 ? "\r\n" : "\n";
            if (i % 97 == 0) requests += "\n";
        }
        requests.pop_back();
        vtest::write_file(dir.file("requests.csv"), requests);

        auto one = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "1", "requests.csv"});
        EXPECT_EQ(one.status, 1);
        const std::size_t bad_line =
            2 + static_cast<std::size_t>(std::find(order.begin(), order.end(), 101) - order.begin());
        std::size_t blank_before = 0;
        for (std::size_t k = 0; order[k] != 101; ++k) blank_before += order[k] % 97 == 0;
        EXPECT_NE(one.out.find("\"line " + std::to_string(bad_line + blank_before) + ", column VALOR"),
                  std::string::npos)
            << one.out.substr(one.out.find(",x,"), 300);
        for (const char *jobs : {"2", "7", "15"}) {
            auto many = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", jobs, "requests.csv"});
            EXPECT_EQ(many.status, 1) << jobs << " jobs, " << order.size() << " rows";
            EXPECT_EQ(many.out, one.out) << jobs << " jobs, " << order.size() << " rows";
            EXPECT_EQ(many.err, one.err) << jobs << " jobs, " << order.size() << " rows";
        }
    }
}

// The trace file holds exactly the lines the module writes for the same
// call, every record whole, also with many workers appending at once.
TEST_P(Command, TraceFileHoldsTheModulesLines)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, true);
    make_database(db, Schema::full);
    const std::string row = "E1,L1,DBG,2024-03-01,1000000,0,0,360,30,12,30,0,C\n";
    constexpr int calls = 40;
    std::string requests = plain_header;
    for (int i = 0; i < calls; ++i) requests += row;
    vtest::write_file(dir.file("requests.csv"), requests);
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "--trace", "trace.txt", "--jobs", "8", "requests.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The same loan through the module in this process.
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    ASSERT_EQ(dalvora_open_trace(dir.file("module.txt").c_str()), DALVORA_OK);
    vtest::Loan loan;
    loan.empleado = "E1";
    loan.n_prestamo = "L1";
    loan.concepto = "DBG";
    vtest::fill_msp(loan);
    VELTRO();
    dalvora_close();
    const auto module_lines = vtest::read_lines(dir.file("module.txt"));
    ASSERT_EQ(module_lines.size(), 6u + 1u + 5u * 3u);  // T3, and three payments taken

    // Each call's lines stand together, however many workers wrote at once:
    // the file is the module's lines, call after call.
    const auto lines = vtest::read_lines(dir.file("trace.txt"));
    ASSERT_EQ(lines.size(), module_lines.size() * calls);
    for (int c = 0; c < calls; ++c)
        EXPECT_TRUE(std::equal(module_lines.begin(), module_lines.end(), lines.begin() + c * module_lines.size()))
            << "call " << c;

    // One worker writes one call's lines in the module's order.
    auto single = vtest::veltro(dir, {"quote", "--db", db.target, "--trace", "one.txt", "--jobs", "1", "requests.csv"});
    ASSERT_EQ(single.status, 0);
    const auto one_lines = vtest::read_lines(dir.file("one.txt"));
    ASSERT_EQ(one_lines.size(), module_lines.size() * calls);
    EXPECT_TRUE(std::equal(module_lines.begin(), module_lines.end(), one_lines.begin()));
}

// Running init again on a database that holds rows keeps the rows and the
// schema as they were.
TEST_P(Command, InitTwiceChangesNothing)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, true);
    make_database(db, Schema::full);
    const std::string rows = "SELECT (SELECT count(*) FROM CMP) || ' ' || (SELECT count(*) FROM LIB)";
    const std::string schema_before = db.schema(), rows_before = db.query(rows);
    auto init = vtest::veltro(dir, {"init", db.target});
    EXPECT_EQ(init.status, 0);
    EXPECT_EQ(init.out + init.err, "");
    EXPECT_EQ(db.schema(), schema_before);
    EXPECT_EQ(db.query(rows), rows_before);
    EXPECT_EQ(rows_before, "8 12");
    auto again = vtest::veltro(dir, {"quote", "--db", db.target, case_path("mixed.requests.csv")});
    EXPECT_EQ(again.out, case_file("mixed.expected.csv"));
}

// An init on a database made by hand adds what it lacks.
TEST_P(Command, InitCompletesADatabase)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, false);
    make_database(db, Schema::without_lib);
    vtest::write_file(dir.file("requests.csv"),
                      std::string(plain_header) + "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n");
    EXPECT_EQ(vtest::veltro(dir, {"quote", "--db", db.target, "requests.csv"}).status, 1);
    ASSERT_EQ(vtest::veltro(dir, {"init", db.target}).status, 0);
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "requests.csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(",C,88849,,,\n"), std::string::npos) << r.out;
}

// The explanations of a few requests, as a report and as JSON; a row that
// cannot be computed says why and fails the run.
TEST_P(Command, ExplainShowsHowEachInstallmentCameAbout)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, true);
    make_database(db, Schema::full);
    for (const auto &[format, expected] : {std::pair<const char *, const char *>{"text", "explain.expected.txt"},
                                           {"json", "explain.expected.jsonl"}}) {
        SCOPED_TRACE(format);
        auto r = vtest::veltro(dir, {"explain", "--db", db.target, "--format", format, case_path("explain.requests.csv")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, case_file(expected));
        EXPECT_EQ(r.err, "");
    }
}

// Explained as JSON, a request whose texts are not UTF-8 fails rather than
// show its figures under a changed key; the report keeps the bytes.
TEST_P(Command, ExplainAsJsonFailsTextsThatAreNotUtf8)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, true);
    make_database(db, Schema::full);
    auto r = vtest::veltro(dir, {"explain", "--db", db.target, "--format", "json", case_path("not_utf8.requests.csv")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 4u) << r.out;
    const std::string not_utf8 = ": the text is not UTF-8, which JSON cannot hold";
    EXPECT_EQ(got[0], "{\"line\":2,\"error\":\"line 2, column EMPLEADO" + not_utf8 + "\"}");
    EXPECT_EQ(got[1], "{\"line\":3,\"error\":\"line 3, column EMPLEADO" + not_utf8 + "; column NOTE" + not_utf8 + "\"}");
    EXPECT_EQ(got[2], "{\"line\":4,\"error\":\"line 4, column NOTE" + not_utf8 + "\"}");
    EXPECT_EQ(nlohmann::json::parse(got[3])["Cuota"], 88849) << got[3];
    r = vtest::veltro(dir, {"explain", "--db", db.target, "--format", "json", case_path("name_not_utf8.requests.csv")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "veltro explain: the name of column 14 is not UTF-8, which a JSON key cannot be; rename it\n");
    // The text report keeps the bytes; a PostgreSQL server refuses a key
    // that is not UTF-8, and those requests fail there.
    r = vtest::veltro(dir, {"explain", "--db", db.target, case_path("not_utf8.requests.csv")});
    EXPECT_EQ(r.status, GetParam() == vtest::DbKind::postgres ? 1 : 0) << r.out;
    EXPECT_NE(r.out.find("E1\xff"), std::string::npos) << r.out;
}

// Texts from the request and the database, line ends and escapes included,
// stay on their line of the report: quoted, their control characters
// escaped, so that none can pass for a line of it.
TEST_P(Command, ExplainShowsEveryTextOnItsOwnLine)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, true);
    make_database(db, Schema::full);
    // Line ends stand as they are inside the literals: both back-ends take them.
    db.exec("INSERT INTO CMP VALUES ('ML', 'MSP:TipInt=N\n  CUOTA   77777');"
            "INSERT INTO CMP VALUES ('TN', 'MSP:TipInt=\xc3\xb1" "E');"
            "INSERT INTO LIB VALUES ('E8', 'L8', '2024-04-30', 100000, 'S\n  CUOTA 1');");
    struct Case {
        const char *what, *request, *line;
    };
    const Case cases[] = {
        {"an employee over two lines", "\"1\n  CUOTA   77777\",L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C",
         "line 2: employee \"1\\n  CUOTA   77777\", loan \"L1\", concept \"NOM\""},
        {"a parameter text over two lines", "E9,L9,ML,2024-03-01,1000000,0,0,360,30,12,30,0,C",
         "  concept             found in CMP: \"MSP:TipInt=N\\n  CUOTA   77777\""},
        {"a mark over two lines", "E8,L8,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C",
         "    2024-04-30 100000        \"S\\n  CUOTA 1\" 60     2                   1.0201      98030"},
        {"a calendar holding an escape and a quote", "E9,L9,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,\"\x1b[2J\"\"\"",
         "  calendar            \"\\x1B[2J\\\"\": Divisor_i 360, the days of the year a rate is prorated over (365 for "
         "\"J\", 360 otherwise)"},
        {"an interest type of two bytes", "E9,L9,TN,2024-03-01,1000000,0,0,360,30,12,30,0,C",
         "  parameters          MSP:Debug \"No\", MSP:TipInt \"\xc3\xb1\", MSP:NPer 0 as read, 0 as used"},
        {"a bad value over two lines", "E9,L9,NOM,2024-03-01,\"1\n  CUOTA 2\",0,0,360,30,12,30,0,C",
         "  error               line 2, column VALOR: \"1   CUOTA 2\" is not a number (write digits with an "
         "optional sign and decimal point, like 1500000 or -12.5)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vtest::write_file(dir.file("requests.csv"), std::string(plain_header) + c.request + "\n");
        auto r = vtest::veltro(dir, {"explain", "--db", db.target, "requests.csv"});
        EXPECT_EQ(r.err, "");
        std::istringstream lines(r.out);
        bool found = false;
        for (std::string l; std::getline(lines, l);) {
            found = found || l == c.line;
            for (const char *forged : {"  CUOTA   77777", "  CUOTA 1", "  CUOTA 2"})
                EXPECT_NE(l.rfind(forged, 0), 0u) << r.out;
        }
        EXPECT_TRUE(found) << r.out;
    }
}

// Figures past 15 digits, up to the largest REAL: explain explains every row
// quote quotes, and shows the installment quote gives, every digit of it.
TEST_P(Command, ExplainShowsTheInstallmentQuoteGivesPastFifteenDigits)
{
    TempDir dir;
    CommandDb db(GetParam(), dir, true);
    make_database(db, Schema::full);
    struct Case {
        const char *what, *valor, *monto_base;
    };
    // The largest REAL, 1.7976931348623157e308, in the digits a request takes.
    const std::string largest = "17976931348623157" + std::string(292, '0');
    const Case cases[] = {
        {"the largest loan amount", largest.c_str(), "0"},
        {"a floor of 9e21, once refused as not the module's", "1000000", "900000000000000000000000"},
        {"a floor of 1.2e22 whose digits end past 15", "1000000", "1234567890123456789012345"},
        {"a floor below the interest it rounds up", "1000000", "48500000000000000000000000"},
    };
    std::string requests = plain_header;
    for (const Case &c : cases)
        requests += std::string("E9,L9,NOM,2024-03-01,") + c.valor + "," + c.monto_base + ",0,360,30,12,30,0,C\n";
    vtest::write_file(dir.file("requests.csv"), requests);
    auto q = vtest::veltro(dir, {"quote", "--db", db.target, "--format", "jsonl", "requests.csv"});
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    auto e = vtest::veltro(dir, {"explain", "--db", db.target, "--format", "json", "requests.csv"});
    ASSERT_EQ(e.status, 0) << e.out << e.err;
    std::istringstream quoted(q.out), explained(e.out);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string ql, el;
        ASSERT_TRUE(std::getline(quoted, ql) && std::getline(explained, el));
        const auto x = nlohmann::json::parse(el);
        EXPECT_FALSE(x.contains("error")) << el;
        EXPECT_EQ(x["Cuota"].get<double>(), nlohmann::json::parse(ql)["CUOTA"].get<double>()) << el;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Command, ::testing::ValuesIn(vtest::db_kinds()),
                         [](const auto &p) { return std::string(vtest::db_kind_name(p.param)); });

}  // namespace
