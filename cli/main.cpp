// veltro: the payroll host of the installment module, on the command line.
//
// Options are parsed by CLI11. Before it runs, the arguments are looked over
// for what CLI11 would only report late or in its own words: an option that
// does not exist is named first, with the nearest one that does, and option
// values that are not what they must be say what they must be. Help is
// wrapped to 80 columns, never inside a word.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "nearest_name.h"
#include "shown_name.h"

namespace {

using namespace veltro::cli;

const char *const commands_list = "init, quote, explain, serve and help";

const char *const password_on_command_line =
    "warning: the database target holds a password, which every user of this machine can read in the "
    "command's arguments while it runs; give it in PGPASSWORD or a password file (PGPASSFILE), or name a "
    "service (service=NAME) whose entry holds it";

const char *const password_help =
    "\nPasswords: a password in a postgresql:// target is visible to every user of the machine while the "
    "command runs. PGPASSWORD, a password file (~/.pgpass, or PGPASSFILE) and a service entry (service=NAME, in "
    "~/.pg_service.conf or PGSERVICEFILE) keep it off the command line.\n";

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

const char *const serve_footer =
    "Paths:\n"
    "  GET /healthz          200 while the service runs; the database is not looked at\n"
    "  GET /readyz           200 when the database can be read now, else 503\n"
    "  POST /v1/quote        text/csv: a requests file, answered as quote writes it; application/json: a\n"
    "                        request object or an array of them, answered as quote's jsonl lines\n"
    "  POST /v1/explain      application/json: one request object, answered as explain --format json\n"
    "  GET /v1/openapi.json  the OpenAPI document of the service\n"
    "  GET /metrics          counts in Prometheus text\n"
    "  GET /                 a page to quote a loan by hand\n"
    "A row that fails holds its ERROR in a 200 answer. A body that cannot be read is 400, a missing or wrong "
    "token 401, an unknown path 404, a wrong method 405 (with Allow), a body over --max-body 413, a content "
    "type not taken 415, a service that holds all the requests it may 503 (with Retry-After). One line per "
    "request goes to standard error: time, method, path, status, rows, milliseconds.\n"
    "\nExit status:\n"
    "  0    stopped by SIGTERM, SIGINT or SIGHUP, once the requests taken were answered\n"
    "  2    a usage or database error, an address it cannot listen on, or a non-loopback --listen without "
    "--token-file\n";

// Help text as wide as a terminal: a line longer than this is broken at
// its last blank that fits, and goes on under the start of its description
// (a listed name's text, or the line's own indent).
constexpr std::size_t help_width = 80;

std::string wrapped(const std::string &help)
{
    std::string out;
    std::size_t from = 0;
    while (from < help.size()) {
        std::size_t to = help.find('\n', from);
        if (to == std::string::npos) to = help.size();
        std::string line = help.substr(from, to - from);
        from = to + 1;
        // Where a continuation starts: after the first gap of two blanks
        // past the indent, or at the indent.
        const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
        const std::size_t gap = line.find("  ", indent);
        const std::size_t text = gap == std::string::npos ? indent : line.find_first_not_of(' ', gap);
        const std::size_t hang = text == std::string::npos || text >= help_width / 2 ? indent : text;
        while (line.size() > help_width) {
            const std::size_t cut = line.rfind(' ', help_width);
            if (cut == std::string::npos || cut <= hang) break;
            std::size_t end = cut;
            while (end > 0 && line[end - 1] == ' ') --end;
            out += line.substr(0, end) + '\n';
            line = std::string(hang, ' ') + line.substr(cut + 1);
        }
        out += line;
        if (to < help.size()) out += '\n';
    }
    return out;
}

struct WrappingFormatter : CLI::Formatter {
    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override
    {
        return wrapped(CLI::Formatter::make_help(app, std::move(name), mode));
    }
};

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
        const std::string near = flag.size() > 2 ? nearest_name(flag, k.names) : std::string();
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

// A whole number from `least` to `most`.
std::string parse_count(const char *option, const std::string &text, unsigned least, unsigned most, unsigned &n)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::string(option) + " \"" + text + "\" is not a whole number";
    if (text.size() > 9 || std::stoul(text) < least || std::stoul(text) > most)
        return std::string(option) + " " + text + " is out of range: give " + std::to_string(least) + " to " +
               std::to_string(most);
    n = static_cast<unsigned>(std::stoul(text));
    return {};
}

