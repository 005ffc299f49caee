// veltro quote: a stream of loan requests in, a stream of installments out.
//
// HOW IT WORKS. One thread reads the requests and cuts them into batches;
// N workers, each with its own records, database connection and trace file
// as the module requires, compute whole batches; the main thread writes the
// batches back in the order they were read. At most a fixed number of
// batches is in flight at any time, so memory does not grow with the input,
// and the output does not depend on N.
//
// A row that cannot be computed still gives its result row, with the reason
// in ERROR. The module's stop (a failed query of the scheduled payments)
// reaches the handler below on the worker's own thread and fails that row
// alone.
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <veltro/dalvora.h>
#include <veltro/records.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "commands.h"
#include "csv_reader.h"
#include "csv_writer.h"
#include "number_text.h"
#include "progress.h"
#include "request.h"

namespace veltro::cli {

namespace {

constexpr std::size_t batch_rows = 256;
constexpr std::size_t batches_per_worker = 4;

// MSP:TASA_PERIODO holds this NaN when the request gave no value: the module
// writes a finite rate or nothing, so the NaN still being there afterwards
// means the field was left alone.
constexpr uint64_t no_tasa_bits = 0x7ff8'0000'7e1a'0001ULL;

thread_local bool stopped = false;
thread_local std::string stop_message;

void on_stop(const char *message, void *)
{
    stopped = true;
    stop_message = message ? message : "";
}

struct Batch {
    uint64_t seq = 0;
    std::vector<CsvRecord> rows;
    std::string out;
    uint64_t count = 0;   // rows in the batch
    uint64_t failed = 0;
    bool done = false;
};

struct Shared {
    const QuoteOptions &options;
    const Columns &columns;

    std::mutex m;
    std::condition_variable work_cv;   // workers wait for a batch
    std::condition_variable done_cv;   // the writer waits for the next batch
    std::condition_variable space_cv;  // the reader waits for room
    std::deque<Batch *> todo;
    std::map<uint64_t, std::unique_ptr<Batch>> window;  // read and not yet written
    std::size_t max_window;
    bool no_more = false;  // the reader has handed over its last batch
    bool abort = false;
    // Batches already written, for the reader to fill again: in the steady
    // state no row, field or output text is allocated or freed, and nothing
    // one thread allocated is freed by another, where threads would queue on
    // each other's memory arenas.
    std::vector<std::unique_ptr<Batch>> spare;
    std::string read_error;

    unsigned started = 0;
    std::string open_error;
    unsigned long trace_discarded = 0;
    unsigned long trace_failed = 0;

