#include "ordered_pipeline.h"

#include <malloc.h>

namespace veltro::cli {

namespace {

// Blocks this large are mapped apart and go back to the system when freed.
constexpr int large_block_bytes = 256 << 10;

}  // namespace

namespace {

std::size_t held_by(const Piece &piece, const PieceAnswer &answer)
{
    return piece.text.capacity() + piece.lines.capacity() * sizeof(long) + answer.out.capacity() +
           answer.row_ends.capacity() * sizeof(std::size_t);
}

}  // namespace

std::size_t held_by(const Work &w)
{
    std::size_t n = held_by(w.piece, w.answer) + w.route_of_row.capacity() * sizeof(uint16_t);
    for (const Part &part : w.parts) n += held_by(part.piece, part.answer);
    return n;
}

void Pipeline::wake_all()
{
    work_cv.notify_all();
    done_cv.notify_all();
    space_cv.notify_all();
}

bool submit(Pipeline &p, std::unique_ptr<Work> w, std::size_t working_bytes,
            const std::function<void(const Work &)> &admitted)
{
    std::unique_lock<std::mutex> g(p.m);
    // A shared piece's rows are held twice: as read, and in their parts.
    w->charge = w->piece.held + working_bytes + (w->shared ? w->piece.text.size() : 0);
    p.space_cv.wait(g, [&] {
        return p.stop ||
               (p.window.size() < p.max_window && (p.in_flight == 0 || p.in_flight + w->charge <= budget_bytes));
    });
    if (p.stop) return false;
    admitted(*w);
    p.in_flight += w->charge;
    Work *raw = w.get();
    p.window.emplace(w->seq, std::move(w));
    raw->left = 0;
    if (raw->shared) {
        for (std::size_t r = 0; r < raw->parts.size() && r < p.todo.size(); ++r) {
            if (raw->parts[r].piece.records == 0) continue;
            p.todo[r].push_back({raw, static_cast<int>(r)});
            ++raw->left;
        }
        p.work_cv.notify_all();
    } else {
        p.todo[raw->seq % p.todo.size()].push_back({raw, -1});
        raw->left = 1;
        p.work_cv.notify_one();
    }
    return true;
}

std::unique_ptr<Work> empty_work(Pipeline &p)
{
    {
        std::lock_guard<std::mutex> g(p.m);
        if (!p.spare.empty()) {
            std::unique_ptr<Work> w = std::move(p.spare.back());
            p.spare.pop_back();
            w->answer.failed = 0;
            w->charge = 0;
            w->taken = w->left = 0;
            w->shared = w->done = false;
            return w;
        }
    }
    return std::make_unique<Work>();
}

void end_input(Pipeline &p)
{
    {
        std::lock_guard<std::mutex> g(p.m);
        p.no_more = true;
    }
    p.work_cv.notify_all();
    p.done_cv.notify_all();
}

Task take_work(Pipeline &p, unsigned route)
{
    std::unique_lock<std::mutex> g(p.m);
    std::deque<Task> *from = nullptr;
    p.work_cv.wait(g, [&] {
        if (p.stop) return true;
        // The oldest task waiting anywhere, and the worker's own share: a
        // piece read whole is nobody's share, and the writer waits for the
        // oldest, so it goes first to whoever asks.
        std::deque<Task> *oldest = nullptr;
        for (std::deque<Task> &q : p.todo)
            if (!q.empty() && (!oldest || q.front().work->seq < oldest->front().work->seq)) oldest = &q;
        std::deque<Task> *own = &p.todo[route % p.todo.size()];
        from = own->empty() || (oldest && oldest->front().part < 0) ? oldest : own;
        return from != nullptr || p.no_more;
    });
    if (p.stop || !from) return {};
    const Task t = from->front();
    from->pop_front();
    ++t.work->taken;
    return t;
}

void join_parts(Work &w)
{
    PieceAnswer &to = w.answer;
    to.out.clear();
    to.row_ends.clear();
    to.failed = 0;
    std::size_t total = 0;
    // A part that got no rows was not quoted, and a piece taken out again
    // may still hold in it the answer of the piece before.
    for (const Part &part : w.parts) {
        if (part.piece.records == 0) continue;
        total += part.answer.out.size();
        to.failed += part.answer.failed;
    }
    to.out.reserve(total);
    to.row_ends.reserve(w.route_of_row.size());
    std::vector<std::size_t> next(w.parts.size(), 0);
    for (const uint16_t r : w.route_of_row) {
        const PieceAnswer &from = w.parts[r].answer;
        const std::size_t i = next[r]++;
        const std::size_t begin = i == 0 ? 0 : from.row_ends[i - 1];
        to.out.append(from.out, begin, from.row_ends[i] - begin);
        to.row_ends.push_back(to.out.size());
    }
}

void settle(Pipeline &p, const Task &t)
{
    Work &w = *t.work;
    {
        std::lock_guard<std::mutex> g(p.m);
        if (--w.left > 0) {
            --w.taken;
            return;
        }
    }
    // The last of its tasks: the piece is this worker's alone until done.
    if (w.shared) join_parts(w);
    {
        std::lock_guard<std::mutex> g(p.m);
        --w.taken;
        p.in_flight -= w.charge;
        w.charge = held_by(w);
        p.in_flight += w.charge;
        w.done = true;
    }
    p.done_cv.notify_all();
}

void give_up(Pipeline &p, const Task &t)
{
    std::lock_guard<std::mutex> g(p.m);
    --t.work->taken;
}

Next next_in_order(Pipeline &p, uint64_t seq, std::chrono::milliseconds wait, std::unique_ptr<Work> &w)
{
    {
        std::unique_lock<std::mutex> g(p.m);
        auto settled = [&] {
            auto it = p.window.find(seq);
            if (it == p.window.end()) return p.no_more || p.stop;
            return it->second->done || (p.stop && it->second->taken == 0);
        };
        if (!p.done_cv.wait_for(g, wait, settled)) return Next::waiting;
        auto it = p.window.find(seq);
        if (it == p.window.end() || !it->second->done) return Next::end;
        w = std::move(it->second);
        p.window.erase(it);
        p.in_flight -= w->charge;
    }
    p.space_cv.notify_one();
    return Next::work;
}

void recycle(Pipeline &p, std::unique_ptr<Work> w)
{
    if (held_by(*w) > p.keep_bytes) {
        std::string().swap(w->piece.text);
        std::vector<long>().swap(w->piece.lines);
        std::string().swap(w->answer.out);
        std::vector<std::size_t>().swap(w->answer.row_ends);
        std::vector<Part>().swap(w->parts);
        std::vector<uint16_t>().swap(w->route_of_row);
    }
    std::lock_guard<std::mutex> g(p.m);
    p.spare.push_back(std::move(w));
}

// Left to itself, the allocator raises the size of the blocks it maps apart
// to the largest block freed so far, and from then on every worker's heap
// keeps what its widest piece took, long after the budget stopped counting
// it: a fixed size keeps wide pieces' storage going back when freed.
void give_back_large_blocks()
{
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, large_block_bytes);
#endif
}

}  // namespace veltro::cli
