// veltro quote: a stream of loan requests in, a stream of installments out.
//
// HOW IT WORKS. One thread reads the requests and only cuts them into
// pieces of whole records (request_input.h); N workers, each with its own
// records, database connection and trace file as the module requires, split
// a piece into fields, quote its rows in one read of the database and format
// the results; the main thread writes the pieces back in the order they
// were read. The output does not depend on N.
//
// Memory is bounded by bytes, not rows: what the rows in flight hold is kept
// within a budget whatever the width of the rows or the number of jobs (a
// single row larger than the budget is still taken, alone), and at most a
// few pieces per worker wait at any time. A row counts its text, its fields
// as split (a million empty ones take 8 MB where the text takes 1), its
// result and what formatting it needs, first as the reader reckons them
// (record_cost) and, once done, as the texts its piece holds; a worker and
// a written piece keep no more than a fixed amount between pieces.
//
// A row that cannot be computed still gives its result row, with the reason
// in ERROR. The module's stop (a failed query of the scheduled payments)
// reaches the handler on the worker's own thread and fails that row alone.
// A call's trace records are held and written with the rest of its piece, so
// that no other call's lines come between them; when they cannot be
// written, the rows that made them say so.
//
// The run stops early, writing only whole rows, when it is interrupted
// (SIGINT, SIGTERM, SIGHUP), when nobody reads the results any more (a
// closed pipe: quietly, with the status of SIGPIPE), when the results cannot
// be written, when the requests cannot be read whole (a line longer than a
// record may hold, a file cut short while it is read), and when memory runs
// out.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>

#include "commands.h"
#include "file_identity.h"
#include "interrupts.h"
#include "progress.h"
#include "quote_row.h"
#include "request.h"
#include "request_file.h"
#include "request_input.h"
#include "result_output.h"
#include "result_writer.h"
#include "shown_name.h"
#include "trace_target.h"

namespace veltro::cli {

namespace {

constexpr std::size_t piece_records = 256;
constexpr std::size_t piece_bytes = 1 << 20;
constexpr std::size_t budget_bytes = std::size_t{64} << 20;
constexpr std::size_t pieces_per_worker = 4;
// A worker keeps at most this much of its rows' storage from piece to
// piece, and a written piece that waits to be filled again this much of its
// texts: beyond, a wide piece's storage is given back.
constexpr std::size_t store_keep_bytes = piece_bytes;
constexpr std::size_t spare_keep_bytes = piece_bytes / 8;
// Blocks this large are mapped apart and go back to the system when freed.
constexpr int large_block_bytes = 256 << 10;
// A worker writes its held trace out between calls once it grows past this.
constexpr std::size_t trace_release_bytes = std::size_t{4} << 20;

const char *const out_of_memory = "out of memory";
const char *const cannot_start_workers = "cannot start the workers: ";
const char *const cannot_start_reader = "cannot start the thread that reads the requests: ";
// Room kept for why the run ends early (out_of_memory and the like).
constexpr std::size_t fatal_room = 64;
// Should the data library ever fail an open without a word, the run still
// stops: the failure is the status, not the text.
const char *const open_failed_silently = "the data library gave no reason";
// Once interrupted, the run waits this long for the workers' calls in
// progress; a call waiting on a server that does not answer is not waited
// for.
constexpr auto interrupt_grace = std::chrono::milliseconds(750);

struct Work {
    uint64_t seq = 0;
    Piece piece;
    std::string out;
    std::vector<std::size_t> row_ends;  // where each result row ends in out
    uint64_t failed = 0;
    std::size_t charge = 0;  // bytes counted against the budget
    bool taken = false;      // a worker has it
    bool done = false;
};

// What a worker keeps from piece to piece: its rows, results and keys grow
// to the largest piece and are then reused, so that the worker's own code
// allocates nothing per row from then on. The run as a whole still
// allocates: SQLite inside every statement, and the window a node for every
// piece, which the reading thread allocates and the writing thread frees.
struct WorkerStore {
    explicit WorkerStore(char delimiter) : splitter(delimiter) {}
    RecordSplitter splitter;
    std::vector<CsvRecord> rows;
    std::vector<RowResult> results;
    CallValues values;                   // of the row at hand, for its notes
    std::vector<std::string> key_texts;  // the loans' keys, zero-terminated
    std::vector<dalvora_loan_key> keys;

