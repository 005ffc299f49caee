// Mistakes of usage and databases that cannot be opened: status 2, a message
// on standard error, and no result rows. Help and version: status 0.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
        {"no_command", {}, 2, "", "veltro: a subcommand is required (see 'veltro --help')\n"},
        {"option_twice", {"quote", "--db", "@DB", "--db", "@DB", "requests.csv"}, 2, "",
         "veltro quote: --db is given 2 times; give it once (see 'veltro quote --help')\n"},
        {"option_without_value", {"quote", "--db", "@DB", "requests.csv", "--jobs"}, 2, "",
         "veltro quote: --jobs needs a value (see 'veltro quote --help')\n"},
        {"two_requests_files", {"quote", "--db", "@DB", "a.csv", "b.csv"}, 2, "",
         "veltro quote: the following argument was not expected: b.csv (see 'veltro quote --help')\n"},
        {"unknown_command", {"price"}, 2, "",
         "veltro: there is no command \"price\" (the commands are init, quote and explain)\n"},
        {"target_given_as_command", {"postgresql://pay:s3cret@db/payroll"}, 2, "",
         "veltro: the first word is not a command; a database is given with --db (the commands are init, quote and "
         "explain)\n"},
        {"help", {"--help"}, 0, "Usage: veltro", ""},
        {"quote_help_lists_options_columns_and_statuses", {"quote", "--help"}, 0, "--jobs N", ""},
        {"quote_help_request_columns", {"quote", "--help"}, 0, "  AMORTIZACION              days of one", ""},
        {"quote_help_result_columns", {"quote", "--help"}, 0, "  WARNING        notes on a result", ""},
        {"quote_help_statuses", {"quote", "--help"}, 0, "  141  the reader of the results went away", ""},
        {"init_help", {"init", "--help"}, 0, "  2    the database cannot be opened or made", ""},
        {"explain_help", {"explain", "--help"}, 0, "--format FORMAT", ""},
        {"version", {"--version"}, 0, "veltro " VELTRO_VERSION_TEXT "\n", ""},
        {"quote_without_db", {"quote", "requests.csv"}, 2, "", "--db is required"},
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
        {"bad_delimiter", {"quote", "--db", "@DB", "-d", "|", "requests.csv"}, 2, "",
         "veltro quote: --delimiter \"|\" is not one of ',', ';' or tab (see 'veltro quote --help')\n"},
        {"bad_format", {"quote", "--db", "@DB", "--format", "xml", "requests.csv"}, 2, "",
         "veltro quote: --format \"xml\" is not one of csv or jsonl (see 'veltro quote --help')\n"},
        {"explain_bad_format", {"explain", "--db", "@DB", "--format", "jsonl", "requests.csv"}, 2, "",
         "veltro explain: --format \"jsonl\" is not one of text or json (see 'veltro explain --help')\n"},
        {"missing_database", {"quote", "--db", "absent.db", "requests.csv"}, 2, "",
         "veltro quote: cannot open database \"absent.db\": unable to open database file\n"},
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
         "veltro init: cannot open database \"no/such/folder/p.db\": unable to open database file\n"},
        {"init_without_db", {"init"}, 2, "", "DB is required"},
    };
    return cases;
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
