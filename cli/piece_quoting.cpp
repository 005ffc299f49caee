#include "piece_quoting.h"

#include <algorithm>
#include <new>

#include <veltro/runtime.h>

#include "request.h"
#include "request_file.h"

namespace veltro::cli {

namespace {

// A worker writes its held trace out between calls once it grows past this.
constexpr std::size_t trace_release_bytes = std::size_t{4} << 20;
// Should the data library ever fail an open without a word, the run still
// stops: the failure is the status, not the text.
const char *const open_failed_silently = "the data library gave no reason";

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

}  // namespace

std::size_t WorkerStore::held_bytes() const
{
    std::size_t n = rows.capacity() * sizeof(CsvRecord) + results.capacity() * sizeof(RowResult) +
                    key_texts.capacity() * sizeof(std::string) + keys.capacity() * sizeof(dalvora_loan_key);
    for (const CsvRecord &r : rows) n += r.held_bytes();
    for (const RowResult &r : results) n += r.error.capacity() + r.warning.capacity();
    for (const std::string &k : key_texts) n += k.capacity();
    return n;
}

void WorkerStore::trim()
{
    if (held_bytes() <= store_keep_bytes) return;
    rows = {};
    results = {};
    key_texts = {};
    keys = {};
}

std::string check_header(const CsvRecord &header, const ResultLayout &layout, Columns &columns)
{
    std::vector<std::string> forged;
    for (const std::string &r : result_names(layout.warnings))
        if (r != "TASA_PERIODO") forged.push_back(r);
    std::string usage = take_header(header, layout.input_delimiter, forged, columns);
    if (usage.empty() && layout.format == Format::jsonl) usage = check_json_names(columns);
    return usage;
}

std::string unreadable_header(const std::string &input_error)
{
    return input_error.empty() ? "the requests are empty: the first line must name the columns"
                               : "cannot read the requests: " + input_error;
}

std::string unreadable_requests(const std::string &input_error) { return "reading the requests failed: " + input_error; }

RecordCost record_cost(const ResultLayout &layout)
{
    RecordCost c;
    c.per_byte = 3;
    c.per_field = sizeof(std::size_t);
    c.per_record = sizeof(CsvRecord) + sizeof(RowResult) + sizeof(std::size_t) + 3 * sizeof(std::string) +
                   sizeof(dalvora_loan_key) + row_bytes_beyond_text(layout);
    return c;
}

void quote_piece(const ResultLayout &layout, WorkerStore &st, const Piece &piece, PieceAnswer &answer)
{
    const Columns &columns = *layout.columns;
    PieceReader reader(piece, layout.input_delimiter, st.splitter);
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
    announce_loans(columns, st, n);
    dalvora_hold_trace();
    std::size_t released = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::string unwritable;
        if (layout.format == Format::jsonl) unwritable = json_unwritable_texts(st.rows[i], columns);
        if (unwritable.empty()) {
            quote_row(st.rows[i], columns, layout.warnings, st.values, st.results[i]);
        } else {
            st.results[i] = RowResult();
            st.results[i].error = std::move(unwritable);
        }
        // Written out between calls, the hold goes on, so that each later
        // call's lines are still one piece.
        if (dalvora_trace_held_bytes() > trace_release_bytes) {
            mark_trace_lost(st, released, i + 1, dalvora_release_trace());
            released = i + 1;
            dalvora_hold_trace();
        }
    }
    mark_trace_lost(st, released, n, dalvora_release_trace());
    dalvora_end_batch();

    answer.out.clear();
    answer.row_ends.clear();
    answer.failed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        append_row(layout, st.rows[i], st.results[i], answer.out);
        answer.row_ends.push_back(answer.out.size());
        if (!st.results[i].error.empty()) ++answer.failed;
    }
}

void abandon_piece()
{
    dalvora_drop_trace();
    dalvora_end_batch();
}

bool open_worker(const std::string &db, const std::string &trace, std::string &error, dalvora_status &status)
{
    if (vrt_thread_start() != 0) return false;
    status = dalvora_open_database(db.c_str());
    if (status == DALVORA_OK && !trace.empty() && dalvora_open_trace(trace.c_str()) != DALVORA_OK)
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

TraceCounts trace_counts()
{
    TraceCounts c;
    c.discarded = dalvora_trace_discarded();
    c.failed = dalvora_trace_failed();
    return c;
}

void close_worker()
{
    dalvora_close();
    vrt_thread_end();
}

}  // namespace veltro::cli