// A size in bytes: a whole number with K, M or G (or k, m, g) for KiB, MiB, GiB.
std::string parse_size(const char *option, const std::string &text, std::size_t &bytes)
{
    const std::string digits = text.substr(0, text.find_first_not_of("0123456789"));
    const std::string unit = text.substr(digits.size());
    const char u = unit.size() == 1 ? static_cast<char>(unit[0] & ~0x20) : '\0';
    const int shift = unit.empty() ? 0 : u == 'K' ? 10 : u == 'M' ? 20 : u == 'G' ? 30 : -1;
    if (digits.empty() || shift < 0)
        return std::string(option) + " \"" + text + "\" is not a size: give a whole number of bytes, or of KiB, MiB "
               "or GiB with K, M or G (16M)";
    const unsigned long long n = digits.size() > 10 ? ~0ull : std::stoull(digits);
    if (n == 0 || n > (1ull << (30 - shift)))
        return std::string(option) + " " + text + " is out of range: give 1 byte to 1G";
    bytes = static_cast<std::size_t>(n << shift);
    return {};
}

// A delimiter is one byte that is neither a quote, which encloses the
// values that hold it, nor a line end; "tab" (or "\\t") names a tab.
std::string parse_delimiter(const char *option, const std::string &text, char &delimiter)
{
    const std::string named = std::string(option) + " ";
    if (text == "\t" || text == "\\t" || text == "tab") {
        delimiter = '\t';
        return {};
    }
    if (text.empty()) return named + "\"\" gives no character: give one, such as ';' or '|', or tab";
    if (text.size() > 1)
        return named + "\"" + text + "\" is not one character of one byte: give one, such as ';' or '|', or tab";
    if (text == "\"") return named + "'\"' cannot be a quote, which encloses the values that hold the delimiter";
    if (text == "\n" || text == "\r") return named + "cannot be a line end, which ends a row";
    delimiter = text[0];
    return {};
}

std::string parse_format(const std::string &text, const std::vector<std::pair<const char *, Format>> &allowed,
                         Format &format)
{
    std::string names;
    std::vector<std::string> known;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (text == allowed[i].first) {
            format = allowed[i].second;
            return {};
        }
        known.emplace_back(allowed[i].first);
        names += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + known.back();
    }
    std::string lower = text;
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string why = "--format \"" + text + "\" is not one of " + names;
    if (const std::string near = nearest_name(lower, known); !near.empty()) why += "; did you mean " + near + "?";
    return why;
}

// A database given where the requests stand, without --db: what to say
// beside "--db is required", or "" when the first operand is no database.
// A target is not repeated, since it may hold a password.
std::string database_as_operand(const CLI::App &command, int argc, char **argv)
{
    const Known k = known_options(command);
    std::string first;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") {
            if (first.empty() && i + 1 < argc) first = argv[i + 1];
            break;
        }
        if (a == "--db" || a.starts_with("--db=")) return {};
        if (a.size() > 1 && a[0] == '-') {
            const std::string_view flag = a[1] == '-' ? a.substr(0, a.find('=')) : a.substr(0, 2);
            if (contains(k.valued, flag) && flag == a) ++i;
            continue;
        }
        if (first.empty()) first = a;
    }
    if (first.starts_with("postgresql://") || first.starts_with("postgres://"))
        return "; the first operand is a database target: give it as --db TARGET";
    std::FILE *f = first.empty() || first == "-" ? nullptr : std::fopen(first.c_str(), "rb");
    if (!f) return {};
    char head[16] = {};
    const bool sqlite = std::fread(head, 1, sizeof head, f) == sizeof head &&
                        std::memcmp(head, "SQLite format 3", sizeof head) == 0;
    std::fclose(f);
    return sqlite ? "; did you mean --db " + first + "?" : std::string();
}

// The arguments, for messages to show without the passwords they may hold.
int arg_count = 0;
char **args = nullptr;

// `message` with every argument that reads as a database target shown
// without its password, wherever the message repeats it: the option
// parser's words quote the arguments it did not expect as they were typed.
std::string without_passwords(std::string message)
{
    for (int i = 1; i < arg_count; ++i) {
        const std::string_view arg = args[i];
        // The argument, the value of "--trace=postgresql://...", and a
        // target taken for an option ("--postgresql://...").
        const std::size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string_view::npos;
        const std::size_t dashes = std::min(arg.find_first_not_of('-'), arg.size());
        for (const std::string_view piece :
             {arg, eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1), arg.substr(dashes)}) {
            const std::string typed(piece), shown = shown_name(typed);
            if (typed.empty() || shown == typed) continue;
            for (std::size_t at = message.find(typed); at != std::string::npos;
                 at = message.find(typed, at + shown.size()))
                message.replace(at, typed.size(), shown);
        }
    }
    return message;
}

