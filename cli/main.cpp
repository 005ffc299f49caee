// veltro: the payroll host of the installment module, on the command line.
//
// Options are parsed by CLI11. Before it runs, the arguments are looked over
// for what CLI11 would only report late or in its own words: an option that
// does not exist is named first, with the nearest one that does, and option
// values that are not what they must be say what they must be.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace {

using namespace veltro::cli;

const char *const commands_list = "init, quote and explain";

const char *const request_columns_help =
    "Request columns (CSV with a header line, in any order and any case; other columns are carried through):\n"
    "  EMPLEADO                  employee, text of at most 20 characters\n"
    "  N_PRESTAMO                loan number, text of at most 51 characters\n"
    "  CONCEPTO                  the loan's concept in CMP, text of at most 4 characters\n"
    "  F_INICIO                  start of the loan, YYYY-MM-DD\n"
    "  VALOR                     loan amount, a number (1500000, -12.5)\n"
    "  MONTO_BASE, MONTO_DEDUC   the interest floor's balance is MONTO_BASE - MONTO_DEDUC, numbers\n"
    "  PLAZO                     term in days, a whole number\n"
    "  AMORTIZACION              days of one amortization period, a whole number\n"
    "  I                         yearly interest rate in percent, a number\n"
    "  PER_I                     days of one interest period, a whole number\n"
    "  PER_GR_K                  capital grace in days, a whole number\n"
    "  CALENDAR                  J: actual days; anything else: a 360-day year\n"
    "  TASA_PERIODO              optional: the value held before the call, a number or empty\n";

const char *const quote_footer_results =
    "\nResult columns, after the request's:\n"
    "  CUOTA          the installment, a whole number (empty when the row failed)\n"
    "  TASA_PERIODO   for interest type E the periodic rate; otherwise the value given, or empty\n"
    "  ERROR          empty on success; otherwise why the row has no result\n"
    "  WARNING        notes on a result that is probably not what was meant (--no-warnings drops it)\n"
    "\nExit status:\n"
    "  0    every row succeeded\n"
    "  1    some row failed; every row was still written\n"
    "  2    a usage, database or file error: no result rows, or only the whole rows written before it\n"
    "  130  interrupted (SIGINT), 143 (SIGTERM), 129 (SIGHUP): the whole rows computed were written\n"
    "  141  the reader of the results went away (a closed pipe)\n";

const char *const init_footer =
    "\nExit status:\n"
    "  0    the database has the tables and index (made, or already there)\n"
    "  2    the database cannot be opened or made, or a table lacks a column; nothing was changed\n";

const char *const explain_footer =
    "\nExit status:\n"
    "  0    every request was explained\n"
    "  1    some request could not be computed (its explanation says why)\n"
    "  2    a usage, database or file error: no explanations, or only the whole ones written before it\n"
    "  130  interrupted (SIGINT), 143 (SIGTERM), 129 (SIGHUP): the whole explanations done were written\n"
    "  141  the reader of the explanations went away (a closed pipe)\n";

// Edit distance, for suggesting the option that was meant.
std::size_t distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string nearest(std::string_view given, const std::vector<std::string> &known)
{
    std::string best;
    std::size_t best_d = 3;
    for (const std::string &k : known) {
        const std::size_t d = k.rfind(given, 0) == 0 ? 1 : distance(given, k);
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    return best;
}

struct Known {
    std::vector<std::string> names;   // "--db", "-o", ...
    std::vector<std::string> valued;  // those that take a value
};

Known known_options(const CLI::App &app)
{
    Known k;
    for (const CLI::Option *opt : app.get_options()) {
        const bool takes = opt->get_items_expected_max() > 0 && opt->get_type_size() != 0;
        for (const std::string &l : opt->get_lnames()) {
            k.names.push_back("--" + l);
            if (takes) k.valued.push_back("--" + l);
        }
        for (const std::string &s : opt->get_snames()) {
            k.names.push_back("-" + s);
            if (takes) k.valued.push_back("-" + s);
        }
    }
    return k;
}

bool contains(const std::vector<std::string> &v, std::string_view s)
{
    for (const std::string &x : v)
        if (x == s) return true;
    return false;
}

// The first argument that names no option of the command, with a
// suggestion; "" when there is none.
std::string unknown_option(const CLI::App &command, int argc, char **argv, int first)
{
    const Known k = known_options(command);
    for (int i = first; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") break;
        if (a.size() < 2 || a[0] != '-') continue;
        const std::string_view name = a.substr(0, a.find('='));
        const std::string_view flag = a[1] == '-' ? name : a.substr(0, 2);
        if (contains(k.names, flag)) {
            if (contains(k.valued, flag) && name == a && (a[1] == '-' || a.size() == 2)) ++i;  // its value
            continue;
        }
        std::string why = std::string(flag) + " is not an option";
        // Every letter is near every other: only long names are suggested.
        const std::string near = flag.size() > 2 ? nearest(flag, k.names) : std::string();
        if (!near.empty()) why += "; did you mean " + near + "?";
        return why;
    }
    return {};
}

std::string parse_jobs(const std::string &text, unsigned &jobs)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return "--jobs \"" + text + "\" is not a whole number";
    if (text.size() > 4 || std::stoul(text) < 1 || std::stoul(text) > 1024)
        return "--jobs " + text + " is out of range: give 1 to 1024";
    jobs = static_cast<unsigned>(std::stoul(text));
    return {};
}

