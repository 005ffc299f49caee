// Routing each loan to one job: the rows of a piece are shared out by their
// employee, each job taking a range of employees, so that each job's
// connection reads the same part of the file again and again and its page
// cache holds that part instead of every job reading every page through a
// read call.
//
// HOW IT WORKS. The ranges come from the employees seen so far (a fixed
// sample of them, drawn evenly from the rows read: any order of the requests
// is shared out alike, sorted or not). The rows of a piece become one part
// per job, in the order they came, each row with its own line; the part of
// any job may be quoted by any other (routing decides where rows are best
// quoted, not where they must be). A piece with a quoted or faulty record is
// not shared out: its records and faults are read as they stand.
#ifndef VELTRO_CLI_LOAN_ROUTING_H
#define VELTRO_CLI_LOAN_ROUTING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ordered_pipeline.h"
#include "request_input.h"

namespace veltro::cli {

class LoanRouter {
public:
    // Shares rows out among `routes` jobs by the field numbered `key_field`.
    LoanRouter(unsigned routes, std::size_t key_field, char delimiter);

    unsigned routes() const { return routes_; }

    // Cuts `piece` into one part per route (parts[r] holds the rows of route
    // r, with their lines, and its answer untouched; empty parts have no
    // records) and says for each of its rows, in order, which part holds it.
    // False when the piece is to be read whole (a single route, or a record
    // that is quoted or faulty): the parts may then hold some of its rows,
    // and are not to be read.
    bool share_out(const Piece &piece, std::vector<Part> &parts, std::vector<uint16_t> &route_of_row);

    // The route of a row whose key field holds `key`.
    unsigned route_of(std::string_view key) const;

    // Whether the last piece shared out went almost whole (seven eighths of
    // its rows or more) to one job: its loans already lay together, as in a
    // file sorted by employee.
    bool lopsided() const { return lopsided_; }

private:
    void learn(std::string_view key);

    unsigned routes_;
    std::size_t key_field_;
    char delim_;
    std::vector<std::string> sample_;  // employees seen, drawn evenly
    std::vector<std::string> bounds_;  // the first employee of routes 1 and on
    uint64_t seen_ = 0;
    uint64_t draw_ = 0x9e3779b97f4a7c15u;
    uint64_t learned_since_ = 0;  // rows seen since bounds_ were drawn
    bool lopsided_ = false;
};

}  // namespace veltro::cli

#endif