    // The storage it keeps, used or not.
    std::size_t held_bytes() const
    {
        std::size_t n = rows.capacity() * sizeof(CsvRecord) + results.capacity() * sizeof(RowResult) +
                        key_texts.capacity() * sizeof(std::string) + keys.capacity() * sizeof(dalvora_loan_key);
        for (const CsvRecord &r : rows) n += r.held_bytes();
        for (const RowResult &r : results) n += r.error.capacity() + r.warning.capacity();
        for (const std::string &k : key_texts) n += k.capacity();
        return n;
    }
    // Gives back what a wide piece made it grow to.
    void trim()
    {
        if (held_bytes() <= store_keep_bytes) return;
        rows = {};
        results = {};
        key_texts = {};
        keys = {};
    }
};

// What a row holds while its piece is in flight: its text in the piece, its
// fields split out and copied into the result, where each field ends, and
// the row's own records, keys and result columns.
RecordCost record_cost(const ResultLayout &layout)
{
    RecordCost c;
    c.per_byte = 3;
    c.per_field = sizeof(std::size_t);
    c.per_record = sizeof(CsvRecord) + sizeof(RowResult) + sizeof(std::size_t) + 3 * sizeof(std::string) +
                   sizeof(dalvora_loan_key) + row_bytes_beyond_text(layout);
    return c;
}

// What a piece's texts really hold, once it is done.
std::size_t held_by(const Work &w)
{
    return w.piece.text.capacity() + w.out.capacity() + w.row_ends.capacity() * sizeof(std::size_t);
}

// Tells the file layer which loans the piece's calls will ask for, so that a
// back-end whose every statement costs a round trip reads them at once.
void announce_loans(const Columns &columns, WorkerStore &st, std::size_t n)
{
    const std::size_t at[] = {columns.at[static_cast<std::size_t>(Field::empleado)],
                              columns.at[static_cast<std::size_t>(Field::n_prestamo)],
                              columns.at[static_cast<std::size_t>(Field::concepto)]};
    if (st.key_texts.size() < 3 * n) st.key_texts.resize(3 * n);
    st.keys.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const CsvRecord &row = st.rows[i];
        if (!row.problem.empty() || row.size() != columns.names.size()) continue;
        for (std::size_t k = 0; k < 3; ++k) st.key_texts[3 * i + k].assign(field_of(row, at[k]));
        st.keys.push_back({st.key_texts[3 * i].c_str(), st.key_texts[3 * i + 1].c_str(), st.key_texts[3 * i + 2].c_str()});
    }
    dalvora_prefetch(st.keys.data(), st.keys.size());
}

struct Run {
    const QuoteOptions &options;
    Columns columns;
    ResultLayout layout;
    Interrupts &interrupts;

    std::mutex m;
    std::condition_variable work_cv;   // workers wait for a piece
    std::condition_variable done_cv;   // the writer waits for the next piece
    std::condition_variable space_cv;  // the reader waits for room
    std::deque<Work *> todo;
    std::map<uint64_t, std::unique_ptr<Work>> window;  // read and not yet written
    std::vector<std::unique_ptr<Work>> spare;          // written, to be filled again
    std::size_t in_flight = 0;                         // bytes of the window's text
    std::size_t max_window;
    bool no_more = false;  // the reader has handed over its last piece
    bool stop = false;     // take no more work: the run is ending early
    std::string fatal;     // why it ends early, when nothing else says
    std::string read_error;
    uint64_t rows_read = 0;

    // Workers are started as the input needs them: the first before any row
    // is read, one more for each further piece, up to --jobs (a piece is
    // one worker's work). The first one's open failing stops the run; a
    // later one's leaves the run to the others, and is said at the end.
    unsigned started = 0;       // workers that have tried to open
    unsigned ended = 0;         // workers whose thread function has returned
    unsigned spawned = 0;       // workers whose thread was made
    unsigned unopened = 0;      // later workers that could not open
    std::string unopened_error;  // why the first of them could not
    std::vector<std::thread> later;  // the threads of the later workers
    std::string open_error;
    dalvora_status open_status = DALVORA_OK;
    unsigned long trace_discarded = 0;
    unsigned long trace_failed = 0;

    Run(const QuoteOptions &o, Interrupts &i)
        : options(o), interrupts(i), max_window(static_cast<std::size_t>(o.jobs) * pieces_per_worker)
    {
        layout.format = o.format;
        layout.delimiter = o.output_delimiter;
        layout.input_delimiter = o.delimiter;
        layout.warnings = o.warnings;
        layout.columns = &columns;
        fatal.reserve(fatal_room);
    }

