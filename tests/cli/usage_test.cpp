// Mistakes of usage and databases that cannot be opened: status 2, a message
// on standard error, and no result rows. Help and version: status 0.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "command.h"

namespace {

struct UsageCase {
    const char *name;
    std::vector<std::string> args;  // "@DB" stands for a ready payroll database
    int status;
    std::string out_has;  // on standard output; "" means it must be empty
    std::string err_has;  // on standard error; "" means it must be empty
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

const std::vector<UsageCase> &usage_cases()
{
    static const std::vector<UsageCase> cases = {
        {"no_command", {}, 2, "",
         "veltro: a command is required (the commands are init, quote, explain, serve and help) (see 'veltro --help')\n"},
        {"option_twice", {"quote", "--db", "@DB", "--db", "@DB", "requests.csv"}, 2, "",
         "veltro quote: --db is given 2 times; give it once (see 'veltro quote --help')\n"},
        {"option_without_value", {"quote", "--db", "@DB", "requests.csv", "--jobs"}, 2, "",
         "veltro quote: --jobs needs a value (see 'veltro quote --help')\n"},
        {"two_requests_files", {"quote", "--db", "@DB", "a.csv", "b.csv"}, 2, "",
         "veltro quote: the following argument was not expected: b.csv (see 'veltro quote --help')\n"},
        {"unknown_command", {"price"}, 2, "",
         "veltro: there is no command \"price\" (the commands are init, quote, explain, serve and help)\n"},
        {"target_given_as_command", {"postgresql://pay:s3cret@db/payroll"}, 2, "",
         "veltro: the first word is not a command; a database is given with --db (the commands are init, quote, "
         "explain, serve and help)\n"},
        {"help", {"--help"}, 0, "Usage: veltro", ""},
        {"quote_help_lists_options_columns_and_statuses", {"quote", "--help"}, 0, "--jobs N", ""},
        {"quote_help_request_columns", {"quote", "--help"}, 0, "  AMORTIZACION              days of one", ""},
        {"quote_help_result_columns", {"quote", "--help"}, 0, "  WARNING        notes on a result", ""},
        {"quote_help_statuses", {"quote", "--help"}, 0, "  141  the reader of the results went away", ""},
        {"init_help", {"init", "--help"}, 0, "  2    the database cannot be opened or made", ""},
        {"explain_help", {"explain", "--help"}, 0, "--format FORMAT", ""},
        {"version", {"--version"}, 0, "veltro " VELTRO_VERSION_TEXT "\n", ""},
        {"version_short", {"-V"}, 0, "veltro " VELTRO_VERSION_TEXT "\n", ""},
        {"version_after_quote", {"quote", "--version"}, 0, "veltro " VELTRO_VERSION_TEXT "\n", ""},
        {"version_after_explain_with_options", {"explain", "--db", "@DB", "-V"}, 0, "veltro " VELTRO_VERSION_TEXT "\n",
         ""},
        {"version_after_init", {"init", "-V"}, 0, "veltro " VELTRO_VERSION_TEXT "\n", ""},
        {"help_command", {"help"}, 0, "Usage: veltro [OPTIONS] COMMAND\n", ""},
        {"help_command_lists_the_commands", {"help"}, 0, "\nCommands:\n  init ", ""},
        {"help_of_a_command", {"help", "quote"}, 0, "Usage: veltro quote [OPTIONS] [REQUESTS]\n", ""},
        {"help_of_help", {"help", "help"}, 0, "Usage: veltro help [OPTIONS] [COMMAND]\n", ""},
        {"help_of_no_command", {"help", "price"}, 2, "",
         "veltro help: there is no command \"price\" (the commands are init, quote, explain, serve and help) (see 'veltro "
         "help --help')\n"},
        {"help_of_two_commands", {"help", "quote", "init"}, 2, "",
         "veltro help: the following argument was not expected: init (see 'veltro help --help')\n"},
        {"quote_without_db", {"quote", "requests.csv"}, 2, "",
         "veltro quote: --db is required (see 'veltro quote --help')\n"},
        // payroll.db is a real SQLite file.
        {"database_given_as_the_requests", {"quote", "payroll.db", "requests.csv"}, 2, "",
         "veltro quote: --db is required; did you mean --db payroll.db? (see 'veltro quote --help')\n"},
        {"database_given_as_the_requests_after_options", {"explain", "--format", "json", "payroll.db"}, 2, "",
         "veltro explain: --db is required; did you mean --db payroll.db? (see 'veltro explain --help')\n"},
        {"database_target_given_as_the_requests", {"quote", "-j", "2", "postgresql://pay:s3cret@db/payroll"}, 2, "",
         "veltro quote: --db is required; the first operand is a database target: give it as --db TARGET (see "
         "'veltro quote --help')\n"},
        {"jobs_short", {"quote", "--db", "@DB", "-j", "2", "requests.csv"}, 0, ",C,88849,,,", ""},
        {"jobs_short_joined", {"quote", "--db", "@DB", "-j0", "requests.csv"}, 2, "",
         "veltro quote: --jobs 0 is out of range: give 1 to 1024 (see 'veltro quote --help')\n"},
        {"jobs_zero", {"quote", "--db", "@DB", "--jobs", "0", "requests.csv"}, 2, "",
         "veltro quote: --jobs 0 is out of range: give 1 to 1024 (see 'veltro quote --help')\n"},
        {"jobs_not_a_number", {"quote", "--db", "@DB", "--jobs", "abc", "requests.csv"}, 2, "",
         "veltro quote: --jobs \"abc\" is not a whole number (see 'veltro quote --help')\n"},
        {"unknown_option", {"quote", "--db", "@DB", "--fast", "requests.csv"}, 2, "",
         "veltro quote: --fast is not an option (see 'veltro quote --help')\n"},
        {"unknown_option_near_a_long_one", {"quote", "--db", "@DB", "--jbos", "2", "requests.csv"}, 2, "",
         "veltro quote: --jbos is not an option; did you mean --jobs? (see 'veltro quote --help')\n"},
        {"unknown_option_named_before_a_missing_one", {"quote", "--dbb", "@DB", "requests.csv"}, 2, "",
         "veltro quote: --dbb is not an option; did you mean --db? (see 'veltro quote --help')\n"},
        {"unknown_option_after_a_value", {"quote", "--db", "@DB", "--trace", "t.txt", "-x", "requests.csv"}, 2, "",
         "veltro quote: -x is not an option (see 'veltro quote --help')\n"},
        {"output_dash_is_standard_output", {"quote", "--db", "@DB", "--output", "-", "requests.csv"}, 0,
         ",C,88849,,,", ""},
        // A pipe is taken: the comma-separated header is then found to need a comma.
        {"pipe_delimiter_taken", {"quote", "--db", "@DB", "-d", "|", "requests.csv"}, 2, "",
         "veltro quote: the header names none of the request columns, but split on commas it names them all: give "
         "--delimiter ','\n"},
        {"delimiter_empty", {"quote", "--db", "@DB", "-d", "", "requests.csv"}, 2, "",
         "veltro quote: --delimiter \"\" gives no character: give one, such as ';' or '|', or tab (see 'veltro quote "
         "--help')\n"},
        {"delimiter_two_characters", {"quote", "--db", "@DB", "-d", ";;", "requests.csv"}, 2, "",
         "veltro quote: --delimiter \";;\" is not one character of one byte: give one, such as ';' or '|', or tab "
         "(see 'veltro quote --help')\n"},
        {"delimiter_of_two_bytes", {"quote", "--db", "@DB", "-d", "\u00A6", "requests.csv"}, 2, "",
         "veltro quote: --delimiter \"\u00A6\" is not one character of one byte: give one, such as ';' or '|', or "
         "tab (see 'veltro quote --help')\n"},
        {"delimiter_quote", {"quote", "--db", "@DB", "-d", "\"", "requests.csv"}, 2, "",
         "veltro quote: --delimiter '\"' cannot be a quote, which encloses the values that hold the delimiter (see "
         "'veltro quote --help')\n"},
        {"delimiter_line_end", {"explain", "--db", "@DB", "-d", "\n", "requests.csv"}, 2, "",
         "veltro explain: --delimiter cannot be a line end, which ends a row (see 'veltro explain --help')\n"},
        {"output_delimiter_quote", {"quote", "--db", "@DB", "--output-delimiter", "\"", "requests.csv"}, 2, "",
         "veltro quote: --output-delimiter '\"' cannot be a quote, which encloses the values that hold the "
         "delimiter (see 'veltro quote --help')\n"},
        {"output_delimiter", {"quote", "--db", "@DB", "--output-delimiter", "tab", "requests.csv"}, 0,
         "\tC\t88849\t\t\t\"concept \"\"P01\"\" is not in CMP", ""},
        {"output_delimiter_of_json_lines", {"quote", "--db", "@DB", "--format", "jsonl", "--output-delimiter", ";",
                                            "requests.csv"}, 2, "",
         "veltro quote: --output-delimiter is for CSV results, not --format jsonl (see 'veltro quote --help')\n"},
        {"bad_format", {"quote", "--db", "@DB", "--format", "xml", "requests.csv"}, 2, "",
         "veltro quote: --format \"xml\" is not one of csv, jsonl or table (see 'veltro quote --help')\n"},
        {"format_json_for_quote", {"quote", "--db", "@DB", "--format", "json", "requests.csv"}, 2, "",
         "veltro quote: --format \"json\" is not one of csv, jsonl or table; did you mean jsonl? (see 'veltro quote "
         "--help')\n"},
        {"format_in_capitals", {"quote", "--db", "@DB", "--format", "TABLE", "requests.csv"}, 2, "",
         "veltro quote: --format \"TABLE\" is not one of csv, jsonl or table; did you mean table? (see 'veltro "
         "quote --help')\n"},
        {"explain_bad_format", {"explain", "--db", "@DB", "--format", "jsonl", "requests.csv"}, 2, "",
         "veltro explain: --format \"jsonl\" is not one of text or json; did you mean json? (see 'veltro explain "
         "--help')\n"},
        {"explain_has_no_table", {"explain", "--db", "@DB", "--format", "table", "requests.csv"}, 2, "",
         "veltro explain: --format \"table\" is not one of text or json (see 'veltro explain --help')\n"},
        {"missing_database", {"quote", "--db", "absent.db", "requests.csv"}, 2, "",
         "veltro quote: cannot open database \"absent.db\": there is no such file; 'veltro init absent.db' makes a new "
         "payroll database\n"},
        {"mistyped_target", {"quote", "--db", "postgres//pay:S3cret@db.example/payroll", "requests.csv"}, 2, "",
         "veltro quote: cannot open database \"postgres//pay@db.example/payroll\": there is no such file, and a "
         "PostgreSQL target begins with \"postgresql://\": did you mean \"postgresql://pay@db.example/payroll\"?\n"},
        {"mistyped_target_of_init", {"init", "postgresql:/db.example/payroll"}, 2, "",
         "veltro init: cannot open database \"postgresql:/db.example/payroll\": it would be made as a file of that "
         "name, but a PostgreSQL target begins with \"postgresql://\": did you mean "
         "\"postgresql://db.example/payroll\"?\n"},
        {"not_a_database", {"quote", "--db", "requests.csv", "requests.csv"}, 2, "",
         "veltro quote: cannot open database \"requests.csv\": file is not a database\n"},
        {"not_a_payroll_database", {"quote", "--db", "empty.db", "requests.csv"}, 2, "",
         "veltro quote: the database \"empty.db\" is not a payroll database: it has neither of the tables CMP and "
         "LIB; run 'veltro init' on it to make them\n"},
        {"missing_requests", {"quote", "--db", "@DB", "absent.csv"}, 2, "",
         "veltro quote: cannot open the requests \"absent.csv\": No such file or directory\n"},
        {"trace_in_missing_folder", {"quote", "--db", "@DB", "--trace", "no/such/folder/t.txt", "requests.csv"}, 2, "",
         "veltro quote: cannot open trace file \"no/such/folder/t.txt\" for appending"},
        {"trace_empty", {"quote", "--db", "@DB", "--trace", "", "requests.csv"}, 2, "",
         "veltro quote: --trace \"\" names no file (see 'veltro quote --help')\n"},
        {"init_in_missing_folder", {"init", "no/such/folder/p.db"}, 2, "",
         "veltro init: cannot open database \"no/such/folder/p.db\": there is no folder \"no/such/folder\" to make it "
         "in\n"},
        {"init_without_db", {"init"}, 2, "", "DB is required"},
        {"init_with_db_option", {"init", "--db", "payroll.db"}, 2, "",
         "veltro init: --db is not an option; init takes the database alone: veltro init DB (see 'veltro init "
         "--help')\n"},
        // A target typed where something else belongs is named without its
        // password, wherever the message names it.
        {"target_as_the_requests", {"quote", "--db", "@DB", "postgresql://pay:s3cret@db/payroll"}, 2, "",
         "veltro quote: cannot open the requests \"postgresql://pay@db/payroll\": No such file or directory\n"},
        {"target_as_explains_requests", {"explain", "--db", "@DB", "postgresql://db/payroll?password=s3cret&sslmode=disable"},
         2, "",
         "veltro explain: cannot open the requests \"postgresql://db/payroll?sslmode=disable\": No such file or "
         "directory\n"},
        {"target_as_an_extra_argument", {"quote", "--db", "@DB", "requests.csv", "postgresql://pay:s3cret@db/payroll"},
         2, "",
         "veltro quote: the following argument was not expected: postgresql://pay@db/payroll (see 'veltro quote "
         "--help')\n"},
        {"target_as_an_option", {"quote", "--db", "@DB", "--postgresql://pay:s3cret@db/payroll", "requests.csv"}, 2, "",
         "veltro quote: --postgresql://pay@db/payroll is not an option (see 'veltro quote --help')\n"},
        {"target_as_the_trace", {"quote", "--db", "@DB", "--trace", "postgresql://pay:s3cret@db/payroll", "requests.csv"},
         2, "",
         "veltro quote: cannot open trace file \"postgresql://pay@db/payroll\" for appending: No such file or "
         "directory\n"},
        {"target_as_the_results", {"quote", "--db", "@DB", "-o", "postgresql://pay:s3cret@db/payroll", "requests.csv"},
         2, "",
         "veltro quote: cannot write the results to \"postgresql://pay@db/payroll\": No such file or directory\n"},
        {"password_in_the_target_is_warned_of", {"quote", "--db", "postgresql://pay:s3cret@127.0.0.1:1/payroll",
                                                 "requests.csv"},
         2, "",
         "veltro quote: warning: the database target holds a password, which every user of this machine can read in "
         "the command's arguments while it runs; give it in PGPASSWORD or a password file (PGPASSFILE), or name a "
         "service (service=NAME) whose entry holds it\n"},
        {"password_in_inits_target_is_warned_of", {"init", "postgresql://pay@127.0.0.1:1/payroll?password=s3cret"}, 2,
         "", "veltro init: warning: the database target holds a password"},
        {"quote_help_passwords", {"quote", "--help"}, 0,
         "\nPasswords: a password in a postgresql:// target is visible", ""},
        {"init_help_passwords", {"init", "--help"}, 0, "keep it off the command line", ""},
        {"trace_dash", {"quote", "--db", "@DB", "--trace", "-", "requests.csv"}, 2, "",
         "veltro quote: --trace - names no stream: the trace goes to a file (standard output holds the results); give "
         "a file name, or /dev/stderr (see 'veltro quote --help')\n"},
        {"max_record_not_a_size", {"quote", "--db", "@DB", "--max-record", "16MB", "requests.csv"}, 2, "",
         "veltro quote: --max-record \"16MB\" is not a size: give a whole number of bytes, or of KiB, MiB or GiB with "
         "K, M or G (16M) (see 'veltro quote --help')\n"},
        {"max_record_zero", {"quote", "--db", "@DB", "--max-record", "0", "requests.csv"}, 2, "",
         "veltro quote: --max-record 0 is out of range: give 1 byte to 1G (see 'veltro quote --help')\n"},
        {"max_record_just_past_its_range", {"explain", "--db", "@DB", "--max-record", "1048577K", "requests.csv"}, 2, "",
         "veltro explain: --max-record 1048577K is out of range: give 1 byte to 1G (see 'veltro explain --help')\n"},
        // A URI is checked as the file it names: a FIFO is not waited on.
        {"fifo_named_by_a_uri", {"quote", "--db", "file:fifo.db?mode=ro", "requests.csv"}, 2, "",
         "veltro quote: cannot open database \"file:fifo.db?mode=ro\": it is not a regular file, so it cannot hold a "
         "database\n"},
        {"max_record_at_its_range", {"quote", "--db", "@DB", "--max-record", "1G", "requests.csv"}, 0, ",C,88849,,,",
         ""},
        {"max_record_in_lower_case", {"explain", "--db", "@DB", "--max-record", "64k", "requests.csv"}, 0, "CUOTA", ""},
    };
    return cases;
}

// A SQLite database that is no payroll database: what matters is that it is one.
void make_sqlite_file(const std::string &path)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

class Usage : public ::testing::TestWithParam<std::tuple<vtest::DbKind, UsageCase>> {
protected:
    void SetUp() override { VTEST_SKIP_ABSENT_KIND(std::get<0>(GetParam())); }
};

TEST_P(Usage, StatusAndMessage)
{
    const auto &[kind, c] = GetParam();
    vtest::TempDir dir;
    vtest::CommandDb db(kind, dir, true);
    vtest::write_file(dir.file("empty.db"), "");
    make_sqlite_file(dir.file("payroll.db"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.db").c_str(), 0600), 0);
    vtest::write_file(dir.file("requests.csv"),
                      "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,"
                      "PER_GR_K,CALENDAR\nE1,L1,P01,2024-03-01,1000000,0,0,360,30,12,30,0,C\n");
    std::vector<std::string> args = c.args;
    for (auto &a : args)
        if (a == "@DB") a = db.target;
    auto r = vtest::veltro(dir, args, dir.file("requests.csv"));
    EXPECT_EQ(r.status, c.status);
    if (c.out_has.empty())
        EXPECT_EQ(r.out, "");
    else
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    if (c.err_has.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, Usage, ::testing::Combine(::testing::ValuesIn(vtest::db_kinds()),
                                                          ::testing::ValuesIn(usage_cases())),
                         [](const auto &p) {
                             return std::string(vtest::db_kind_name(std::get<0>(p.param))) + "_" +
                                    std::get<1>(p.param).name;
                         });

}  // namespace

namespace {

// Every help fits a terminal of 80 columns, says "command" where the option
// parser says "subcommand", and `veltro help COMMAND` is `veltro COMMAND
// --help`.
TEST(Help, FitsEightyColumnsInTheCommandsOwnWords)
{
    vtest::TempDir dir;
    const std::vector<std::vector<std::string>> helps = {
        {"--help"}, {"quote", "--help"}, {"explain", "--help"}, {"init", "--help"}, {"help", "--help"}};
    for (const auto &args : helps) {
        SCOPED_TRACE(args[0]);
        const auto r = vtest::veltro(dir, args);
        ASSERT_EQ(r.status, 0);
        std::size_t from = 0, lines = 0;
        for (std::size_t to; (to = r.out.find('\n', from)) != std::string::npos; from = to + 1, ++lines)
            EXPECT_LE(to - from, 80u) << r.out.substr(from, to - from);
        EXPECT_GT(lines, 5u);
        std::string lower = r.out;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower.find("subcommand"), std::string::npos) << r.out;
        if (args[0] != "--help") EXPECT_EQ(vtest::veltro(dir, {"help", args[0]}).out, r.out);
        else EXPECT_EQ(vtest::veltro(dir, {"help"}).out, r.out);
    }
}

// The progress line on a terminal (a pseudo-terminal made by script(1)), for
// a run that lasts beyond its first second: the input stops for two seconds
// after the first row. A terminal that knows no escape codes gets none.
struct ProgressCase {
    const char *name;
    const char *term;  // "" leaves TERM unset
    std::vector<std::string> options;
    std::string has;      // what the terminal shows; "" for nothing at all
    bool escapes;         // whether it holds an escape code
};

void PrintTo(const ProgressCase &c, std::ostream *os) { *os << c.name; }

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, OnATerminal)
{
    const ProgressCase &c = GetParam();
    vtest::TempDir dir;
    vtest::CommandDb db(vtest::DbKind::sqlite, dir, true);
    std::string rows = "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,"
                       "PER_GR_K,CALENDAR\n";
    for (int i = 0; i < 3; ++i) rows += "E1,L1,P01,2024-03-01,1000000,0,0,360,30,12,30,0,C\n";
    vtest::write_file(dir.file("r.csv"), rows);
    std::string options;
    for (const std::string &o : c.options) options += " " + o;
    const std::string term = *c.term ? std::string("export TERM=") + c.term : std::string("unset TERM");
    // script(1) runs the line in a shell of its own: "$@", the command, is
    // quoted into it.
    const std::string line = "{ head -n 2 r.csv; sleep 2; tail -n +3 r.csv; } | $(printf '%q ' \"$@\") quote --db " +
                             db.target + " -o out.csv" + options;
    const auto r = vtest::veltro(dir, {}, "", vtest::under_shell(term + "; script -qefc \"" + line + "\" /dev/null"));
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.has.empty()) {
        EXPECT_EQ(r.out, "");
    } else {
        EXPECT_NE(r.out.find(c.has), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\033') != std::string::npos, c.escapes) << r.out;
    }
    const std::string results = vtest::read_file(dir.file("out.csv"));
    EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), 4);
}

INSTANTIATE_TEST_SUITE_P(Cases, Progress,
                         ::testing::Values(ProgressCase{"escape_codes", "xterm", {}, "\r\033[K3 rows, ", true},
                                           ProgressCase{"dumb", "dumb", {}, "\r3 rows, ", false},
                                           ProgressCase{"no_term", "", {}, "\r3 rows, ", false},
                                           ProgressCase{"quiet", "xterm", {"--quiet"}, "", false}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
