// The trace file of `quote`, checked against the other files of the run:
// the trace only appends, so it may be none of the files the run reads or
// replaces.
#ifndef VELTRO_CLI_TRACE_TARGET_H
#define VELTRO_CLI_TRACE_TARGET_H

#include <string>

namespace veltro::cli {

// Why `trace` cannot be the run's trace file, or "" when it can: it is the
// database `db` (when that is a file), the requests read from `requests_fd`
// (`requests` names them), or the results, which replace `results_file`
// (given as `output`), or go to standard output when it is empty.
std::string trace_is_another_file(const std::string &trace, const std::string &db, int requests_fd,
                                  const std::string &requests, const std::string &results_file,
                                  const std::string &output);

}  // namespace veltro::cli

#endif
