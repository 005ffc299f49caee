// Quoting a piece of request rows on a worker's thread, with the host
// libraries: the thread's own records, database connection and trace file,
// as the module requires.
//
// A worker opens once (open_worker), quotes any number of pieces with the
// same WorkerStore, whose storage grows to the widest piece and is reused,
// and closes once (close_worker), on the thread that opened. Between pieces
// the worker may wait as long as it likes: nothing of a piece stays open.
//
// A row that cannot be computed still gives its result row, with the reason
// in ERROR. The module's stop (a failed query of the scheduled payments)
// reaches the handler on the worker's own thread and fails that row alone
// (install_stop_handler, once, before any worker quotes). A call's trace
// records are held and written with the rest of its piece, so that no other
// call's lines come between them; when they cannot be written, the rows that
// made them say so.
#ifndef VELTRO_CLI_PIECE_QUOTING_H
#define VELTRO_CLI_PIECE_QUOTING_H

#include <cstddef>
#include <string>
#include <vector>

#include <veltro/dalvora.h>

#include "call_values.h"
#include "csv_record.h"
#include "ordered_pipeline.h"
#include "quote_row.h"
#include "request_input.h"
#include "result_writer.h"

namespace veltro::cli {

// A worker keeps at most this much of its rows' storage from piece to
// piece: beyond, a wide piece's storage is given back.
constexpr std::size_t store_keep_bytes = piece_bytes;

// What a worker keeps from piece to piece: its rows, results and keys grow
// to the largest piece and are then reused, so that the worker's own code
// allocates nothing per row from then on. A run as a whole still
// allocates: SQLite inside every statement, and the pipeline a node for
// every piece.
struct WorkerStore {
    explicit WorkerStore(char delimiter) : splitter(delimiter) {}
    RecordSplitter splitter;
    std::vector<CsvRecord> rows;
    std::vector<RowResult> results;
    CallValues values;                   // of the row at hand, for its notes
    std::vector<std::string> key_texts;  // the loans' keys, zero-terminated
    std::vector<dalvora_loan_key> keys;

    // The storage it keeps, used or not.
    std::size_t held_bytes() const;
    // Gives back what a wide piece made it grow to.
    void trim();
};

// Why the requests' header cannot be quoted as `layout` says (its input
// delimiter, format and notes), or "" when it can; `columns` gets the
// header's columns (those the layout is to point at). A request may give TASA_PERIODO, the value
// held before the call; the other result columns are the command's alone.
std::string check_header(const CsvRecord &header, const ResultLayout &layout, Columns &columns);

// Why the requests cannot be quoted: their header could not be read (with
// the reading's error, "" when there was none: the requests are empty), or
// the rows after it could not.
std::string unreadable_header(const std::string &input_error);
std::string unreadable_requests(const std::string &input_error);

// What a row holds while its piece is in flight: its text in the piece, its
// fields split out and copied into the result, where each field ends, and
// the row's own records, keys and result columns.
RecordCost record_cost(const ResultLayout &layout);

// Quotes the rows of `piece` (whole records of the requests laid out as
// `layout` says: its columns, delimiters, format and notes) into `answer`,
// one result row each, in order. Throws std::bad_alloc when memory runs out:
// then abandon_piece().
void quote_piece(const ResultLayout &layout, WorkerStore &store, const Piece &piece, PieceAnswer &answer);
// Ends a piece that quote_piece left halfway: the trace must not tell of
// rows never written.
void abandon_piece();

// Makes the thread's instances, opens its database and trace file (none
// when `trace` is empty), and says how that went: false when memory ran
// out, otherwise why the worker cannot quote in `error` (empty when it can).
bool open_worker(const std::string &db, const std::string &trace, std::string &error, dalvora_status &status);

// The trace lines the thread's calls could not keep.
struct TraceCounts {
    unsigned long discarded = 0;  // asked for with no trace file
    unsigned long failed = 0;     // could not be written
};
TraceCounts trace_counts();

// Closes what open_worker opened, on the same thread; also after a failed open.
void close_worker();

}  // namespace veltro::cli

#endif
