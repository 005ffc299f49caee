// The veltro command's sub-commands. Each returns the process exit status:
// 0 success, 1 some request failed, 2 a usage or database-open error.
#ifndef VELTRO_CLI_COMMANDS_H
#define VELTRO_CLI_COMMANDS_H

#include <string>

namespace veltro::cli {

constexpr int exit_ok = 0;
constexpr int exit_row_failed = 1;
constexpr int exit_usage = 2;

int run_init(const std::string &db);

struct QuoteOptions {
    std::string db;
    std::string trace;          // empty: no trace file
    std::string requests = "-";  // "-": standard input
    unsigned jobs = 1;
};

int run_quote(const QuoteOptions &options);

}  // namespace veltro::cli

#endif
