// Reading a benchmark program's arguments, with the command's own parser.
#ifndef VELTRO_BENCH_ARGUMENTS_H
#define VELTRO_BENCH_ARGUMENTS_H

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace vbench {

// Parses argv with the options `app` was given. The status to exit with
// when the program must not go on (0 after --help; 2, with CLI11's message,
// after a mistake), or none.
std::optional<int> parse_arguments(CLI::App &app, int argc, char **argv);

// The options every benchmark program takes: --loans, how many loans of the
// benchmarks' payroll it uses (`loans_default` says how many without it),
// and --smoke, small sizes that only check that everything runs and agrees.
void add_common_options(CLI::App &app, long &loans, const char *loans_default, bool &smoke);

// For a program that hands the arguments it does not know on to the
// benchmark library: argv[0] and those arguments, in their order, as
// benchmark::Initialize takes them. Their storage is `kept`.
std::vector<char *> passed_on(const CLI::App &app, char *argv0, std::vector<std::string> &kept);

}  // namespace vbench

#endif
