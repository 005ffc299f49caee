// veltro: the payroll host of the installment module, on the command line.
#include <cstdio>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char **argv)
{
    using namespace veltro::cli;

    CLI::App app{"Quotes loan installments in batch with the veltro installment module.", "veltro"};
    app.set_version_flag("--version", std::string("veltro ") + VELTRO_VERSION_TEXT);
    app.require_subcommand(1);
    app.footer("Exit status: 0 every row succeeded, 1 some row failed, 2 usage or database error.");

    std::string init_db;
    CLI::App *init = app.add_subcommand("init", "Create (or complete) a payroll database: the tables CMP and LIB "
                                                "and the index on LIB. Running it again changes nothing.");
    init->add_option("DB", init_db, "the database: a SQLite file path or a postgresql:// URI")->required();

    QuoteOptions q;
    unsigned cores = std::thread::hardware_concurrency();
    q.jobs = cores ? cores : 1;
    CLI::App *quote = app.add_subcommand(
        "quote", "Read loan requests as CSV and write each request with its CUOTA, TASA_PERIODO and ERROR.");
    quote->add_option("--db", q.db, "the payroll database, a SQLite file path or a postgresql:// URI (made with 'veltro init')")
        ->required();
    quote->add_option("--trace", q.trace,
                      "the trace file that concepts asking for a trace (MSP:Debug) append to; "
                      "without it their trace lines are discarded");
    quote->add_option("--jobs", q.jobs, "worker threads, each with its own database connection")
        ->check(CLI::Range(1u, 1024u))
        ->default_str(std::to_string(q.jobs));
    quote->add_option("REQUESTS", q.requests, "the requests CSV file; '-' or nothing reads standard input");

    // CLI11 would only say that a command is required.
    if (argc > 1 && argv[1][0] != '-' && std::string(argv[1]) != "init" && std::string(argv[1]) != "quote") {
        std::fprintf(stderr, "veltro: there is no command \"%s\" (the commands are init and quote)\n", argv[1]);
        return exit_usage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help and version are no errors; every mistake of usage is status 2.
        return app.exit(e) == 0 ? exit_ok : exit_usage;
    }
    try {
        if (*init) return run_init(init_db);
        return run_quote(q);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "veltro: %s\n", e.what());
        return exit_usage;
    }
}