    // Ends the run early; `why` when nothing else will say why. Allocates
    // nothing for a `why` that fits what `fatal` holds from the start, so
    // that running out of memory can be said.
    void halt(const char *why = nullptr)
    {
        {
            std::lock_guard<std::mutex> g(m);
            stop = true;
            if (why && fatal.empty()) fatal = why;
        }
        interrupts.wake();
        work_cv.notify_all();
        done_cv.notify_all();
        space_cv.notify_all();
    }
};

// Rows whose trace records were lost when the held trace was written say so.
// The records lost are the last ones held (those before them reached the
// file, as a FIFO whose reader leaves halfway takes them): a row whose
// records all came before them lost none.
void mark_trace_lost(WorkerStore &st, std::size_t from, std::size_t to, unsigned long lost)
{
    if (lost == 0) return;
    unsigned long held = 0;
    for (std::size_t i = from; i < to; ++i) held += st.results[i].trace_records;
    const unsigned long reached = held > lost ? held - lost : 0;
    const std::string why = dalvora_trace_error();
    unsigned long so_far = 0;
    for (std::size_t i = from; i < to; ++i) {
        RowResult &r = st.results[i];
        so_far += r.trace_records;
        if (so_far <= reached) continue;
        if (r.computed && r.trace_records > 0 && r.error.empty())
            r.error = trace_lost_error(st.rows[i].line, std::min(r.trace_records, so_far - reached), why);
    }
}

void quote_piece(Run &run, WorkerStore &st, Work &w)
{
    PieceReader reader(w.piece, run.options.delimiter, st.splitter);
    std::size_t n = 0;
    for (;;) {
        if (n == st.rows.size()) st.rows.emplace_back();
        if (!reader.next(st.rows[n])) break;
        ++n;
    }
    if (st.results.size() < n) st.results.resize(n);

    // One read of the database for the whole piece, not one per row; the
    // trace of the piece's calls is written at once.
    dalvora_begin_batch();
    announce_loans(run.columns, st, n);
    dalvora_hold_trace();
    std::size_t released = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::string unwritable;
        if (run.layout.format == Format::jsonl) unwritable = json_unwritable_texts(st.rows[i], run.columns);
        if (unwritable.empty()) {
            quote_row(st.rows[i], run.columns, run.options.warnings, st.values, st.results[i]);
        } else {
            st.results[i] = RowResult();
            st.results[i].error = std::move(unwritable);
        }
        if (dalvora_trace_held_bytes() > trace_release_bytes) {
            mark_trace_lost(st, released, i + 1, dalvora_release_trace());
            released = i + 1;
        }
    }
    mark_trace_lost(st, released, n, dalvora_release_trace());
    dalvora_end_batch();

    w.out.clear();
    w.row_ends.clear();
    w.failed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        append_row(run.layout, st.rows[i], st.results[i], w.out);
        w.row_ends.push_back(w.out.size());
        if (!st.results[i].error.empty()) ++w.failed;
    }
}

