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
// again (`spare`), with no more than spare_keep_bytes of texts kept.
//
// The pipeline knows nothing of what a piece means: its answer is a text
// of rows, where each row ends, and how many failed.
#ifndef VELTRO_CLI_ORDERED_PIPELINE_H
#define VELTRO_CLI_ORDERED_PIPELINE_H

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

struct Work {
    uint64_t seq = 0;
    Piece piece;
    PieceAnswer answer;
    std::size_t charge = 0;  // bytes counted against the budget
    bool taken = false;      // a worker has it
    bool done = false;
};

// What a piece's texts really hold, once it is done.
std::size_t held_by(const Work &w);

struct Pipeline {
    explicit Pipeline(std::size_t most_pieces) : max_window(most_pieces) {}

    // Guards every field below, and whatever the pipeline's user states it
    // guards (its own counts, which it waits for on done_cv).
    std::mutex m;
    std::condition_variable work_cv;   // workers wait for a piece
    std::condition_variable done_cv;   // the taker waits for the next piece
    std::condition_variable space_cv;  // the giver waits for room
    std::deque<Work *> todo;           // handed in, not yet taken by a worker
    std::map<uint64_t, std::unique_ptr<Work>> window;  // handed in, not yet taken out
    std::vector<std::unique_ptr<Work>> spare;          // taken out, to be filled again
    std::size_t in_flight = 0;                         // the charges of the window's pieces
    const std::size_t max_window;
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

// The next piece for a worker; nullptr when there are no more or the
// pipeline ends early.
Work *take_work(Pipeline &p);
// The worker is done with `w`: its answer is charged what it holds.
void settle(Pipeline &p, Work &w);
// The worker gives `w` up: it will never be done.
void give_up(Pipeline &p, Work &w);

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
