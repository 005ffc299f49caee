// What the service answers: each endpoint a function from the request's
// body to an answer, with the command's rules for the rows.
#ifndef VELTRO_CLI_SERVE_ENDPOINTS_H
#define VELTRO_CLI_SERVE_ENDPOINTS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "worker_pool.h"

namespace veltro::cli::serve {

struct Answer {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beyond the content type
    uint64_t rows = 0;    // request rows quoted
    uint64_t failed = 0;  // of them, those with an ERROR
};

// {"error": why} with `status`.
Answer error_answer(unsigned status, const std::string &why);

// POST /v1/quote, text/csv: the body is a requests file; the answer is
// what `veltro quote` writes for it.
Answer quote_csv(WorkerPool &pool, const std::string &body);
// POST /v1/quote, application/json: one request object or an array; the
// answer the same shape, each object a line of `veltro quote --format jsonl`.
Answer quote_json(WorkerPool &pool, const std::string &body);
// POST /v1/explain: one request object; the answer is what `veltro explain
// --format json` gives for it.
Answer explain(WorkerPool &pool, const std::string &body);

// GET /healthz: the service is up; the database is not looked at.
Answer healthz();
// GET /readyz: whether the database can be opened and read now, on a
// connection of its own.
Answer readyz(const std::string &db);
// GET /v1/openapi.json.
Answer openapi();

}  // namespace veltro::cli::serve

#endif
