// veltro quote: a stream of loan requests in, a stream of installments out.
//
// HOW IT WORKS. One thread reads the requests, cuts them into pieces of
// whole records (request_input.h) and shares each piece's rows out among the
// jobs by loan (loan_routing.h); N workers, each with its own
// records, database connection and trace file as the module requires, quote
// the pieces (piece_quoting.h); the main thread writes the pieces back in the
// order they were read (ordered_pipeline.h, which also keeps the rows in
// flight within a memory budget). The output does not depend on N.
//
// What this file holds is the command's policy: when workers start, what
// their failing to open means, when the run stops, and with which status
// and words.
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
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <veltro/dalvora.h>

#include "commands.h"
#include "file_identity.h"
#include "interrupts.h"
#include "loan_routing.h"
#include "ordered_pipeline.h"
#include "piece_quoting.h"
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

const char *const out_of_memory = "out of memory";
const char *const cannot_start_workers = "cannot start the workers: ";
const char *const cannot_start_reader = "cannot start the thread that reads the requests: ";
// Room kept for why the run ends early (out_of_memory and the like).
constexpr std::size_t fatal_room = 64;
// Once interrupted, the run waits this long for the workers' calls in
// progress; a call waiting on a server that does not answer is not waited
// for.
constexpr auto interrupt_grace = std::chrono::milliseconds(750);

// The workers as the run starts and ends them. Workers are started as the
// input needs them: the first before any row is read, one more for each
// further 256 requests read, up to --jobs. The first
// one's open failing stops the run; a later one's leaves the run to the
// others, and is said at the end.
struct Crew {
    unsigned started = 0;        // workers that have tried to open
    unsigned ended = 0;          // workers whose thread function has returned
    unsigned spawned = 0;        // workers whose thread was made
    unsigned unopened = 0;       // later workers that could not open
    std::string unopened_error;  // why the first of them could not
    // The threads of the later workers: made by the reading thread alone,
    // so that once it is joined they may be looked at without the lock.
    std::vector<std::thread> later;
    std::string open_error;  // why the first worker cannot quote
    dalvora_status open_status = DALVORA_OK;
    TraceCounts trace;  // of the workers that have ended
};

struct Run {
    // Set before any thread of the run starts, and only read from then on.
    const QuoteOptions &options;
    Columns columns;
    ResultLayout layout;
    Interrupts &interrupts;

    // pipe.m guards the pipeline's fields and every field below: the run's
    // own state is changed where the pipeline's is, and the run's threads
    // wait for the workers' start and end on pipe.done_cv. Once every
    // thread is joined they are read without it.
    Pipeline pipe;
    std::string fatal;       // why it ends early, when nothing else says
    std::string read_error;  // why the requests could not be read whole
    uint64_t rows_read = 0;  // rows handed to the workers
    Crew crew;

    Run(const QuoteOptions &o, Interrupts &i)
        : options(o), interrupts(i), pipe(static_cast<std::size_t>(o.jobs) * pieces_per_worker, o.jobs)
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
            std::lock_guard<std::mutex> g(pipe.m);
            pipe.stop = true;
            if (why && fatal.empty()) fatal = why;
        }
        interrupts.wake();
        pipe.wake_all();
    }
};

// Quotes the pieces handed over until there are no more or the run ends.
// Nothing may leave a thread's function: an exception there ends the process.
void quote_pieces(Run &run, unsigned route)
{
    try {
        WorkerStore store(run.options.delimiter);
        for (;;) {
            const Task t = take_work(run.pipe, route);
            if (!t.work) break;
            try {
                quote_piece(run.layout, store, t.piece(), t.answer());
            } catch (const std::bad_alloc &) {
                // The piece will never be done: the writer must not wait
                // for it, and the trace must not tell of rows never written.
                abandon_piece();
                give_up(run.pipe, t);
                run.halt(out_of_memory);
                break;
            }
            settle(run.pipe, t);
            store.trim();
        }
    } catch (const std::bad_alloc &) {
        run.halt(out_of_memory);
    }
}

