#include "endpoints.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>

#include "cli/explain_json.h"
#include "cli/nearest_name.h"
#include "cli/ordered_pipeline.h"
#include "cli/piece_quoting.h"
#include "cli/request_file.h"
#include "cli/request.h"
#include "cli/request_input.h"
#include "cli/result_writer.h"
#include "openapi.h"
#include "request_json.h"

namespace veltro::cli::serve {

namespace {

using Json = nlohmann::ordered_json;

const char *const not_quoted_for_memory = "out of memory: the piece could not be quoted";

// The requests' layout over HTTP: the command's defaults.
ResultLayout layout_for(Format format, const Columns &columns)
{
    ResultLayout l;
    l.format = format;
    l.columns = &columns;
    return l;
}

// Quotes the pieces, each with its own layout, on the pool's workers.
// A single piece is quoted by `own`, the calling thread's worker, when it
// has one: the hand-off to the pool and back would cost more than the quote.
void quote_pieces(WorkerPool &pool, const std::vector<Piece> &pieces, const std::vector<const ResultLayout *> &layouts,
                  std::vector<PieceAnswer> &answers, Worker *own)
{
    answers.assign(pieces.size(), PieceAnswer());
    auto task = [&](Worker &w, std::size_t i) {
        try {
            quote_piece(*layouts[i], w.store, pieces[i], answers[i]);
        } catch (const std::bad_alloc &) {
            abandon_piece();
            answers[i].out.clear();
            answers[i].row_ends.clear();
            answers[i].failed = pieces[i].records;
        }
    };
    if (own && pieces.size() == 1) {
        task(*own, 0);
        own->store.trim();
        return;
    }
    pool.run(pieces.size(), task);
}

}  // namespace

QuotedBody::QuotedBody(WorkerPool &pool, const ResultLayout &layout, std::string header, std::size_t ahead,
                       BodyCharge charge, std::unique_ptr<BodyFile> file, std::unique_ptr<RequestInput> input)
    : pool_(pool), layout_(layout), header_(std::move(header)), ahead_(std::max<std::size_t>(ahead, 1)),
      charge_(charge), file_(std::move(file)), input_(std::move(input))
{
}

QuotedBody::~QuotedBody()
{
    {
        std::lock_guard<std::mutex> g(m_);
        abandoned_ = true;
    }
    pool_.end(job_);
    give_back(charge_.bytes);
}

void QuotedBody::give_back(std::size_t bytes)
{
    bytes = std::min(bytes, charge_.bytes);
    if (bytes == 0 || !charge_.admission) return;
    charge_.admission->give_back(bytes);
    charge_.bytes -= bytes;
}

bool QuotedBody::hand_on(std::size_t sent)
{
    while (!cut_ && slots_.size() < sent + ahead_) {
        auto slot = std::make_unique<Slot>();
        const RequestInput::Got got = input_->next_piece(slot->piece, piece_records, piece_bytes);
        if (got != RequestInput::Got::piece) {
            // The body was read whole before: only a fault of the system
            // can stop it now.
            cut_ = true;
            input_.reset();
            file_.reset();
            if (got != RequestInput::Got::end) return false;
            break;
        }
        file_->drop_read();
        Slot *s = slot.get();
        slots_.push_back(std::move(slot));
        pool_.add(job_, [this, s](Worker &w) {
            bool quoted = false;
            {
                std::lock_guard<std::mutex> g(m_);
                if (abandoned_) return;
            }
            try {
                quote_piece(layout_, w.store, s->piece, s->answer);
                quoted = true;
            } catch (const std::bad_alloc &) {
                abandon_piece();
            }
            std::lock_guard<std::mutex> g(m_);
            s->settled = true;
            s->quoted = quoted;
            settled_cv_.notify_all();
        });
    }
    return true;
}

long QuotedBody::read(char *to, std::size_t max)
{
    for (;;) {
        const std::string *text = &header_;
        if (part_ > 0) {
            Slot &slot = *slots_[part_ - 1];
            std::unique_lock<std::mutex> g(m_);
            settled_cv_.wait(g, [&] { return slot.settled; });
            if (!slot.quoted) return -1;
            text = &slot.answer.out;
        }
        if (offset_ < text->size()) {
            const std::size_t n = std::min(max, text->size() - offset_);
            std::memcpy(to, text->data() + offset_, n);
            offset_ += n;
            return static_cast<long>(n);
        }
        if (part_ > 0) {
            // Sent: its rows are counted and its texts given back.
            Slot &slot = *slots_[part_ - 1];
            rows_ += slot.answer.row_ends.size();
            failed_ += slot.answer.failed;
            give_back(slot.piece.text.size());
            // Let go whole: a string assigned an empty one keeps its buffer,
            // so every piece and answer sent stayed held to the end.
            slots_[part_ - 1].reset();
        }
        if (!hand_on(part_)) return -1;
        if (part_ == slots_.size()) return 0;
        ++part_;
        offset_ = 0;
    }
}

Answer error_answer(unsigned status, const std::string &why)
{
    Answer a;
    a.status = status;
    a.body = Json{{"error", why}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    return a;
}

Answer quote_csv(WorkerPool &pool, std::unique_ptr<BodyFile> body, BodyCharge charge)
{
    // The charge is the body's from here on, whatever the answer.
    struct Unspent {
        BodyCharge &c;
        ~Unspent()
        {
            if (c.admission && c.bytes) c.admission->give_back(c.bytes);
        }
    } unspent{charge};
    if (std::string why = body->rewind(); !why.empty()) return error_answer(503, why);
    Columns columns;
    const ResultLayout layout = layout_for(Format::csv, columns);
    {
        // The whole body is read once before any row is answered, so that
        // one that cannot be read is a 400, not an answer cut short; it is
        // cut again as its answer goes.
        RequestInput input(body->fd(), ',');
        CsvRecord header;
        if (!input.next(header)) return error_answer(400, unreadable_header(input.error()));
        if (std::string usage = check_header(header, layout, columns); !usage.empty()) return error_answer(400, usage);
        input.set_record_cost(record_cost(layout));
        Piece scratch;
        RequestInput::Got got;
        while ((got = input.next_piece(scratch, piece_records, piece_bytes)) == RequestInput::Got::piece) {
        }
        if (got == RequestInput::Got::failed) return error_answer(400, unreadable_requests(input.error()));
    }
    if (std::string why = body->rewind(); !why.empty()) return error_answer(503, why);
    auto input = std::make_unique<RequestInput>(body->fd(), ',');
    CsvRecord header;
    if (!input->next(header)) return error_answer(400, unreadable_header(input->error()));
    input->set_record_cost(record_cost(layout));

    Answer a;
    a.content_type = "text/csv; charset=utf-8";
    std::string head;
    append_header(layout, head);
    // The layout's columns must outlive the answer: the body keeps them.
    auto kept = std::make_shared<std::pair<Columns, ResultLayout>>(std::move(columns), layout);
    kept->second.columns = &kept->first;
    // A couple of pieces a worker are quoted ahead of the sending: enough to
    // keep them all busy, few enough that the answer is never held whole.
    std::unique_ptr<QuotedBody> made(
        new QuotedBody(pool, kept->second, std::move(head), 2 * pool.size(), charge, std::move(body), std::move(input)));
    // The charge is the answer's from here on, given back once however it
    // ends: a shared pointer that fails to be made deletes what it was given.
    charge.bytes = 0;
    a.streamed = std::shared_ptr<QuotedBody>(made.release(), [kept](QuotedBody *b) { delete b; });
    return a;
}

namespace {

// The requests of a JSON body, checked and cut into pieces; "" or why the
// body is refused.
struct JsonPieces {
    JsonRequests requests;
    std::vector<Columns> columns;  // one per group
    std::vector<ResultLayout> layouts;
    std::vector<Piece> pieces;
    std::vector<const ResultLayout *> piece_layouts;
};

// Whether column `k` of the header is one of the request's fields.
bool names_a_field(const Columns &columns, std::size_t k)
{
    for (const std::size_t at : columns.at)
        if (at == k) return true;
    return false;
}

std::vector<std::string> header_names(const CsvRecord &header)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < header.size(); ++i) names.emplace_back(header.field(i));
    return names;
}

// The header rules: quote's for quoting, explain's for explaining.
std::string header_problem(const CsvRecord &header, const ResultLayout &layout, Columns &columns)
{
    if (layout.format == Format::jsonl) return check_header(header, layout, columns);
    std::string usage = take_header(header, ',', {}, columns);
    if (usage.empty()) usage = json_unwritable_names(columns);
    return usage;
}

// Why a group's header cannot be quoted ("" when it can), its columns
// mapped in `columns`.
std::string check_group_header(const RequestGroup &group, bool array, const ResultLayout &layout, Columns &columns)
{
    const std::string who = array ? "request " + std::to_string(group.first) : "the request";
    Piece head;
    head.text = group.header;
    head.records = 1;
    RecordSplitter splitter(',');
    PieceReader reader(head, ',', splitter);
    CsvRecord header;
    reader.next(header);
    // Every key must be a request column: a misspelt one would otherwise be
    // carried through, and the field it meant left empty.
    Columns keys;
    map_columns(header_names(header), keys);
    for (std::size_t k = 0; k < keys.names.size(); ++k)
        if (!names_a_field(keys, k)) {
            std::string why = who + ": \"" + keys.names[k] + "\" is not a request column";
            if (const std::string meant = nearest_name(keys.names[k], request_column_names()); !meant.empty())
                why += "; did you mean " + meant + "?";
            return why;
        }
    if (std::string usage = header_problem(header, layout, columns); !usage.empty()) return who + ": " + usage;
    return {};
}

// The last header that passed its checks on this thread, and its columns:
// a portal sends the same keys in the same order request after request, and
// the checks cost as much as the quote of a row.
struct PassedHeader {
    Format format = Format::csv;
    std::string text;  // empty: none yet
    Columns columns;
};

std::string cut_json(const std::string &body, Format format, JsonPieces &p)
{
    thread_local PassedHeader passed;
    if (std::string why = read_json_requests(body, p.requests); !why.empty()) return why;
    const std::size_t n = p.requests.groups.size();
    p.columns.resize(n);
    p.layouts.reserve(n);
    for (std::size_t g = 0; g < n; ++g) {
        const RequestGroup &group = p.requests.groups[g];
        p.layouts.push_back(layout_for(format, p.columns[g]));
        const ResultLayout &layout = p.layouts.back();
        if (!passed.text.empty() && passed.format == format && passed.text == group.header) {
            p.columns[g] = passed.columns;
        } else {
            if (std::string why = check_group_header(group, p.requests.array, layout, p.columns[g]); !why.empty())
                return why;
            passed.text.clear();
            passed.columns = p.columns[g];
            passed.format = format;
            passed.text = group.header;
        }
        // The group's rows, at most a piece's worth at a time.
        std::size_t at = 0;
        long line = group.first;
        while (at < group.rows.size()) {
            Piece piece;
            piece.first_line = line;
            std::size_t end = at;
            while (end < group.rows.size() && piece.records < piece_records) {
                end = group.rows.find('\n', end) + 1;
                ++piece.records;
            }
            piece.text.assign(group.rows, at, end - at);
            line += static_cast<long>(piece.records);
            at = end;
            p.pieces.push_back(std::move(piece));
            p.piece_layouts.push_back(&layout);
        }
    }
    return {};
}

}  // namespace

