// An ordered pipeline of pieces under a memory budget: one thread hands
// pieces in, workers take them in any order, one thread takes them out in
// the order they came in.
//
// HOW IT WORKS. Memory is bounded by bytes, not by pieces: each piece is
// charged what its rows will hold while in flight (Piece::held, as the
// reader reckons it, plus room for formatting one row) when it is handed
// in, and once done what its texts really hold. A piece is admitted only
// while the charges stay within budget_bytes (a single piece larger than
// the budget is still taken, alone), and at most `max_window` pieces are
// read and not yet taken out. A piece taken out can be kept and filled
// again (`spare`), with no more than the pipeline's keep_bytes of texts
// kept.
//
// A piece may be shared out in parts, one a route (a queue of tasks each
// worker takes from first); it is done once all its parts are, and its rows
// are then theirs in the order read.
//
// The pipeline knows nothing of what a piece means: its answer is a text
// of rows, where each row ends, and how many failed.
#ifndef VELTRO_CLI_ORDERED_PIPELINE_H
#define VELTRO_CLI_ORDERED_PIPELINE_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "request_input.h"

namespace veltro::cli {

// What a piece is cut to: records or bytes, whichever comes first.
constexpr std::size_t piece_records = 256;
constexpr std::size_t piece_bytes = 1 << 20;
// What the pieces in flight may hold together.
constexpr std::size_t budget_bytes = std::size_t{64} << 20;
// Pieces read and not yet taken out, per worker.
constexpr std::size_t pieces_per_worker = 4;
// A piece taken out that waits to be filled again keeps at most this much of
// its texts: beyond, a wide piece's storage is given back.
constexpr std::size_t spare_keep_bytes = piece_bytes / 8;

// The rows a piece gives: their text, where each ends, how many failed.
struct PieceAnswer {
    std::string out;
    std::vector<std::size_t> row_ends;  // where each row ends in out
    uint64_t failed = 0;
};

// A share of a piece's rows, routed to one job (loan_routing.h).
struct Part {
    Piece piece;
    PieceAnswer answer;
};

struct Work {
    uint64_t seq = 0;
    Piece piece;
    PieceAnswer answer;  // of all its rows, in the order read
    // When its rows are shared out among the jobs: one part per route (some
    // empty), and for each row, in order, the part that holds it. The piece
    // is done once every part is, and its answer is then theirs put back in
    // order.
    bool shared = false;
    std::vector<Part> parts;
    std::vector<uint16_t> route_of_row;
    std::size_t charge = 0;  // bytes counted against the budget
    unsigned taken = 0;      // its tasks in workers' hands
    unsigned left = 0;       // its tasks not yet settled
    bool done = false;
};

// What a worker quotes at a time: a piece whole (part -1), or one part of it.
struct Task {
    Work *work = nullptr;
    int part = -1;
    const Piece &piece() const { return part < 0 ? work->piece : work->parts[static_cast<std::size_t>(part)].piece; }
    PieceAnswer &answer() const
    {
        return part < 0 ? work->answer : work->parts[static_cast<std::size_t>(part)].answer;
    }
};

// What a piece's texts really hold, once it is done.
std::size_t held_by(const Work &w);

struct Pipeline {
    // `routes`: how many queues of tasks there are, one a job; a worker takes
    // from its own first and then the oldest task of any other.
    // A piece shared out holds several pieces' worth, and so may what a
    // piece taken out keeps of its texts (up to the 4 MiB of a piece read
    // for many jobs).
    Pipeline(std::size_t most_pieces, unsigned routes = 1)
        : todo(routes > 0 ? routes : 1), max_window(most_pieces),
          keep_bytes(spare_keep_bytes * std::min<std::size_t>(todo.size(), 8))
    {
    }

    // Guards every field below, and whatever the pipeline's user states it
    // guards (its own counts, which it waits for on done_cv).
    std::mutex m;
    std::condition_variable work_cv;   // workers wait for a piece
    std::condition_variable done_cv;   // the taker waits for the next piece
    std::condition_variable space_cv;  // the giver waits for room
    std::vector<std::deque<Task>> todo;  // handed in, not yet taken by a worker: a queue a route
    std::map<uint64_t, std::unique_ptr<Work>> window;  // handed in, not yet taken out
    std::vector<std::unique_ptr<Work>> spare;          // taken out, to be filled again
    std::size_t in_flight = 0;                         // the charges of the window's pieces
    const std::size_t max_window;
    const std::size_t keep_bytes;  // what a piece taken out keeps of its texts
    bool no_more = false;  // the giver has handed in its last piece
    bool stop = false;     // take no more work: the pipeline ends early

    // Wakes every thread that waits on the pipeline, after `stop` is set.
    void wake_all();
};

// Hands a piece in once there is room for it, charged its rows and
// `working_bytes` more; `admitted` is called with the piece, m held, once it
// is in. False when the pipeline ends early.
bool submit(Pipeline &p, std::unique_ptr<Work> w, std::size_t working_bytes,
            const std::function<void(const Work &)> &admitted);

// A piece to fill: one taken out if there is one (the giving thread, which
// grew its text, reuses it).
std::unique_ptr<Work> empty_work(Pipeline &p);

// The giver has handed in its last piece.
void end_input(Pipeline &p);

// The next task for the worker of `route`: one of its own route if there is
// one, otherwise the oldest of another's, so that no queue waits on a busy
// worker. No work when there are no more or the pipeline ends early.
Task take_work(Pipeline &p, unsigned route = 0);
// The worker is done with `t`; once all of its piece's tasks are, the
// piece's answer is put together and charged what it holds.
void settle(Pipeline &p, const Task &t);
// The worker gives `t` up: its piece will never be done.
void give_up(Pipeline &p, const Task &t);
// The rows of a shared piece's parts, put back in the order read.
void join_parts(Work &w);

enum class Next { work, end, waiting };
// The next piece in order, `seq`, once done, into `w`. end: it never will be
// (the pipeline ends early and no worker has it, or it was never handed in);
// waiting: not settled within `wait`.
Next next_in_order(Pipeline &p, uint64_t seq, std::chrono::milliseconds wait, std::unique_ptr<Work> &w);
// Keeps a piece taken out to be filled again.
void recycle(Pipeline &p, std::unique_ptr<Work> w);

// Makes blocks of wide pieces go back to the system when freed. Once, at
// the start.
void give_back_large_blocks();

}  // namespace veltro::cli

#endif
