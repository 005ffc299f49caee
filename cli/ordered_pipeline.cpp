#include "ordered_pipeline.h"

#include <malloc.h>

namespace veltro::cli {

namespace {

// Blocks this large are mapped apart and go back to the system when freed.
constexpr int large_block_bytes = 256 << 10;

}  // namespace

std::size_t held_by(const Work &w)
{
    return w.piece.text.capacity() + w.answer.out.capacity() + w.answer.row_ends.capacity() * sizeof(std::size_t);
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
    w->charge = w->piece.held + working_bytes;
    p.space_cv.wait(g, [&] {
        return p.stop ||
               (p.window.size() < p.max_window && (p.in_flight == 0 || p.in_flight + w->charge <= budget_bytes));
    });
    if (p.stop) return false;
    admitted(*w);
    p.in_flight += w->charge;
    Work *raw = w.get();
    p.window.emplace(w->seq, std::move(w));
    p.todo.push_back(raw);
    p.work_cv.notify_one();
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
            w->taken = w->done = false;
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

Work *take_work(Pipeline &p)
{
    std::unique_lock<std::mutex> g(p.m);
    p.work_cv.wait(g, [&] { return !p.todo.empty() || p.no_more || p.stop; });
    if (p.todo.empty() || p.stop) return nullptr;
    Work *w = p.todo.front();
    p.todo.pop_front();
    w->taken = true;
    return w;
}

void settle(Pipeline &p, Work &w)
{
    {
        std::lock_guard<std::mutex> g(p.m);
        p.in_flight -= w.charge;
        w.charge = held_by(w);
        p.in_flight += w.charge;
        w.done = true;
    }
    p.done_cv.notify_all();
}

void give_up(Pipeline &p, Work &w)
{
    std::lock_guard<std::mutex> g(p.m);
    w.taken = false;
}

Next next_in_order(Pipeline &p, uint64_t seq, std::chrono::milliseconds wait, std::unique_ptr<Work> &w)
{
    {
        std::unique_lock<std::mutex> g(p.m);
        auto settled = [&] {
            auto it = p.window.find(seq);
            if (it == p.window.end()) return p.no_more || p.stop;
            return it->second->done || (p.stop && !it->second->taken);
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
    if (held_by(*w) > spare_keep_bytes) {
        std::string().swap(w->piece.text);
        std::string().swap(w->answer.out);
        std::vector<std::size_t>().swap(w->answer.row_ends);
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
