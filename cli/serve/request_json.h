// Requests given as JSON: one object (keys are the request columns, values
// numbers or texts) or an array of them, turned into the CSV the command
// reads, so that every row rule is the command's own.
//
// A number is taken as the text it was written with; true, false, null, an
// object or an array as a value is refused, naming the key. The keys of an
// object are its header, in the order given; objects in a row with the same
// keys in the same order, none of whose texts holds a line end, share one
// header and are quoted together. The rows are numbered from 1 in the order
// given: "line 3" in an ERROR is the third object.
#ifndef VELTRO_CLI_SERVE_REQUEST_JSON_H
#define VELTRO_CLI_SERVE_REQUEST_JSON_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace veltro::cli::serve {

// Objects of the body that share a header, as CSV: the header line, and
// the rows, whose first is request number `first`.
struct RequestGroup {
    std::string header;  // with its line end
    std::string rows;    // whole records
    std::size_t count = 0;
    long first = 1;
};

struct JsonRequests {
    bool array = false;  // the body was an array (the answer is one too)
    std::size_t count = 0;
    std::vector<RequestGroup> groups;
};

// Reads the body. "" on success, else why not: where the JSON goes wrong
// (its line, column and byte), or which object and key are not a request.
std::string read_json_requests(const std::string &body, JsonRequests &requests);

}  // namespace veltro::cli::serve

#endif
