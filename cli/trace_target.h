// The files `quote` writes, checked against the other files of the run: the
// trace only appends, so it may be none of the files the run reads or
// replaces, and the results replace their file, which may not be the
// database or one of the files SQLite keeps beside it.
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

// Why the results given with -o as `output` cannot replace their file, or ""
// when they can: it is the database `db`, or its journal, write-ahead log or
// shared-memory index, by the file's identity.
std::string results_are_another_file(const std::string &output, const std::string &db);

}  // namespace veltro::cli

#endif