// Makes the thread's instances, opens its database and trace file, and
// says how that went: false when memory ran out, otherwise why the worker
// cannot quote in `error` (empty when it can).
bool open_worker(const QuoteOptions &o, std::string &error, dalvora_status &status)
{
    if (vrt_thread_start() != 0) return false;
    status = dalvora_open_database(o.db.c_str());
    if (status == DALVORA_OK && !o.trace.empty() && dalvora_open_trace(o.trace.c_str()) != DALVORA_OK)
        status = DALVORA_E_OPEN;
    if (status != DALVORA_OK) {
        try {
            error = dalvora_message();
            if (error.empty()) error = open_failed_silently;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    return true;
}

// Quotes the pieces handed over until there are no more or the run ends.
// Nothing may leave a thread's function: an exception there ends the process.
void quote_pieces(Run &run)
{
    try {
        WorkerStore store(run.options.delimiter);
        for (;;) {
            Work *w;
            {
                std::unique_lock<std::mutex> g(run.m);
                run.work_cv.wait(g, [&] { return !run.todo.empty() || run.no_more || run.stop; });
                if (run.todo.empty() || run.stop) break;
                w = run.todo.front();
                run.todo.pop_front();
                w->taken = true;
            }
            try {
                quote_piece(run, store, *w);
            } catch (const std::bad_alloc &) {
                // The piece will never be done: the writer must not wait
                // for it, and the trace must not tell of rows never written.
                dalvora_drop_trace();
                dalvora_end_batch();
                {
                    std::lock_guard<std::mutex> g(run.m);
                    w->taken = false;
                }
                run.halt(out_of_memory);
                break;
            }
            {
                std::lock_guard<std::mutex> g(run.m);
                run.in_flight -= w->charge;
                w->charge = held_by(*w);
                run.in_flight += w->charge;
                w->done = true;
            }
            run.done_cv.notify_all();
            store.trim();
        }
    } catch (const std::bad_alloc &) {
        run.halt(out_of_memory);
    }
}

void worker(Run &run)
{
    // Named, so that a look at the process's threads tells them apart.
    pthread_setname_np(pthread_self(), "veltro-job");
    std::string error;
    dalvora_status status = DALVORA_OK;
    const bool had_memory = open_worker(run.options, error, status);
    {
        std::lock_guard<std::mutex> g(run.m);
        ++run.started;
        if (!had_memory) {
            // Said before the start is counted as done, so that no row is read.
            run.stop = true;
            if (run.fatal.empty()) run.fatal = out_of_memory;
        } else if (!error.empty() && run.started > 1) {
            // Another worker has its connection: the run goes on with fewer.
            if (run.unopened++ == 0) run.unopened_error = std::move(error);
        } else if (!error.empty() && run.open_error.empty()) {
            run.open_error = std::move(error);
            run.open_status = status;
        }
    }
    if (!had_memory) run.halt();
    run.done_cv.notify_all();

    if (had_memory && status == DALVORA_OK) quote_pieces(run);
    {
        std::lock_guard<std::mutex> g(run.m);
        run.trace_discarded += dalvora_trace_discarded();
        run.trace_failed += dalvora_trace_failed();
    }
    dalvora_close();
    vrt_thread_end();
    {
        std::lock_guard<std::mutex> g(run.m);
        ++run.ended;
    }
    run.done_cv.notify_all();
}

// Starts one more worker when the piece numbered `seq` (from 0) is more
// than the workers started so far can take at once. Called with run.m held.
// A thread that cannot be made leaves the run to the workers it has.
void more_workers(Run &run, uint64_t seq)
{
    if (run.spawned >= run.options.jobs || seq < run.spawned) return;
    try {
        run.later.emplace_back(worker, std::ref(run));
        ++run.spawned;
    } catch (const std::system_error &) {
    }
}

// Hands a piece to the workers once there is room for it. False when the
// run ends early.
bool submit(Run &run, std::unique_ptr<Work> w)
{
    std::unique_lock<std::mutex> g(run.m);
    // Room for what its rows will hold, and for formatting one of them.
    w->charge = w->piece.held + row_working_bytes(run.layout);
    run.space_cv.wait(g, [&] {
        return run.stop || (run.window.size() < run.max_window &&
                            (run.in_flight == 0 || run.in_flight + w->charge <= budget_bytes));
    });
    if (run.stop) return false;
    more_workers(run, w->seq);
    run.in_flight += w->charge;
    run.rows_read += w->piece.records;
    Work *raw = w.get();
    run.window.emplace(w->seq, std::move(w));
    run.todo.push_back(raw);
    run.work_cv.notify_one();
    return true;
}

// A piece to fill: a written one if there is one (the reading thread, which
// grew its text, reuses it).
std::unique_ptr<Work> empty_work(Run &run)
{
    {
        std::lock_guard<std::mutex> g(run.m);
        if (!run.spare.empty()) {
            std::unique_ptr<Work> w = std::move(run.spare.back());
            run.spare.pop_back();
            w->failed = 0;
            w->charge = 0;
            w->taken = w->done = false;
            return w;
        }
    }
    return std::make_unique<Work>();
}

void read_requests(Run &run, RequestInput &input)
{
    pthread_setname_np(pthread_self(), "veltro-read");
    try {
        for (uint64_t seq = 0;; ++seq) {
            std::unique_ptr<Work> w = empty_work(run);
            w->seq = seq;
            const RequestInput::Got got = input.next_piece(w->piece, piece_records, piece_bytes);
            if (got == RequestInput::Got::failed) {
                std::lock_guard<std::mutex> g(run.m);
                run.read_error = input.error();
            }
            if (got != RequestInput::Got::piece) break;
            if (!submit(run, std::move(w))) break;
        }
    } catch (const std::bad_alloc &) {
        run.halt(out_of_memory);
    }
    {
        std::lock_guard<std::mutex> g(run.m);
        run.no_more = true;
    }
    run.work_cv.notify_all();
    run.done_cv.notify_all();
}


// Why the header cannot be taken, or "" when it can. A request may give
// TASA_PERIODO, the value held before the call; the other result columns are
// the command's alone.
std::string check_header(const CsvRecord &header, const QuoteOptions &o, Columns &columns)
{
    std::vector<std::string> forged;
    for (const std::string &r : result_names(o.warnings))
        if (r != "TASA_PERIODO") forged.push_back(r);
    std::string usage = take_header(header, o.delimiter, forged, columns);
    if (usage.empty() && o.format == Format::jsonl) usage = check_json_names(columns);
    return usage;
}

// The run's threads, all joined when it ends however it ends: early ends
// halt the run first, so that every thread sees it and comes back.
struct Threads {
    Run &run;
    std::vector<std::thread> all;
    ~Threads() { join(); }
    void join()
    {
        bool running = false;
        for (auto &t : all) running = running || t.joinable();
        // Only the reading thread starts later workers: once it has ended
        // (it is one of `all`), they are all there to look at.
        if (!running)
            for (auto &t : run.later) running = running || t.joinable();
        if (!running) return;
        run.halt();
        for (auto &t : all)
            if (t.joinable()) t.join();
        for (auto &t : run.later)
            if (t.joinable()) t.join();
    }
};

void stop_workers(Run &run, Threads &threads)
{
    run.halt();
    threads.join();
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

// Ends a run that has written no result row: the workers stop, the output
// is left as it was, and `why` is said when there is something to say.
int fail_before_rows(Run &run, Threads &threads, ResultOutput &output, const std::string &why)
{
    stop_workers(run, threads);
    output.abandon();
    if (!why.empty()) std::fprintf(stderr, "veltro quote: %s\n", why.c_str());
    return exit_usage;
}

// Starts the first worker and waits until it has opened its database and
// trace file. Why it cannot quote, or "" when it can.
std::string start_workers(Run &run, Threads &threads)
{
    std::string why;
    try {
        threads.all.emplace_back(worker, std::ref(run));
        std::lock_guard<std::mutex> g(run.m);
        run.spawned = 1;
    } catch (const std::system_error &e) {
        // A limit on threads, or no memory for another one's stack.
        why = std::string(cannot_start_workers) + e.what();
    }
    {
        // A worker may wait in the system for good (a file that never opens):
        // an interruption does not wait for it.
        std::unique_lock<std::mutex> g(run.m);
        run.done_cv.wait(g, [&] { return run.started == threads.all.size() || run.interrupts.signal(); });
    }
    if (!why.empty()) return why;
    if (!run.fatal.empty()) return run.fatal;
    return run.open_error.empty() ? std::string() : database_unusable(run.open_status, run.open_error);
}

// Reads and checks the requests' header, which names the run's columns, and
// writes the results' header. The status to end with when the run cannot go
// on; none when it can.
std::optional<int> take_header(Run &run, Threads &threads, RequestInput &input, Interrupts &interrupts,
                               ResultOutput &output)
{
    CsvRecord header;
    if (!input.next(header)) {
        if (interrupts.signal()) {
            fail_before_rows(run, threads, output, interrupted_before_rows(interrupts.signal()));
            return exit_signal_base + interrupts.signal();
        }
        return fail_before_rows(run, threads, output,
                                input.error().empty() ? "the requests are empty: the first line must name the columns"
                                                      : "cannot read the requests: " + input.error());
    }
    if (std::string usage = check_header(header, run.options, run.columns); !usage.empty())
        return fail_before_rows(run, threads, output, usage);

    std::string head;
    append_header(run.layout, head);
    std::size_t written_rows = 0;
    const ResultOutput::Wrote head_wrote = output.write(head, {head.size()}, written_rows);
    if (head_wrote == ResultOutput::Wrote::closed) {
        stop_workers(run, threads);
        end_as_closed_pipe();
    }
    if (head_wrote == ResultOutput::Wrote::failed) return fail_before_rows(run, threads, output, output.error());
    return std::nullopt;
}

// What the writing thread has written, and how its last write went.
struct Written {
    uint64_t rows = 0;
    uint64_t failed = 0;
    uint64_t done_bytes = 0;  // of the requests, for the progress display
    ResultOutput::Wrote wrote = ResultOutput::Wrote::ok;
};

// Writes the pieces back in the order they were read, each as soon as it is
// done, until the last one or until the run ends early; the progress display
// is kept up to date meanwhile.
void write_in_order(Run &run, ResultOutput &output, Progress &progress, Written &w)
{
    uint64_t next = 0;
    std::optional<std::chrono::steady_clock::time_point> interrupted_at;
    for (;;) {
        std::unique_ptr<Work> work;
        {
            std::unique_lock<std::mutex> g(run.m);
            // The next piece is done; or it never will be (the run ends
            // early and no worker has it, or it was never read).
            auto settled = [&] {
                auto it = run.window.find(next);
                if (it == run.window.end()) return run.no_more || run.stop;
                return it->second->done || (run.stop && !it->second->taken);
            };
            if (!run.done_cv.wait_for(g, std::chrono::milliseconds(250), settled)) {
                if (run.interrupts.signal()) {
                    const auto now = std::chrono::steady_clock::now();
                    if (!interrupted_at) interrupted_at = now;
                    else if (now - *interrupted_at >= interrupt_grace) break;
                }
                g.unlock();
                progress.update(w.rows, w.failed, w.done_bytes);
                continue;
            }
            auto it = run.window.find(next);
            if (it == run.window.end() || !it->second->done) break;
            work = std::move(it->second);
            run.window.erase(it);
            run.in_flight -= work->charge;
        }
        run.space_cv.notify_one();
        ++next;
        std::size_t whole = 0;
        w.wrote = output.write(work->out, work->row_ends, whole);
        w.rows += whole;
        if (w.wrote != ResultOutput::Wrote::ok) {
            run.halt();
            break;
        }
        w.failed += work->failed;
        w.done_bytes += work->piece.text.size();
        progress.update(w.rows, w.failed, w.done_bytes);
        if (held_by(*work) > spare_keep_bytes) {
            std::string().swap(work->piece.text);
            std::string().swap(work->out);
            std::vector<std::size_t>().swap(work->row_ends);
        }
        std::lock_guard<std::mutex> g(run.m);
        run.spare.push_back(std::move(work));
    }
}

// Once every thread has ended: the run's status, the output kept or given
// up, and what there is to say about the run on standard error.
int end_run(const Run &run, const Written &w, Interrupts &interrupts, ResultOutput &output)
{
    if (const int sig = interrupts.signal()) {
        output.abandon();
        std::fprintf(stderr, "veltro quote: %s\n", interrupted(sig, output.rows_written(w.rows, run.rows_read)).c_str());
        return exit_signal_base + sig;
    }
    if (w.wrote == ResultOutput::Wrote::closed) {
        output.abandon();
        end_as_closed_pipe();
    }
    int status = w.failed ? exit_row_failed : exit_ok;
    std::string why;
    if (w.wrote == ResultOutput::Wrote::failed) why = output.error();
    else if (!run.fatal.empty()) why = run.fatal;
    else if (!run.read_error.empty()) why = "reading the requests failed: " + run.read_error;
    if (!why.empty()) {
        output.abandon();
        std::fprintf(stderr, "veltro quote: %s; %s\n", why.c_str(), output.rows_written(w.rows, run.rows_read).c_str());
        status = exit_usage;
    } else if (!output.commit()) {
        std::fprintf(stderr, "veltro quote: %s\n", output.error().c_str());
        status = exit_usage;
    }
    if (run.unopened)
        std::fprintf(stderr, "veltro quote: %u of %u job(s) could not open the database, so the run used %u: %s\n",
                     run.unopened, run.spawned, run.spawned - run.unopened, run.unopened_error.c_str());
    if (run.trace_discarded && !run.options.quiet)
        std::fprintf(stderr,
                     "veltro quote: %lu trace line(s) of concepts that ask for a trace (MSP:Debug) were "
                     "discarded; give --trace FILE to keep them\n",
                     run.trace_discarded);
    if (run.trace_failed)
        std::fprintf(stderr, "veltro quote: %lu trace line(s) could not be written to \"%s\"\n", run.trace_failed,
                     run.options.trace.c_str());
    return status;
}

// The run itself, from the workers' start to the last row written.
int quote_requests(const QuoteOptions &o, Interrupts &interrupts, RequestFile &in, ResultOutput &output)
{
    install_stop_handler();
    Run run(o, interrupts);
    interrupts.set_notifier([&run] { run.halt(); });
    // No signal may reach the run once it is gone.
    struct Unnotify {
        Interrupts &i;
        ~Unnotify() { i.set_notifier(nullptr); }
    } unnotify{interrupts};
    Threads threads{run, {}};
    std::string why = start_workers(run, threads);
    if (const int sig = interrupts.signal()) {
        bool all_started;
        {
            std::lock_guard<std::mutex> g(run.m);
            all_started = run.started == threads.all.size();
        }
        // A worker still opening its files cannot be joined, nor stopped but
        // with the process; no row has been read and nothing written yet.
        if (!all_started) {
            output.abandon();
            std::fprintf(stderr, "veltro quote: %s\n", interrupted_before_rows(sig).c_str());
            std::fflush(stderr);
            std::_Exit(exit_signal_base + sig);
        }
        fail_before_rows(run, threads, output, interrupted_before_rows(sig));
        return exit_signal_base + sig;
    }
    if (!why.empty()) return fail_before_rows(run, threads, output, why);

    RequestInput input(in.fd, o.delimiter, interrupts.wake_fd(), o.max_record);
    if (std::optional<int> status = take_header(run, threads, input, interrupts, output)) return *status;
    input.set_record_cost(record_cost(run.layout));

    // The header's bytes count as done; the input is the reading thread's from here on.
    Written written;
    written.done_bytes = input.consumed();
    Progress progress(o.quiet, requests_size(in));
    try {
        threads.all.emplace_back(read_requests, std::ref(run), std::ref(input));
    } catch (const std::system_error &e) {
        return fail_before_rows(run, threads, output, std::string(cannot_start_reader) + e.what());
    }
    write_in_order(run, output, progress, written);
    if (const int sig = interrupts.signal()) {
        std::unique_lock<std::mutex> g(run.m);
        if (!run.done_cv.wait_for(g, interrupt_grace, [&] { return run.ended == run.spawned; })) {
            // A worker waiting on a server that does not answer cannot be
            // joined, nor stopped but with the process: the rows written
            // so far stand, whole.
            output.abandon();
            std::fprintf(stderr, "veltro quote: %s\n",
                         interrupted(sig, output.rows_written(written.rows, run.rows_read)).c_str());
            std::fflush(stderr);
            std::_Exit(exit_signal_base + sig);
        }
    }
    for (auto &t : threads.all) t.join();
    for (auto &t : run.later) t.join();
    progress.finish(written.rows, written.failed, written.done_bytes);
    return end_run(run, written, interrupts, output);
}

}  // namespace

int run_quote(const QuoteOptions &o)
{
    handle_write_signals_as_errors();
    give_back_large_blocks();
    // Signals are the waiting thread's from here on, before any file of the
    // run exists, so that an interruption can never leave one behind.
    Interrupts interrupts;
    RequestFile in;
    if (std::string why = open_requests(o.requests, in); !why.empty()) {
        std::fprintf(stderr, "veltro quote: %s\n", why.c_str());
        return exit_usage;
    }
    if (std::string why = results_are_another_file(o.output, o.db); !why.empty()) {
        std::fprintf(stderr, "veltro quote: %s\n", why.c_str());
        return exit_usage;
    }
    if (std::string why = planted_link(o.trace); !o.trace.empty() && !why.empty()) {
        std::fprintf(stderr, "veltro quote: cannot open trace file \"%s\" for appending: %s\n",
                     shown_name(o.trace).c_str(), why.c_str());
        return exit_usage;
    }
    ResultOutput output;
    if (!output.open(o.output)) {
        std::fprintf(stderr, "veltro quote: %s\n", output.error().c_str());
        return exit_usage;
    }
    if (o.format == Format::table) output.hold_as_table();
    if (std::string why = trace_is_another_file(o.trace, o.db, in.fd, o.requests, output.replaced(), o.output);
        !why.empty()) {
        output.abandon();
        std::fprintf(stderr, "veltro quote: %s\n", why.c_str());
        return exit_usage;
    }
    try {
        return quote_requests(o, interrupts, in, output);
    } catch (const std::bad_alloc &) {
        output.abandon();
        std::fprintf(stderr, "veltro quote: %s\n", out_of_memory);
        return exit_usage;
    }
}

}  // namespace veltro::cli
