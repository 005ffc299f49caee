// The veltro command's commands. Each returns the process exit status.
#ifndef VELTRO_CLI_COMMANDS_H
#define VELTRO_CLI_COMMANDS_H

#include <cstddef>
#include <string>

namespace veltro::cli {

constexpr int exit_ok = 0;
constexpr int exit_row_failed = 1;  // some request failed; every row was still written
constexpr int exit_usage = 2;       // a usage, database or file error: the command stopped
// An interruption gives 128 + the signal's number, as a shell reports a
// process killed by it: 129 SIGHUP, 130 SIGINT, 141 SIGPIPE, 143 SIGTERM.
constexpr int exit_signal_base = 128;

// table: the CSV's columns drawn aligned, for a person at a terminal.
enum class Format { csv, jsonl, table, text, json };

int run_init(const std::string &db);

struct QuoteOptions {
    std::string db;
    std::string trace;           // empty: no trace file
    std::string requests = "-";  // "-": standard input
    std::string output;          // empty: standard output
    unsigned jobs = 1;
    Format format = Format::csv;
    char delimiter = ',';         // of the requests
    char output_delimiter = ',';  // of the results, as CSV
    bool warnings = true;
    bool quiet = false;
    std::size_t max_record = std::size_t{16} << 20;  // bytes a line may hold, the header's included
};

int run_quote(const QuoteOptions &options);

struct ExplainOptions {
    std::string db;
    std::string requests = "-";
    Format format = Format::text;
    char delimiter = ',';
    std::size_t max_record = std::size_t{16} << 20;
};

int run_explain(const ExplainOptions &options);

struct ServeOptions {
    std::string db;
    std::string listen = "127.0.0.1:8080";
    unsigned jobs = 1;
    std::string token_file;  // empty: no token is asked for
    std::size_t max_body = std::size_t{16} << 20;
    unsigned queue = 256;   // requests with a body taken at once
    unsigned timeout = 30;  // seconds a connection may stay silent
};

int run_serve(const ServeOptions &options);

}  // namespace veltro::cli

#endif