// `route`: the share of the loans the worker takes first (loan_routing.h).
void worker(Run &run, unsigned route)
{
    // Named, so that a look at the process's threads tells them apart.
    pthread_setname_np(pthread_self(), "veltro-job");
    std::string error;
    dalvora_status status = DALVORA_OK;
    const bool had_memory = open_worker(run.options.db, run.options.trace, error, status);
    {
        std::lock_guard<std::mutex> g(run.pipe.m);
        Crew &crew = run.crew;
        ++crew.started;
        if (!had_memory) {
            // Said before the start is counted as done, so that no row is read.
            run.pipe.stop = true;
            if (run.fatal.empty()) run.fatal = out_of_memory;
        } else if (!error.empty() && crew.started > 1) {
            // Another worker has its connection: the run goes on with fewer.
            if (crew.unopened++ == 0) crew.unopened_error = std::move(error);
        } else if (!error.empty() && crew.open_error.empty()) {
            crew.open_error = std::move(error);
            crew.open_status = status;
        }
    }
    if (!had_memory) run.halt();
    run.pipe.done_cv.notify_all();

    if (had_memory && status == DALVORA_OK) quote_pieces(run, route);
    {
        const TraceCounts counts = trace_counts();
        std::lock_guard<std::mutex> g(run.pipe.m);
        run.crew.trace.discarded += counts.discarded;
        run.crew.trace.failed += counts.failed;
    }
    close_worker();
    {
        std::lock_guard<std::mutex> g(run.pipe.m);
        ++run.crew.ended;
    }
    run.pipe.done_cv.notify_all();
}

// Starts workers up to one per piece_records requests read, `rows` with the
// piece at hand, and at most --jobs: a piece shared out among the jobs is
// still one worker's work while it is small. Called with run.pipe.m held. A
// thread that cannot be made leaves the run to the workers it has.
void more_workers(Run &run, uint64_t rows)
{
    while (run.crew.spawned < run.options.jobs && uint64_t{run.crew.spawned} * piece_records < rows) {
        try {
            run.crew.later.emplace_back(worker, std::ref(run), run.crew.spawned);
            ++run.crew.spawned;
        } catch (const std::system_error &) {
            return;
        }
    }
}

// Hands a piece to the workers once there is room for it, with room for
// formatting one of its rows. False when the run ends early.
bool submit(Run &run, std::unique_ptr<Work> w)
{
    return submit(run.pipe, std::move(w), row_working_bytes(run.layout), [&run](const Work &in) {
        run.rows_read += in.piece.records;
        more_workers(run, run.rows_read);
    });
}

void read_requests(Run &run, RequestInput &input)
{
    pthread_setname_np(pthread_self(), "veltro-read");
    try {
        LoanRouter router(run.options.jobs, run.columns.at[static_cast<std::size_t>(Field::empleado)],
                          run.options.delimiter);
        // A piece shared out gives each job a part of about a piece's rows;
        // its bytes grow less, so that the budget still holds several
        // pieces in flight for the writer to wait on none.
        const std::size_t records = piece_records * router.routes();
        const std::size_t bytes = piece_bytes * std::min(router.routes(), 4u);
        // Requests whose loans already lie together (a file sorted by
        // employee, as many hosts write it) gain nothing from sharing out:
        // each piece's loans are near in the file already, and larger pieces
        // copied into parts only cost. After two pieces that went almost
        // whole to one job, pieces are read as without routing, and one in
        // 64 is shared out again to learn whether the order still holds; it
        // is read no larger than the others, since a piece that went whole
        // to one job would keep the writer waiting for that job alone.
        unsigned lopsided = 0;  // pieces in a row that routing did not help
        uint64_t plain = 0;     // pieces read whole since then
        for (uint64_t seq = 0;; ++seq) {
            std::unique_ptr<Work> w = empty_work(run.pipe);
            w->seq = seq;
            const bool large = lopsided < 2, route = large || ++plain % 64 == 0;
            const RequestInput::Got got =
                input.next_piece(w->piece, large ? records : piece_records, large ? bytes : piece_bytes);
            if (got == RequestInput::Got::failed) {
                std::lock_guard<std::mutex> g(run.pipe.m);
                run.read_error = input.error();
            }
            if (got != RequestInput::Got::piece) break;
            w->shared = route && router.share_out(w->piece, w->parts, w->route_of_row);
            // A piece that cannot be shared out (a quoted or faulty record)
            // is quoted whole by one job, which a large piece would keep the
            // writer waiting for: it counts as one routing does not help.
            if (route && w->piece.records > 1) lopsided = !w->shared || router.lopsided() ? lopsided + 1 : 0;
            if (!submit(run, std::move(w))) break;
        }
    } catch (const std::bad_alloc &) {
        run.halt(out_of_memory);
    }
    end_input(run.pipe);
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
            for (auto &t : run.crew.later) running = running || t.joinable();
        if (!running) return;
        run.halt();
        for (auto &t : all)
            if (t.joinable()) t.join();
        for (auto &t : run.crew.later)
            if (t.joinable()) t.join();
    }
};