Answer quote_json(WorkerPool &pool, const std::string &body, Worker *own)
{
    JsonPieces p;
    if (std::string why = cut_json(body, Format::jsonl, p); !why.empty()) return error_answer(400, why);
    std::vector<PieceAnswer> answers;
    quote_pieces(pool, p.pieces, p.piece_layouts, answers, own);
    Answer a;
    if (p.requests.array) a.body += '[';
    bool first = true;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].row_ends.size() != p.pieces[i].records) return error_answer(503, not_quoted_for_memory);
        std::size_t from = 0;
        for (const std::size_t end : answers[i].row_ends) {
            if (!first) a.body += ',';
            first = false;
            // Each row is a line of JSON: the object without its line end.
            a.body.append(answers[i].out, from, end - from - 1);
            from = end;
        }
        a.rows += answers[i].row_ends.size();
        a.failed += answers[i].failed;
    }
    if (p.requests.array) a.body += ']';
    a.body += '\n';
    return a;
}

Answer explain(WorkerPool &pool, const std::string &body)
{
    JsonPieces p;
    if (std::string why = cut_json(body, Format::json, p); !why.empty()) return error_answer(400, why);
    if (p.requests.array) return error_answer(400, "explain takes one request object, not an array");
    Answer a;
    pool.run(1, [&](Worker &w, std::size_t) {
        try {
            PieceReader reader(p.pieces[0], ',', w.store.splitter);
            if (w.store.rows.empty()) w.store.rows.emplace_back();
            CsvRecord &row = w.store.rows[0];
            reader.next(row);
            bool failed = false;
            a.body = explain_as_json(row, p.columns[0], w.explain_values, failed);
            a.failed = failed ? 1 : 0;
            a.rows = 1;
        } catch (const std::bad_alloc &) {
            a.body.clear();
        }
    });
    if (a.body.empty()) return error_answer(503, not_quoted_for_memory);
    return a;
}

Answer healthz()
{
    Answer a;
    a.body = "{\"status\":\"ok\"}\n";
    return a;
}

Answer readyz(const std::string &db)
{
    // A connection of its own, opened and closed on a thread of its own:
    // the workers' are not taken from the requests, and the calling thread
    // may hold one that a second opened on it would end.
    std::string why;
    try {
        std::thread([&] {
            if (vrt_thread_start() != 0) {
                why = "out of memory";
                return;
            }
            const dalvora_status st = dalvora_open_database(db.c_str());
            if (st != DALVORA_OK) why = database_unusable(st, dalvora_message());
            dalvora_close();
            vrt_thread_end();
        }).join();
    } catch (const std::system_error &) {
        why = "cannot start a thread to read the database";
    }
    if (!why.empty()) {
        Answer a = error_answer(503, why);
        a.body = Json{{"status", "unavailable"}, {"error", why}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        return a;
    }
    Answer a;
    a.body = "{\"status\":\"ready\"}\n";
    return a;
}

Answer openapi()
{
    Answer a;
    a.body = std::string(openapi_document());
    return a;
}

}  // namespace veltro::cli::serve
