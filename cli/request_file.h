// What `quote` and `explain` do alike before the first request: open the
// requests, take the header, and say why the database cannot be used.
#ifndef VELTRO_CLI_REQUEST_FILE_H
#define VELTRO_CLI_REQUEST_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include <veltro/dalvora.h>

#include "csv_record.h"
#include "request.h"

namespace veltro::cli {

// The requests file, or standard input; closed with the object.
struct RequestFile {
    int fd = 0;
    bool owned = false;
    RequestFile() = default;
    RequestFile(const RequestFile &) = delete;
    RequestFile &operator=(const RequestFile &) = delete;
    ~RequestFile();
};

// Opens `path` ("-": standard input). Empty on success, else why not.
std::string open_requests(const std::string &path, RequestFile &file);

// The size of the requests when they are a regular file, else 0.
uint64_t requests_size(const RequestFile &file);

// Maps the header of the requests read with `delimiter`; `results` are the
// result columns a request may not hold. Empty on success, else why the
// header cannot be taken, with the delimiter to give when the header holds
// none of the request columns but does when split on another.
std::string take_header(const CsvRecord &header, char delimiter, const std::vector<std::string> &results,
                        Columns &columns);

// Why the database could not be opened, from the data library's status and
// message; a database without the payroll tables is told how to get them.
std::string database_unusable(dalvora_status status, const std::string &message);

}  // namespace veltro::cli

#endif