void stop_workers(Run &run, Threads &threads)
{
    run.halt();
    threads.join();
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
        threads.all.emplace_back(worker, std::ref(run), 0u);
        std::lock_guard<std::mutex> g(run.pipe.m);
        run.crew.spawned = 1;
    } catch (const std::system_error &e) {
        // A limit on threads, or no memory for another one's stack.
        why = std::string(cannot_start_workers) + e.what();
    }
    {
        // A worker may wait in the system for good (a file that never opens):
        // an interruption does not wait for it.
        std::unique_lock<std::mutex> g(run.pipe.m);
        run.pipe.done_cv.wait(g, [&] { return run.crew.started == threads.all.size() || run.interrupts.signal(); });
    }
    if (!why.empty()) return why;
    if (!run.fatal.empty()) return run.fatal;
    return run.crew.open_error.empty() ? std::string() : database_unusable(run.crew.open_status, run.crew.open_error);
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
        return fail_before_rows(run, threads, output, unreadable_header(input.error()));
    }
    if (std::string usage = check_header(header, run.layout, run.columns); !usage.empty())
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
        const Next got = next_in_order(run.pipe, next, std::chrono::milliseconds(250), work);
        if (got == Next::waiting) {
            if (run.interrupts.signal()) {
                const auto now = std::chrono::steady_clock::now();
                if (!interrupted_at) interrupted_at = now;
                else if (now - *interrupted_at >= interrupt_grace) break;
            }
            progress.update(w.rows, w.failed, w.done_bytes);
            continue;
        }
        if (got == Next::end) break;
        ++next;
        std::size_t whole = 0;
        w.wrote = output.write(work->answer.out, work->answer.row_ends, whole);
        w.rows += whole;
        if (w.wrote != ResultOutput::Wrote::ok) {
            run.halt();
            break;
        }
        w.failed += work->answer.failed;
        w.done_bytes += work->piece.text.size();
        progress.update(w.rows, w.failed, w.done_bytes);
        recycle(run.pipe, std::move(work));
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
    else if (!run.read_error.empty()) why = unreadable_requests(run.read_error);
    if (!why.empty()) {
        output.abandon();
        std::fprintf(stderr, "veltro quote: %s; %s\n", why.c_str(), output.rows_written(w.rows, run.rows_read).c_str());
        status = exit_usage;
    } else if (!output.commit()) {
        std::fprintf(stderr, "veltro quote: %s\n", output.error().c_str());
        status = exit_usage;
    }
    const Crew &crew = run.crew;
    if (crew.unopened)
        std::fprintf(stderr, "veltro quote: %u of %u job(s) could not open the database, so the run used %u: %s\n",
                     crew.unopened, crew.spawned, crew.spawned - crew.unopened, crew.unopened_error.c_str());
    if (crew.trace.discarded && !run.options.quiet)
        std::fprintf(stderr,
                     "veltro quote: %lu trace line(s) of concepts that ask for a trace (MSP:Debug) were "
                     "discarded; give --trace FILE to keep them\n",
                     crew.trace.discarded);
    if (crew.trace.failed)
        std::fprintf(stderr, "veltro quote: %lu trace line(s) could not be written to \"%s\"\n", crew.trace.failed,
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
            std::lock_guard<std::mutex> g(run.pipe.m);
            all_started = run.crew.started == threads.all.size();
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
        std::unique_lock<std::mutex> g(run.pipe.m);
        if (!run.pipe.done_cv.wait_for(g, interrupt_grace, [&] { return run.crew.ended == run.crew.spawned; })) {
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
    for (auto &t : run.crew.later) t.join();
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
