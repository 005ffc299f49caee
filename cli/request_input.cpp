/*
 * Turns a descriptor into CSV records, one at a time (next) or as pieces of whole records
 * (next_piece) that a PieceReader later cuts again and splits. Both ways loop alike: the cutter
 * looks for a record in the buffered text, and read_more appends a block when it needs more. Text
 * taken is counted in consumed_ and then dropped, which moves the buffer's start and the cutter's
 * position together. A failed read sets failed_ and at_end_, so whole records already buffered
 * still come out, while a record over the bound also sets stopped_, which ends everything at once.
 */
#include "request_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltro::cli {

namespace {

constexpr std::size_t block = 1 << 20;

}  // namespace

std::string size_text(std::size_t bytes)
{
    // The largest unit that divides evenly is used, so nothing is rounded: 1572864 bytes give
    // "1536 KiB", not "1.5 MiB".
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

bool RequestInput::longer_than_bound(const RecordSpan &span) const
{
    if (span.bad) return false;
    std::size_t end = span.end;
    // Takes off at most one line end of two characters: with a bound of 10, a record of 12 bytes
    // ending in "\r\n" still fits.
    for (int k = 0; k < 2 && end > span.begin && (text()[end - 1] == '\n' || text()[end - 1] == '\r'); ++k) --end;
    return end - span.begin > max_record_;
}

bool RequestInput::too_long(long line)
{
    error_ = "line " + std::to_string(line) + " is longer than " + size_text(max_record_) +
             ", the most a record may hold (--max-record)";
    // at_end_ keeps read_more from touching the descriptor again, and stopped_ makes next and
    // next_piece refuse at their first line.
    failed_ = at_end_ = stopped_ = true;
    return true;
}

RequestInput::RequestInput(int fd, char delimiter, int wake_fd, std::size_t max_record)
    : fd_(fd), wake_fd_(wake_fd), delim_(delimiter), max_record_(max_record), cutter_(delimiter), splitter_(delimiter)
{
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // What is before the descriptor's offset (`< file` after a read) is
        // not the requests'.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        // With 100 bytes in the file and the offset at 40, 60 are expected. An offset past the end
        // gives a negative number, which turns the check in cut_short off.
        size_at_start_ = static_cast<long long>(st.st_size) - (at > 0 ? at : 0);
    }
}

bool RequestInput::cut_short()
{
    if (size_at_start_ < 0) return false;
    // Only a shortfall counts: a file that grew while it was read passes.
    if (read_ < static_cast<std::uint64_t>(size_at_start_)) {
        error_ = "the requests file ended at byte " + std::to_string(read_) + ", though it held " +
                 std::to_string(size_at_start_) + " bytes when the reading began: another program cut it short; " +
                 "the rows from line " + std::to_string(cutter_.line()) + " on were not read";
        return true;
    }
    return false;
}

