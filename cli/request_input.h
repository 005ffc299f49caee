// The requests as they come in: a file or a pipe, read in large blocks and
// cut into records or into pieces of whole records.
//
// A piece is what one worker quotes at a time: up to a number of records or
// of bytes, whichever comes first, always ending where a record begins
// afresh (record_cutter.h), so that a worker can read it alone. When the
// input stalls (rows typed or piped slowly), the records read so far go out
// as a piece of their own after a short pause instead of waiting for more.
//
// The reading thread only cuts: splitting into fields is for whoever reads
// the piece (PieceReader).
#ifndef VELTRO_CLI_REQUEST_INPUT_H
#define VELTRO_CLI_REQUEST_INPUT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "csv_record.h"
#include "record_cutter.h"

namespace veltro::cli {

struct Piece {
    std::string text;     // whole records, as read
    long first_line = 0;  // the line the text begins on
    std::size_t records = 0;
    std::size_t held = 0;  // what its records hold while in flight (RecordCost)
    // The line of each record, when they are not the lines that follow
    // first_line (the rows of a piece shared out among jobs).
    std::vector<long> lines;
};

// What a record holds in memory while its piece is in flight, from the
// bytes of its text, the fields it holds (counted by its delimiters, an
// upper bound) and the record itself. Text alone unless told otherwise.
struct RecordCost {
    std::size_t per_byte = 1;
    std::size_t per_field = 0;
    std::size_t per_record = 0;
};

// The most a line may hold unless told otherwise (--max-record): the header
// line and every record, quoted line ends included.
constexpr std::size_t default_max_record_bytes = std::size_t{16} << 20;

// "16 MiB", "64 KiB", "1000 bytes".
std::string size_text(std::size_t bytes);

class RequestInput {
public:
    // Reads `fd` (not closed here). A byte of `wake_fd` readable, when it is
    // not -1, ends any wait for input (an interruption). A record, the
    // header included, that goes on past `max_record` bytes fails the
    // reading (error() names its line): input without line ends, /dev/zero,
    // is never taken whole into memory.
    //
    // When `fd` is a regular file, its size at the start is what it must
    // give: a file that ends before that (another program cut it short
    // while it was read) fails the reading once the whole records before
    // the cut are taken, and the record the cut went through is not taken.
    RequestInput(int fd, char delimiter, int wake_fd = -1, std::size_t max_record = default_max_record_bytes);

    // The next record, split. False at the end of the input, on a read
    // error or a record too long (error() says which) or when woken.
    bool next(CsvRecord &record);

    enum class Got { piece, end, failed, woken };
    // The next piece of at most max_records records, or of records that
    // hold about max_bytes by the cost given (a single record may hold
    // more); at least one record. The whole records read before a failure
    // come out as a piece first; the next call then says `failed`.
    Got next_piece(Piece &piece, std::size_t max_records, std::size_t max_bytes);
    void set_record_cost(const RecordCost &cost) { cost_ = cost; }

    const std::string &error() const { return error_; }
    // Bytes taken from the input so far.
    std::uint64_t consumed() const { return consumed_; }

    // How long the input may stall before the records read go out.
    static constexpr std::chrono::milliseconds stall{100};

private:
    enum class Read { more, end, failed, woken, idle };
    // Reads what is there; waits at most `wait` (negative: for ever).
    // `failed` also when the record being read is already too long.
    Read read_more(std::chrono::milliseconds wait);
    void drop_read_text();
    // Whether the file ended short of what it held at the start.
    bool cut_short();
    // Whether the record holds more than the bound, its line end aside.
    bool longer_than_bound(const RecordSpan &span) const;
    // Fails the reading at the record on `line`, too long; true.
    bool too_long(long line);

    int fd_;
    int wake_fd_;
    char delim_;
    std::size_t max_record_;
    // A regular file's size when the reading began; -1 for anything else.
    long long size_at_start_ = -1;
    std::uint64_t read_ = 0;  // bytes read from fd_
    bool failed_ = false;     // a read failed: only whole records are cut
    bool stopped_ = false;    // a record was too long: nothing more is taken
    RecordCost cost_;
    // The text the cutter works on: the input read and not yet taken.
    const char *text() const { return buf_.data() + start_; }
    std::size_t text_size() const { return buf_.size() - start_; }

    std::string buf_;         // input read; what is before start_ is taken
    std::unique_ptr<char[]> chunk_;  // what one read takes, before it joins buf_
    std::size_t start_ = 0;
    bool at_end_ = false;
    bool started_ = false;  // the byte order mark has been looked for
    RecordCutter cutter_;
    RecordSplitter splitter_;
    std::string error_;
    std::uint64_t consumed_ = 0;
};

// Reads the records of a piece, as a worker does.
class PieceReader {
public:
    PieceReader(const Piece &piece, char delimiter, RecordSplitter &splitter);
    bool next(CsvRecord &record);

private:
    const Piece &piece_;
    RecordCutter cutter_;
    RecordSplitter &splitter_;
    std::size_t read_ = 0;  // records read so far
};

}  // namespace veltro::cli

#endif