    Shared(const QuoteOptions &o, const Columns &c) : options(o), columns(c), max_window(o.jobs * batches_per_worker) {}
};

uint64_t real_bits(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// One result row: the request as given, then CUOTA, TASA_PERIODO, ERROR.
void compute_row(const CsvRecord &row, const Columns &columns, Batch &batch)
{
    std::string cuota, tasa, error;
    Filled f = fill_request(row, columns);
    if (f.ok) {
        unsigned char *msp = dalvora_record(DALVORA_MSP);
        if (!f.has_tasa) {
            double sentinel;
            std::memcpy(&sentinel, &no_tasa_bits, sizeof sentinel);
            vr_store_real(msp, VR_MSP_TASA_PERIODO, sentinel);
        }
        stopped = false;
        const unsigned long trace_failed_before = dalvora_trace_failed();
        VELTRO();
        const unsigned long trace_lost = dalvora_trace_failed() - trace_failed_before;
        const double c = vr_load_real(msp, VR_MSP_CUOTA);
        const double t = vr_load_real(msp, VR_MSP_TASA_PERIODO);
        if (stopped) {
            error = "line " + std::to_string(row.line) + ": the payments already scheduled for employee \"" +
                    row.fields[columns.at[static_cast<std::size_t>(Field::empleado)]] + "\", loan \"" +
                    row.fields[columns.at[static_cast<std::size_t>(Field::n_prestamo)]] +
                    "\" could not be read, so no installment was computed: " + stop_message;
        } else if (!std::isfinite(c)) {
            error = "line " + std::to_string(row.line) + ": the calculation gave no finite installment";
        } else {
            cuota = whole_text(c);
            if (real_bits(t) != no_tasa_bits && std::isfinite(t)) tasa = real_text(t);
            // The installment stands, but the trace that was asked for is
            // short: the row says so rather than pass as complete.
            if (trace_lost)
                error = "line " + std::to_string(row.line) + ": the installment was computed, but " +
                        std::to_string(trace_lost) + " of its trace lines could not be written: " +
                        dalvora_trace_error();
        }
    } else {
        error = f.error;
    }
    if (!error.empty()) ++batch.failed;

    // A row of the wrong width is padded or cut to the header's, so that the
    // result columns always stand in the same place.
    const std::size_t width = columns.names.size();
    for (std::size_t i = 0; i < width; ++i)
        csv_append_field(batch.out, i < row.fields.size() ? std::string_view(row.fields[i]) : std::string_view(),
                         i == 0);
    csv_append_field(batch.out, cuota, width == 0);
    csv_append_field(batch.out, tasa, false);
    csv_append_field(batch.out, error, false);
    batch.out += '\n';
}

void worker(Shared &s)
{
    vrt_thread_start();
    std::string error;
    if (dalvora_open_database(s.options.db.c_str()) != DALVORA_OK)
        error = dalvora_message();
    else if (!s.options.trace.empty() && dalvora_open_trace(s.options.trace.c_str()) != DALVORA_OK)
        error = dalvora_message();
    {
        std::lock_guard<std::mutex> g(s.m);
        ++s.started;
        if (!error.empty() && s.open_error.empty()) s.open_error = error;
    }
    s.done_cv.notify_all();

    if (error.empty()) {
        for (;;) {
            Batch *b;
            {
                std::unique_lock<std::mutex> g(s.m);
                s.work_cv.wait(g, [&] { return !s.todo.empty() || s.no_more || s.abort; });
                if (s.todo.empty() || s.abort) break;
                b = s.todo.front();
                s.todo.pop_front();
            }
            // One read of the database for the whole batch, not one per row.
            dalvora_begin_batch();
            for (const CsvRecord &row : b->rows) compute_row(row, s.columns, *b);
            dalvora_end_batch();
            // The rows stay as they are: the reading thread, which allocated
            // them, frees them when it fills the batch again.
            b->count = b->rows.size();
            {
                std::lock_guard<std::mutex> g(s.m);
                b->done = true;
            }
            s.done_cv.notify_all();
        }
    }
    {
        std::lock_guard<std::mutex> g(s.m);
        s.trace_discarded += dalvora_trace_discarded();
        s.trace_failed += dalvora_trace_failed();
    }
    dalvora_close();
    vrt_thread_end();
}

// False once the command has been stopped: nothing more is wanted.
bool submit(Shared &s, std::unique_ptr<Batch> b)
{
    std::unique_lock<std::mutex> g(s.m);
    s.space_cv.wait(g, [&] { return s.window.size() < s.max_window || s.abort; });
    if (s.abort) return false;
    Batch *raw = b.get();
    s.window.emplace(b->seq, std::move(b));
    s.todo.push_back(raw);
    s.work_cv.notify_one();
    return true;
}

// A batch to fill: a written one if there is one, emptied here on the
// reading thread, which allocated its rows.
std::unique_ptr<Batch> empty_batch(Shared &s)
{
    std::unique_ptr<Batch> b;
    {
        std::lock_guard<std::mutex> g(s.m);
        if (!s.spare.empty()) {
            b = std::move(s.spare.back());
            s.spare.pop_back();
        }
    }
    if (!b) return std::make_unique<Batch>();
    b->rows.clear();
    b->out.clear();
    b->count = b->failed = 0;
    b->done = false;
    return b;
}

void read_requests(Shared &s, CsvReader &reader)
{
    uint64_t seq = 0;
    auto b = empty_batch(s);
    CsvRecord record;
    while (reader.next(record)) {
        b->rows.push_back(std::move(record));
        if (b->rows.size() == batch_rows) {
            b->seq = seq++;
            if (!submit(s, std::move(b))) break;
            b = empty_batch(s);
        }
    }
    if (b && !b->rows.empty()) {
        b->seq = seq++;
        submit(s, std::move(b));
    }
    {
        std::lock_guard<std::mutex> g(s.m);
        s.read_error = reader.read_error();
        s.no_more = true;
    }
    s.work_cv.notify_all();
    s.done_cv.notify_all();
}

// Closes the input file unless it is standard input.
struct Input {
    std::FILE *f = nullptr;
    bool owned = false;
    ~Input()
    {
        if (owned && f) std::fclose(f);
    }
};

void stop_workers(Shared &s, std::vector<std::thread> &workers)
{
    {
        std::lock_guard<std::mutex> g(s.m);
        s.abort = true;
    }
    s.work_cv.notify_all();
    s.space_cv.notify_all();
    for (auto &w : workers) w.join();
}

}  // namespace

int run_quote(const QuoteOptions &o)
{
    Input in;
    if (o.requests == "-") {
        in.f = stdin;
    } else {
        in.f = std::fopen(o.requests.c_str(), "rb");
        if (!in.f) {
            std::fprintf(stderr, "veltro quote: cannot open the requests \"%s\": %s\n", o.requests.c_str(),
                         std::strerror(errno));
            return exit_usage;
        }
        in.owned = true;
    }
    static char in_buffer[1 << 16];
    std::setvbuf(in.f, in_buffer, _IOFBF, sizeof in_buffer);

#ifdef SIGPIPE
    // A reader that goes away is an error to report, not a signal to die of.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    vrt_set_stop_handler(on_stop, nullptr);
    Columns columns;
    Shared s(o, columns);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < o.jobs; ++i) workers.emplace_back(worker, std::ref(s));
    {
        std::unique_lock<std::mutex> g(s.m);
        s.done_cv.wait(g, [&] { return s.started == o.jobs; });
    }
    if (!s.open_error.empty()) {
        stop_workers(s, workers);
        std::fprintf(stderr, "veltro quote: %s\n", s.open_error.c_str());
        return exit_usage;
    }