RequestInput::Read RequestInput::read_more(std::chrono::milliseconds wait)
{
    if (at_end_) return failed_ ? Read::failed : Read::end;
    // The record being read has no end within the bound: what comes next
    // cannot make it whole.
    if (text_size() - cutter_.position() > max_record_ + 2) {
        // The 2 bytes above the bound leave room for a "\r\n", which longer_than_bound does not
        // count either.
        too_long(cutter_.line());
        return Read::failed;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const nfds_t n = wake_fd_ >= 0 ? 2 : 1;
    for (;;) {
        const int r = ::poll(fds, n, wait.count() < 0 ? -1 : static_cast<int>(wait.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;  // a descriptor poll cannot wait on is read all the same
        if (r == 0) return Read::idle;
        // Looked at before the input, so an interruption wins even when there is text to read.
        if (n == 2 && fds[1].revents) return Read::woken;
        break;
    }
    if (!chunk_) chunk_.reset(new char[block]);
    for (;;) {
        const ssize_t got = ::read(fd_, chunk_.get(), block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error_ = std::strerror(errno);
            // stopped_ stays false here: the whole records still in the buffer can be taken before
            // the failure is reported.
            failed_ = at_end_ = true;
            return Read::failed;
        }
        if (got == 0) {
            at_end_ = true;
            if (!cut_short()) return Read::end;
            failed_ = true;
            return Read::failed;
        }
        read_ += static_cast<std::uint64_t>(got);
        buf_.append(chunk_.get(), static_cast<std::size_t>(got));
        break;
    }
    if (!started_ && (buf_.size() >= 3 || at_end_)) {
        // A spreadsheet's byte order mark is not part of the first column's name.
        started_ = true;
        if (buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            buf_.erase(0, 3);
            // These bytes never pass the cutter, so they are counted as consumed here.
            consumed_ += 3;
        }
    }
    return Read::more;
}

void RequestInput::drop_read_text()
{
    const std::size_t done = cutter_.position();
    if (done == 0) return;
    start_ += done;
    cutter_.drop(done);
    // The text read is given back when it is most of the buffer, so that
    // taking a piece never moves the rest of a block.
    if (start_ > buf_.size() / 2) {
        // Moves the text, so spans and pointers into it must be used up before this call.
        buf_.erase(0, start_);
        start_ = 0;
    }
}

bool RequestInput::next(CsvRecord &record)
{
    if (stopped_) return false;
    RecordSpan span;
    for (;;) {
        if (!started_ && !at_end_) {
            // Wait for the byte order mark to be looked for before cutting.
            const Read r = read_more(std::chrono::milliseconds(-1));
            if (r == Read::failed || r == Read::woken) return false;
            continue;
        }
        // The cutter is told of the end only when it is a true one. After a failure, the text left
        // without a line end may be half a record and must not pass for a whole one.
        const RecordCutter::Step step = cutter_.next(text(), text_size(), at_end_ && !failed_, span);
        if (step == RecordCutter::Step::record) {
            if (longer_than_bound(span) && too_long(span.line)) return false;
            splitter_.split(text(), span, record);
            // Kept because drop_read_text moves the cutter's position back.
            const std::size_t before = cutter_.position();
            drop_read_text();
            consumed_ += before;
            return true;
        }
        if (step == RecordCutter::Step::end) return false;
        const Read r = read_more(std::chrono::milliseconds(-1));
        if (r == Read::failed || r == Read::woken) return false;
    }
}

RequestInput::Got RequestInput::next_piece(Piece &piece, std::size_t max_records, std::size_t max_bytes)
{
    if (stopped_) return Got::failed;
    piece.text.clear();
    piece.lines.clear();
    piece.records = 0;
    piece.held = 0;
    piece.first_line = cutter_.line();
    RecordSpan span;
    // The piece's text so far is from 0 to the cutter's position.
    std::size_t fields_held = 0, held_before = 0;
    // With costs of 1 per byte, 16 per field and 64 per record, two records of four fields in 100
    // bytes hold 100 + 128 + 128 = 356.
    auto held = [&] { return cost_.per_byte * cutter_.position() + fields_held + cost_.per_record * piece.records; };
    auto cut = [&] {
        const std::size_t n = cutter_.position();
        piece.text.assign(text(), n);
        // Worked out before the drop, since held() depends on the cutter's position.
        piece.held = held();
        consumed_ += n;
        drop_read_text();
        return Got::piece;
    };
    for (;;) {
        if (!started_ && !at_end_) {
            const Read r = read_more(std::chrono::milliseconds(-1));
            if (r == Read::failed) return Got::failed;
            if (r == Read::woken) return Got::woken;
            continue;
        }
        const std::size_t before = cutter_.position();
        // Asked before the cutter moves on: if the next record proves too long, the piece has to
        // end here, and can do so only if this is a safe place.
        const bool safe_before = cutter_.safe_to_cut();
        const RecordCutter::Step step = cutter_.next(text(), text_size(), at_end_ && !failed_, span);
        if (step == RecordCutter::Step::record) {
            if (longer_than_bound(span) && too_long(span.line)) {
                // The records before it go out; it does not.
                if (piece.records == 0 || !safe_before) return Got::failed;
                piece.text.assign(text(), before);
                piece.held = held_before;
                consumed_ += before;
                return Got::piece;
            }
            ++piece.records;
            if (cost_.per_field)
                fields_held += cost_.per_field * (1 + static_cast<std::size_t>(
                                                          std::count(text() + span.begin, text() + span.end, delim_)));
            // Both limits wait for a safe place to cut, so a piece may go past them.
            if (cutter_.safe_to_cut() && (piece.records >= max_records || held() >= max_bytes)) return cut();
            held_before = held();
            continue;
        }
        if (step == RecordCutter::Step::end) return piece.records ? cut() : Got::end;
        // More is needed. Records already read go out if the input stalls,
        // or if the record still to come is already larger than a piece.
        const bool can_wait = piece.records > 0 && cutter_.safe_to_cut();
        if (can_wait && text_size() - cutter_.position() > max_bytes) return cut();
        // The short wait applies only when there is something to send out; otherwise it waits
        // without limit. Read::idle therefore always finds records that can be cut.
        const Read r = read_more(can_wait ? stall : std::chrono::milliseconds(-1));
        if (r == Read::idle) return cut();
        // The whole records before the failure go out first.
        if (r == Read::failed) return piece.records && cutter_.safe_to_cut() ? cut() : Got::failed;
        if (r == Read::woken) return Got::woken;
    }
}

// Keeps references to the piece and the splitter, so both must outlive the reader.
PieceReader::PieceReader(const Piece &piece, char delimiter, RecordSplitter &splitter)
    : piece_(piece), cutter_(delimiter, piece.first_line), splitter_(splitter)
{
}

bool PieceReader::next(CsvRecord &record)
{
    RecordSpan span;
    // The piece's text is complete, so its end counts as the end of input, and a last record
    // without a line end is still given.
    if (cutter_.next(piece_.text.data(), piece_.text.size(), true, span) != RecordCutter::Step::record) return false;
    splitter_.split(piece_.text.data(), span, record);
    // When the piece lists its own lines, they replace the numbers the cutter counted from
    // first_line.
    if (read_ < piece_.lines.size()) record.line = piece_.lines[read_];
    ++read_;
    return true;
}

}  // namespace veltro::cli