std::string parse_delimiter(const std::string &text, char &delimiter)
{
    if (text == "," || text == ";") delimiter = text[0];
    else if (text == "\t" || text == "\\t" || text == "tab") delimiter = '\t';
    else return "--delimiter \"" + text + "\" is not one of ',', ';' or tab";
    return {};
}

std::string parse_format(const std::string &text, const std::vector<std::pair<const char *, Format>> &allowed,
                         Format &format)
{
    std::string names;
    for (const auto &[name, f] : allowed) {
        if (text == name) {
            format = f;
            return {};
        }
        names += (names.empty() ? "" : " or ") + std::string(name);
    }
    return "--format \"" + text + "\" is not one of " + names;
}

// A usage error of a command, or of veltro itself when `command` is null.
int usage_error(const char *command, const std::string &why)
{
    if (!command) {
        std::fprintf(stderr, "veltro: %s (see 'veltro --help')\n", why.c_str());
        return exit_usage;
    }
    std::fprintf(stderr, "veltro %s: %s (see 'veltro %s --help')\n", command, why.c_str(), command);
    return exit_usage;
}

// The option parser's words for a mistake, where they read like its own
// counting rather than the command's.
std::string parse_error_text(std::string what)
{
    const std::string twice = ": At Most 1 required but received ", missing = ": 1 required ";
    if (const size_t at = what.find(twice); at != std::string::npos)
        return what.substr(0, at) + " is given " + what.substr(at + twice.size()) + " times; give it once";
    if (const size_t at = what.find(missing); at != std::string::npos && what.ends_with(" missing"))
        return what.substr(0, at) + " needs a value";
    // A sentence of the parser's own starts in lower case, as the command's
    // messages do.
    if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z' && what.compare(0, 2, "DB") != 0)
        what[0] = static_cast<char>(what[0] - 'A' + 'a');
    return what;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Quotes loan installments in batch with the veltro installment module.", "veltro"};
    app.set_version_flag("--version", std::string("veltro ") + VELTRO_VERSION_TEXT);
    app.require_subcommand(1);
    app.footer("Run 'veltro COMMAND --help' for a command's options, columns and exit statuses.");
    app.get_formatter()->column_width(30);

    std::string init_db;
    CLI::App *init = app.add_subcommand("init", "Create (or complete) a payroll database: the tables CMP and LIB "
                                                "and their index. Running it again changes nothing.");
    init->add_option("DB", init_db, "the database: a SQLite file path or a postgresql:// URI")->type_name("")->required();
    init->footer(init_footer);

    QuoteOptions q;
    const unsigned cores = std::thread::hardware_concurrency();
    q.jobs = cores ? cores : 1;
    std::string jobs_text, delimiter_text = ",", format_text = "csv";
    CLI::App *quote = app.add_subcommand(
        "quote", "Read loan requests as CSV and write each request with its CUOTA, TASA_PERIODO, ERROR and WARNING.");
    quote->add_option("--db", q.db, "the payroll database, a SQLite file path or a postgresql:// URI (see 'veltro init')")
        ->type_name("DB")
        ->required();
    quote->add_option("--trace", q.trace,
                      "the trace file that concepts asking for a trace (MSP:Debug) append to; "
                      "without it their trace lines are discarded")
        ->type_name("FILE");
    quote->add_option("--jobs", jobs_text,
                      "worker threads, each with its own database connection (default: the machine's cores, " +
                          std::to_string(q.jobs) + ")")
        ->type_name("N");
    quote->add_option("-o,--output", q.output,
                      "write the results to FILE, replacing it only when the run completes ('-' or nothing: standard output)")
        ->type_name("FILE");
    quote->add_option("--format", format_text, "csv (default) or jsonl: one JSON object per request row")
        ->type_name("FORMAT");
    quote->add_option("-d,--delimiter", delimiter_text, "the delimiter of the requests and results: ',' (default), "
                                                        "';' or tab")
        ->type_name("CHAR");
    bool no_warnings = false;
    quote->add_flag("--no-warnings", no_warnings, "leave out the WARNING column");
    quote->add_flag("-q,--quiet", q.quiet, "no notices and no progress display");
    quote->add_option("REQUESTS", q.requests, "the requests CSV file; '-' or nothing reads standard input")
        ->type_name("");
    quote->footer(std::string("\n") + request_columns_help + quote_footer_results);

    ExplainOptions e;
    std::string explain_format = "text", explain_delimiter = ",";
    CLI::App *explain = app.add_subcommand(
        "explain", "Show, for each of a few loan requests, how its installment came about, step by step.");
    explain->add_option("--db", e.db, "the payroll database, a SQLite file path or a postgresql:// URI")
        ->type_name("DB")
        ->required();
    explain->add_option("--format", explain_format, "text (default): a report for a terminal; json: one object "
                                                    "per request")
        ->type_name("FORMAT");
    explain->add_option("-d,--delimiter", explain_delimiter, "the delimiter of the requests: ',' (default), ';' or tab")
        ->type_name("CHAR");
    explain->add_option("REQUESTS", e.requests, "the requests CSV file, as for quote; '-' or nothing reads standard "
                                                "input")
        ->type_name("");
    explain->footer(std::string("\n") + request_columns_help + explain_footer);

    // CLI11 would only say that a command is required.
    auto is_command = [&](const char *name) {
        for (const CLI::App *c : app.get_subcommands([](const CLI::App *) { return true; }))
            if (c->get_name() == name) return true;
        return false;
    };
    if (argc > 1 && argv[1][0] != '-' && !is_command(argv[1])) {
        // A database target given in place of the command may hold a
        // password: what looks like one is not repeated.
        const bool may_be_target = std::strpbrk(argv[1], ":@=") != nullptr;
        std::string why = may_be_target ? std::string("the first word is not a command; a database is given with --db")
                                        : std::string("there is no command \"") + argv[1] + "\"";
        why += std::string(" (the commands are ") + commands_list + ")";
        std::fprintf(stderr, "veltro: %s\n", why.c_str());
        return exit_usage;
    }
    if (argc > 1 && argv[1][0] != '-') {
        CLI::App *command = app.get_subcommand(argv[1]);
        if (std::string why = unknown_option(*command, argc, argv, 2); !why.empty())
            return usage_error(argv[1], why);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &err) {
        // Help and version are no errors; every mistake of usage is status 2,
        // said in the command's own form.
        if (err.get_exit_code() == 0) return app.exit(err) == 0 ? exit_ok : exit_usage;
        const bool command = argc > 1 && argv[1][0] != '-' && is_command(argv[1]);
        return usage_error(command ? argv[1] : nullptr, parse_error_text(err.what()));
    }
    try {
        if (*init) return run_init(init_db);
        if (*quote) {
            // An empty name would quietly mean no trace at all.
            if (quote->get_option("--trace")->count() > 0 && q.trace.empty())
                return usage_error("quote", "--trace \"\" names no file");
            if (!jobs_text.empty())
                if (std::string why = parse_jobs(jobs_text, q.jobs); !why.empty()) return usage_error("quote", why);
            if (std::string why = parse_delimiter(delimiter_text, q.delimiter); !why.empty())
                return usage_error("quote", why);
            if (std::string why = parse_format(format_text, {{"csv", Format::csv}, {"jsonl", Format::jsonl}}, q.format);
                !why.empty())
                return usage_error("quote", why);
            q.warnings = !no_warnings;
            return run_quote(q);
        }
        if (std::string why = parse_delimiter(explain_delimiter, e.delimiter); !why.empty())
            return usage_error("explain", why);
        if (std::string why = parse_format(explain_format, {{"text", Format::text}, {"json", Format::json}}, e.format);
            !why.empty())
            return usage_error("explain", why);
        return run_explain(e);
    } catch (const std::exception &ex) {
        std::fprintf(stderr, "veltro: %s\n", ex.what());
        return exit_usage;
    }
}