    CsvReader reader(in.f);
    CsvRecord header;
    std::string usage;
    if (!reader.next(header)) {
        usage = reader.read_error().empty() ? "the requests are empty: the first line must name the columns"
                                            : "cannot read the requests: " + reader.read_error();
    } else if (!header.problem.empty()) {
        usage = "the header line cannot be read: " + header.problem;
    } else {
        usage = map_columns(header.fields, columns);
    }
    if (!usage.empty()) {
        stop_workers(s, workers);
        std::fprintf(stderr, "veltro quote: %s\n", usage.c_str());
        return exit_usage;
    }

    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    std::string head;
    for (std::size_t i = 0; i < header.fields.size(); ++i) csv_append_field(head, header.fields[i], i == 0);
    csv_append_field(head, "CUOTA", header.fields.empty());
    csv_append_field(head, "TASA_PERIODO", false);
    csv_append_field(head, "ERROR", false);
    head += '\n';
    std::fwrite(head.data(), 1, head.size(), stdout);

    std::thread reading(read_requests, std::ref(s), std::ref(reader));
    Progress progress;
    uint64_t rows = 0, failed = 0, next = 0;
    int write_error = 0;
    for (;;) {
        std::unique_ptr<Batch> b;
        {
            std::unique_lock<std::mutex> g(s.m);
            auto ready = [&] {
                auto it = s.window.find(next);
                return (it != s.window.end() && it->second->done) || (s.no_more && s.window.empty());
            };
            if (!s.done_cv.wait_for(g, std::chrono::milliseconds(250), ready)) {
                g.unlock();
                progress.update(rows, failed);
                continue;
            }
            auto it = s.window.find(next);
            if (it == s.window.end()) break;  // all read and all written
            b = std::move(it->second);
            s.window.erase(it);
        }
        s.space_cv.notify_one();
        ++next;
        if (std::fwrite(b->out.data(), 1, b->out.size(), stdout) != b->out.size() || std::ferror(stdout)) {
            // Nobody reads the results any more (a closed pipe, a full disk):
            // stop at once rather than compute what cannot be delivered.
            write_error = errno;
            stop_workers(s, workers);
            break;
        }
        rows += b->count;
        failed += b->failed;
        progress.update(rows, failed);
        std::lock_guard<std::mutex> g(s.m);
        s.spare.push_back(std::move(b));
    }
    reading.join();
    for (auto &w : workers)
        if (w.joinable()) w.join();
    progress.finish(rows, failed);

    int status = failed ? exit_row_failed : exit_ok;
    if (!s.read_error.empty()) {
        std::fprintf(stderr, "veltro quote: reading the requests failed: %s\n", s.read_error.c_str());
        status = exit_usage;
    }
    if (!write_error && (std::fflush(stdout) != 0 || std::ferror(stdout))) write_error = errno ? errno : EIO;
    if (write_error) {
        std::fprintf(stderr, "veltro quote: cannot write the results: %s\n", std::strerror(write_error));
        status = exit_usage;
    }
    if (s.trace_discarded)
        std::fprintf(stderr,
                     "veltro quote: %lu trace line(s) of concepts that ask for a trace (MSP:Debug) were discarded; "
                     "give --trace FILE to keep them\n",
                     s.trace_discarded);
    if (s.trace_failed)
        std::fprintf(stderr, "veltro quote: %lu trace line(s) could not be written to \"%s\"\n", s.trace_failed,
                     o.trace.c_str());
    return status;
}

}  // namespace veltro::cli
