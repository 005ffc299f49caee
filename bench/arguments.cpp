/*
 * Wraps CLI11 for the benchmark programs: turns its parse exceptions into an exit status,
 * registers the shared options and collects the arguments it did not recognise.
 */
#include "arguments.h"

namespace vbench {

std::optional<int> parse_arguments(CLI::App &app, int argc, char **argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // As the command: help is no error; every mistake of usage is 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    return std::nullopt;
}

void add_common_options(CLI::App &app, long &loans, const char *loans_default, bool &smoke)
{
    app.add_option("--loans", loans, std::string("loans of the payroll (default ") + loans_default + ")");
    app.add_flag("--smoke", smoke, "small sizes: checks that everything runs and agrees");
}

std::vector<char *> passed_on(const CLI::App &app, char *argv0, std::vector<std::string> &kept)
{
    kept = app.remaining();
    std::vector<char *> args{argv0};
    // Taken by reference, so that each pointer leads into kept, which must outlive the result
    // unchanged.
    for (std::string &a : kept) args.push_back(a.data());
    return args;
}

}  // namespace vbench