// A usage error of a command, or of veltro itself when `command` is null.
int usage_error(const char *command, const std::string &said)
{
    const std::string why = without_passwords(said);
    if (!command) {
        std::fprintf(stderr, "veltro: %s (see 'veltro --help')\n", why.c_str());
        return exit_usage;
    }
    std::fprintf(stderr, "veltro %s: %s (see 'veltro %s --help')\n", command, why.c_str(), command);
    return exit_usage;
}

// A password typed in the target is in the process's arguments for as long
// as it runs, where every user of the machine can read it.
void warn_of_password_in(const char *command, const std::string &db)
{
    // The keyword form is shown with its blanks made single: only what is
    // left out beyond them is a password.
    auto without_blanks = [](std::string text) {
        std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
        return text;
    };
    if (without_blanks(shown_name(db)) == without_blanks(db)) return;
    std::fprintf(stderr, "veltro %s: %s\n", command, password_on_command_line);
}

// The option parser's words for a mistake, where they read like its own
// counting rather than the command's.
std::string parse_error_text(std::string what)
{
    const std::string twice = ": At Most 1 required but received ", missing = ": 1 required ";
    if (what.starts_with("A subcommand is required")) return "a command is required (the commands are " +
                                                               std::string(commands_list) + ")";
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

// ---- The commands ----
//
// Each command has a row in the table below: its name, how its options are
// declared, and how it is run once they are parsed (its run checks what
// the parser cannot, the option texts, before it starts). A new command is
// a struct of its options in Cli, a declare and a run, and a row.

const char *const help_help = "print this help and exit";
const char *const version_help = "print the version of veltro and exit";

const char *const max_record_help =
    "the most a line of the requests may hold, the header's included: bytes, or K, M, G (default 16M); a "
    "longer one stops the command";

// The command line: the parser, and each command's options as it fills them.
struct Cli {
    CLI::App app{"Quotes loan installments in batch with the veltro installment module.", "veltro"};
    std::string version = std::string("veltro ") + VELTRO_VERSION_TEXT;

    struct Init {
        CLI::App *command = nullptr;
        std::string db;
    } init;

    struct Quote {
        CLI::App *command = nullptr;
        QuoteOptions options;
        // As typed, for the run to check.
        std::string jobs, delimiter = ",", output_delimiter, format = "csv", max_record;
        bool no_warnings = false;
    } quote;

    struct Explain {
        CLI::App *command = nullptr;
        ExplainOptions options;
        std::string format = "text", delimiter = ",", max_record;
    } explain;

    struct Serve {
        CLI::App *command = nullptr;
        ServeOptions options;
        std::string jobs, max_body, timeout, queue;
    } serve;

    struct Help {
        CLI::App *command = nullptr;
        std::string topic;
    } help;
};

// How a command takes its database, for the hints given before parsing.
enum class DbGiven { none, alone, as_option };

struct Command {
    const char *name;
    DbGiven db;
    CLI::App *(*declare)(Cli &);
    int (*run)(Cli &);
};

CLI::App *add_command(Cli &cli, const char *name, const std::string &what)
{
    CLI::App *c = cli.app.add_subcommand(name, what)->group("Commands");
    c->set_help_flag("-h,--help", help_help);
    c->set_version_flag("-V,--version", cli.version, version_help);
    return c;
}

CLI::App *declare_init(Cli &cli)
{
    CLI::App *init = add_command(cli, "init", "Create (or complete) a payroll database: the tables CMP and LIB and "
                                              "their index. Running it again changes nothing.");
    init->add_option("DB", cli.init.db, "the database: a SQLite file path or a postgresql:// URI")
        ->type_name("")
        ->required();
    init->footer(std::string(init_footer) + password_help);
    return cli.init.command = init;
}

int run_init_command(Cli &cli)
{
    warn_of_password_in("init", cli.init.db);
    return run_init(cli.init.db);
}

CLI::App *declare_quote(Cli &cli)
{
    Cli::Quote &a = cli.quote;
    QuoteOptions &q = a.options;
    const unsigned cores = std::thread::hardware_concurrency();
    q.jobs = cores ? cores : 1;
    CLI::App *quote = add_command(
        cli, "quote", "Read loan requests as CSV and write each request with its CUOTA, TASA_PERIODO, ERROR and WARNING.");
    quote->add_option("--db", q.db, "the payroll database, a SQLite file path or a postgresql:// URI (see 'veltro init')")
        ->type_name("DB")
        ->required();
    quote->add_option("--trace", q.trace,
                      "the trace file that concepts asking for a trace (MSP:Debug) append to; "
                      "without it their trace lines are discarded")
        ->type_name("FILE");
    quote->add_option("-j,--jobs", a.jobs,
                      "worker threads, each with its own database connection (default: the machine's cores, " +
                          std::to_string(q.jobs) + ")")
        ->type_name("N");
    quote->add_option("-o,--output", q.output,
                      "write the results to FILE, replacing it only when the run completes ('-' or nothing: standard output)")
        ->type_name("FILE");
    quote->add_option("--format", a.format,
                      "csv (default); jsonl: one JSON object per request row; table: aligned columns for a person "
                      "to read, drawn once every row is in")
        ->type_name("FORMAT");
    quote->add_option("-d,--delimiter", a.delimiter, "the delimiter of the requests and results: ',' (default), "
                                                     "any other character but a quote or a line end, or tab")
        ->type_name("CHAR");
    quote->add_option("--output-delimiter", a.output_delimiter,
                      "the delimiter of the results, when it differs from the requests' (CSV only)")
        ->type_name("CHAR");
    quote->add_option("--max-record", a.max_record, max_record_help)->type_name("SIZE");
    quote->add_flag("--no-warnings", a.no_warnings, "leave out the WARNING column");
    quote->add_flag("-q,--quiet", q.quiet, "no notices and no progress display");
    quote->add_option("REQUESTS", q.requests, "the requests CSV file; '-' or nothing reads standard input")
        ->type_name("");
    quote->footer(std::string("\n") + request_columns_help + quote_footer_results + password_help);
    return a.command = quote;
}

// The trace file's name: "" when it names a file, else why not.
std::string check_trace_name(const Cli::Quote &a)
{
    // An empty name would quietly mean no trace at all.
    if (a.command->get_option("--trace")->count() > 0 && a.options.trace.empty()) return "--trace \"\" names no file";
    // Where "-o -" is standard output, "--trace -" would make a file named
    // "-", which nobody means.
    if (a.options.trace == "-")
        return "--trace - names no stream: the trace goes to a file (standard output holds the results); give a "
               "file name, or /dev/stderr";
    return {};
}

// The results' form and delimiter: "" when they go together, else why not.
std::string parse_results_form(Cli::Quote &a)
{
    QuoteOptions &q = a.options;
    if (std::string why = parse_format(a.format, {{"csv", Format::csv}, {"jsonl", Format::jsonl}, {"table", Format::table}},
                                       q.format);
        !why.empty())
        return why;
    q.output_delimiter = q.format == Format::table ? ',' : q.delimiter;
    if (a.command->get_option("--output-delimiter")->count() == 0) return {};
    if (q.format != Format::csv) return "--output-delimiter is for CSV results, not --format " + a.format;
    return parse_delimiter("--output-delimiter", a.output_delimiter, q.output_delimiter);
}

int run_quote_command(Cli &cli)
{
    Cli::Quote &a = cli.quote;
    QuoteOptions &q = a.options;
    if (std::string why = check_trace_name(a); !why.empty()) return usage_error("quote", why);
    warn_of_password_in("quote", q.db);
    if (!a.jobs.empty())
        if (std::string why = parse_jobs(a.jobs, q.jobs); !why.empty()) return usage_error("quote", why);
    if (std::string why = parse_delimiter("--delimiter", a.delimiter, q.delimiter); !why.empty())
        return usage_error("quote", why);
    if (std::string why = parse_results_form(a); !why.empty()) return usage_error("quote", why);
    if (!a.max_record.empty())
        if (std::string why = parse_size("--max-record", a.max_record, q.max_record); !why.empty())
            return usage_error("quote", why);
    q.warnings = !a.no_warnings;
    return run_quote(q);
}

CLI::App *declare_explain(Cli &cli)
{
    Cli::Explain &a = cli.explain;
    ExplainOptions &e = a.options;
    CLI::App *explain = add_command(
        cli, "explain", "Show, for each of a few loan requests, how its installment came about, step by step.");
    explain->add_option("--db", e.db, "the payroll database, a SQLite file path or a postgresql:// URI")
        ->type_name("DB")
        ->required();
    explain->add_option("--format", a.format, "text (default): a report for a terminal; json: one object "
                                              "per request")
        ->type_name("FORMAT");
    explain->add_option("-d,--delimiter", a.delimiter, "the delimiter of the requests, as for quote")
        ->type_name("CHAR");
    explain->add_option("--max-record", a.max_record, max_record_help)->type_name("SIZE");
    explain->add_option("REQUESTS", e.requests, "the requests CSV file, as for quote; '-' or nothing reads standard "
                                                "input")
        ->type_name("");
    explain->footer(std::string("\n") + request_columns_help + explain_footer + password_help);
    return a.command = explain;
}

int run_explain_command(Cli &cli)
{
    Cli::Explain &a = cli.explain;
    ExplainOptions &e = a.options;
    if (std::string why = parse_delimiter("--delimiter", a.delimiter, e.delimiter); !why.empty())
        return usage_error("explain", why);
    if (std::string why = parse_format(a.format, {{"text", Format::text}, {"json", Format::json}}, e.format);
        !why.empty())
        return usage_error("explain", why);
    if (!a.max_record.empty())
        if (std::string why = parse_size("--max-record", a.max_record, e.max_record); !why.empty())
            return usage_error("explain", why);
    warn_of_password_in("explain", e.db);
    return run_explain(e);
}

// Its default jobs are quote's, declared before it.
CLI::App *declare_serve(Cli &cli)
{
    Cli::Serve &a = cli.serve;
    ServeOptions &sv = a.options;
    sv.jobs = cli.quote.options.jobs;
    CLI::App *serve = add_command(cli, "serve", "Answer quotes over HTTP: POST /v1/quote and /v1/explain, with the "
                                                "rules of quote and explain, and a page for people at /.");
    serve->add_option("--db", sv.db, "the payroll database, a SQLite file path or a postgresql:// URI")
        ->type_name("DB")
        ->required();
    serve->add_option("--listen", sv.listen, "the address to listen on, HOST:PORT (default 127.0.0.1:8080; port 0: "
                                             "one the system picks, said on standard error)")
        ->type_name("HOST:PORT");
    serve->add_option("-j,--jobs", a.jobs, "worker threads, each with its own database connection (default: the "
                                           "machine's cores, " + std::to_string(sv.jobs) + ")")
        ->type_name("N");
    serve->add_option("--token-file", sv.token_file,
                      "ask every request but GET /healthz for Authorization: Bearer TOKEN, the first line of FILE "
                      "(which only its owner may read); needed to listen on an address other machines reach")
        ->type_name("FILE");
    serve->add_option("--max-body", a.max_body, "the most a request's body may hold: bytes, or K, M, G (default "
                                                "16M); a larger one is refused (413)")
        ->type_name("SIZE");
    serve->add_option("--queue", a.queue, "requests with a body taken at once, read, waiting for a job or "
                                          "quoted (default 256); one more is answered 503 with Retry-After")
        ->type_name("N");
    serve->add_option("--timeout", a.timeout, "seconds a connection may stay silent, a request's headers or body "
                                              "trickling in included, before it is cut (default 30)")
        ->type_name("SECONDS");
    serve->footer(std::string("\n") + serve_footer + password_help);
    return a.command = serve;
}

int run_serve_command(Cli &cli)
{
    Cli::Serve &a = cli.serve;
    ServeOptions &sv = a.options;
    warn_of_password_in("serve", sv.db);
    if (!a.jobs.empty())
        if (std::string why = parse_jobs(a.jobs, sv.jobs); !why.empty()) return usage_error("serve", why);
    if (!a.max_body.empty())
        if (std::string why = parse_size("--max-body", a.max_body, sv.max_body); !why.empty())
            return usage_error("serve", why);
    if (!a.queue.empty())
        if (std::string why = parse_count("--queue", a.queue, 1, 100000, sv.queue); !why.empty())
            return usage_error("serve", why);
    if (!a.timeout.empty())
        if (std::string why = parse_count("--timeout", a.timeout, 1, 86400, sv.timeout); !why.empty())
            return usage_error("serve", why);
    return run_serve(sv);
}

CLI::App *declare_help(Cli &cli)
{
    CLI::App *help = add_command(cli, "help", "Show the options of veltro, or a command's options, columns and exit "
                                              "statuses, as --help does.");
    help->add_option("COMMAND", cli.help.topic, "the command to show; nothing: veltro itself")->type_name("");
    return cli.help.command = help;
}

int run_help_command(Cli &cli)
{
    const std::string &topic = cli.help.topic;
    const CLI::App *shown = topic.empty() ? &cli.app : nullptr;
    for (const CLI::App *c : cli.app.get_subcommands([](const CLI::App *) { return true; }))
        if (!topic.empty() && c->get_name() == topic) shown = c;
    if (!shown)
        return usage_error("help", "there is no command \"" + topic + "\" (the commands are " + commands_list + ")");
    const std::string name = shown == &cli.app ? std::string("veltro") : "veltro " + shown->get_name();
    std::fputs(shown->get_formatter()->make_help(shown, name, CLI::AppFormatMode::Normal).c_str(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? exit_ok : exit_usage;
}

// In the order the help lists them.
const Command commands[] = {
    {"init", DbGiven::alone, declare_init, run_init_command},
    {"quote", DbGiven::as_option, declare_quote, run_quote_command},
    {"explain", DbGiven::as_option, declare_explain, run_explain_command},
    {"serve", DbGiven::as_option, declare_serve, run_serve_command},
    {"help", DbGiven::none, declare_help, run_help_command},
};

const Command *command_named(const char *name)
{
    for (const Command &c : commands)
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

// The parser and its commands, with veltro's own flags and help.
void declare(Cli &cli)
{
    // Set before the commands are added: each takes its parent's.
    cli.app.formatter(std::make_shared<WrappingFormatter>());
    cli.app.get_formatter()->column_width(30);
    cli.app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    cli.app.set_help_flag("-h,--help", help_help);
    cli.app.set_version_flag("-V,--version", cli.version, version_help);
    cli.app.require_subcommand(1);
    cli.app.footer("Run 'veltro help COMMAND' or 'veltro COMMAND --help' for a command's options, columns and exit "
                   "statuses.");
    for (const Command &c : commands) c.declare(cli);
}

// What CLI11 would say late or in its own words, said first: a word that is
// no command, an option that is none, a database given as an operand. -1
// when the arguments pass; otherwise the exit status.
int refuse_before_parsing(const Cli &cli, int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '-') return -1;
    const Command *command = command_named(argv[1]);
    if (!command) {
        // A database target given in place of the command may hold a
        // password: what looks like one is not repeated.
        const bool may_be_target = std::strpbrk(argv[1], ":@=") != nullptr;
        std::string why = may_be_target ? std::string("the first word is not a command; a database is given with --db")
                                        : std::string("there is no command \"") + argv[1] + "\"";
        why += std::string(" (the commands are ") + commands_list + ")";
        std::fprintf(stderr, "veltro: %s\n", why.c_str());
        return exit_usage;
    }
    const CLI::App &parsed = *cli.app.get_subcommand(argv[1]);
    if (std::string why = unknown_option(parsed, argc, argv, 2); !why.empty()) {
        // The other commands take the database with --db; init takes it alone.
        if (command->db == DbGiven::alone && why.starts_with("--db is not an option"))
            why += "; init takes the database alone: veltro init DB";
        return usage_error(argv[1], why);
    }
    if (command->db == DbGiven::as_option)
        if (std::string hint = database_as_operand(parsed, argc, argv); !hint.empty())
            return usage_error(argv[1], "--db is required" + hint);
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    arg_count = argc;
    args = argv;
    Cli cli;
    declare(cli);
    if (int status = refuse_before_parsing(cli, argc, argv); status >= 0) return status;
    try {
        cli.app.parse(argc, argv);
    } catch (const CLI::ParseError &err) {
        // Help and version are no errors; every mistake of usage is status 2,
        // said in the command's own form.
        if (err.get_exit_code() == 0) return cli.app.exit(err) == 0 ? exit_ok : exit_usage;
        const bool command = argc > 1 && argv[1][0] != '-' && command_named(argv[1]);
        return usage_error(command ? argv[1] : nullptr, parse_error_text(err.what()));
    }
    try {
        for (const Command &c : commands)
            if (*cli.app.get_subcommand(c.name)) return c.run(cli);
        return exit_usage;  // the parser requires a command
    } catch (const std::exception &ex) {
        std::fprintf(stderr, "veltro: %s\n", without_passwords(ex.what()).c_str());
        return exit_usage;
    }
}
