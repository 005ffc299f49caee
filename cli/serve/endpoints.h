// What the service answers: each endpoint a function from the request's
// body to an answer, with the command's rules for the rows.
#ifndef VELTRO_CLI_SERVE_ENDPOINTS_H
#define VELTRO_CLI_SERVE_ENDPOINTS_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cli/ordered_pipeline.h"
#include "cli/request_input.h"
#include "cli/result_writer.h"
#include "admission.h"
#include "body_file.h"
#include "worker_pool.h"

namespace veltro::cli::serve {

// What a body is charged in the service's admission: given back as its
// answer goes, piece by piece, and whatever is left when it is let go.
struct BodyCharge {
    Admission *admission = nullptr;
    std::size_t bytes = 0;
};

// A CSV answer written out as its pieces are quoted, in order: the sending
// of the first rows overlaps the quoting of the last. Read on the
// connection's thread; when it is let go (the answer sent, or the client
// gone), the pieces not yet quoted are passed over and those in hand
// waited for.
//
// The body is cut as its answer goes: at most `ahead` pieces past the one
// being sent are cut and quoted, so that neither the pieces nor the answer
// are ever held whole, however large the body and however slowly its client
// reads; the rest waits in the body's file, given back as it is cut.
class QuotedBody {
public:
    // `input` reads `file` past its header, which has been checked and the
    // whole body found readable.
    QuotedBody(WorkerPool &pool, const ResultLayout &layout, std::string header, std::size_t ahead, BodyCharge charge,
               std::unique_ptr<BodyFile> file, std::unique_ptr<RequestInput> input);
    ~QuotedBody();
    QuotedBody(const QuotedBody &) = delete;
    QuotedBody &operator=(const QuotedBody &) = delete;

    // Copies up to `max` bytes of the answer, waiting for the next piece
    // when it must: the bytes copied, 0 at the end, -1 when a piece could not
    // be quoted (memory ran out) or the body could no longer be read.
    long read(char *to, std::size_t max);

    uint64_t rows() const { return rows_; }
    uint64_t failed() const { return failed_; }

private:
    struct Slot {
        Piece piece;
        PieceAnswer answer;
        bool settled = false;  // guarded by m_
        bool quoted = false;   // guarded by m_
    };
    // Cuts and hands the workers the pieces up to `ahead_` past the `sent`
    // first; false when the body could not be read.
    bool hand_on(std::size_t sent);
    void give_back(std::size_t bytes);

    WorkerPool &pool_;
    const ResultLayout &layout_;
    WorkerPool::Job job_;
    std::string header_;
    const std::size_t ahead_;
    BodyCharge charge_;
    std::unique_ptr<BodyFile> file_;
    std::unique_ptr<RequestInput> input_;
    bool cut_ = false;  // the whole body is cut
    std::vector<std::unique_ptr<Slot>> slots_;  // the reading thread's alone
    std::mutex m_;
    std::condition_variable settled_cv_;
    bool abandoned_ = false;  // guarded by m_: what is not yet quoted need not be
    std::size_t part_ = 0;    // 0: the header; i: slots_[i - 1]
    std::size_t offset_ = 0;  // in the part at hand
    uint64_t rows_ = 0;
    uint64_t failed_ = 0;
};

struct Answer {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beyond the content type
    uint64_t rows = 0;    // request rows quoted
    uint64_t failed = 0;  // of them, those with an ERROR
    std::shared_ptr<QuotedBody> streamed;  // the body, when it is written as it is quoted
};

// {"error": why} with `status`.
Answer error_answer(unsigned status, const std::string &why);

// POST /v1/quote, text/csv: the body is a requests file; the answer is
// what `veltro quote` writes for it. The body's charge goes with its
// answer, given back as the answer is sent.
Answer quote_csv(WorkerPool &pool, std::unique_ptr<BodyFile> body, BodyCharge charge);
// POST /v1/quote, application/json: one request object or an array; the
// answer the same shape, each object a line of `veltro quote --format jsonl`.
// `own` is the calling thread's worker, if it has one.
Answer quote_json(WorkerPool &pool, const std::string &body, Worker *own);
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
