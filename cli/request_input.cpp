#include "request_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <poll.h>
#include <unistd.h>

namespace veltro::cli {

namespace {

constexpr std::size_t block = 1 << 20;

}  // namespace

RequestInput::RequestInput(int fd, char delimiter, int wake_fd)
    : fd_(fd), wake_fd_(wake_fd), delim_(delimiter), cutter_(delimiter), splitter_(delimiter)
{
}

RequestInput::Read RequestInput::read_more(std::chrono::milliseconds wait)
{
    if (at_end_) return Read::end;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const nfds_t n = wake_fd_ >= 0 ? 2 : 1;
    for (;;) {
        const int r = ::poll(fds, n, wait.count() < 0 ? -1 : static_cast<int>(wait.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;  // a descriptor poll cannot wait on is read all the same
        if (r == 0) return Read::idle;
        if (n == 2 && fds[1].revents) return Read::woken;
        break;
    }
    if (!chunk_) chunk_.reset(new char[block]);
    for (;;) {
        const ssize_t got = ::read(fd_, chunk_.get(), block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error_ = std::strerror(errno);
            at_end_ = true;
            return Read::failed;
        }
        if (got == 0) {
            at_end_ = true;
            return Read::end;
        }
        buf_.append(chunk_.get(), static_cast<std::size_t>(got));
        break;
    }
    if (!started_ && (buf_.size() >= 3 || at_end_)) {
        // A spreadsheet's byte order mark is not part of the first column's name.
        started_ = true;
        if (buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            buf_.erase(0, 3);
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
        buf_.erase(0, start_);
        start_ = 0;
    }
}

bool RequestInput::next(CsvRecord &record)
{
    RecordSpan span;
    for (;;) {
        if (!started_ && !at_end_) {
            // Wait for the byte order mark to be looked for before cutting.
            const Read r = read_more(std::chrono::milliseconds(-1));
            if (r == Read::failed || r == Read::woken) return false;
            continue;
        }
        const RecordCutter::Step step = cutter_.next(text(), text_size(), at_end_, span);
        if (step == RecordCutter::Step::record) {
            splitter_.split(text(), span, record);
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
    piece.text.clear();
    piece.records = 0;
    piece.held = 0;
    piece.first_line = cutter_.line();
    RecordSpan span;
    // The piece's text so far is from 0 to the cutter's position.
    std::size_t fields_held = 0;
    auto held = [&] { return cost_.per_byte * cutter_.position() + fields_held + cost_.per_record * piece.records; };
    auto cut = [&] {
        const std::size_t n = cutter_.position();
        piece.text.assign(text(), n);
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
        const RecordCutter::Step step = cutter_.next(text(), text_size(), at_end_, span);
        if (step == RecordCutter::Step::record) {
            ++piece.records;
            if (cost_.per_field)
                fields_held += cost_.per_field * (1 + static_cast<std::size_t>(
                                                          std::count(text() + span.begin, text() + span.end, delim_)));
            if (cutter_.safe_to_cut() && (piece.records >= max_records || held() >= max_bytes)) return cut();
            continue;
        }
        if (step == RecordCutter::Step::end) return piece.records ? cut() : Got::end;
        // More is needed. Records already read go out if the input stalls,
        // or if the record still to come is already larger than a piece.
        const bool can_wait = piece.records > 0 && cutter_.safe_to_cut();
        if (can_wait && text_size() - cutter_.position() > max_bytes) return cut();
        const Read r = read_more(can_wait ? stall : std::chrono::milliseconds(-1));
        if (r == Read::idle) return cut();
        if (r == Read::failed) return Got::failed;
        if (r == Read::woken) return Got::woken;
    }
}

PieceReader::PieceReader(const Piece &piece, char delimiter, RecordSplitter &splitter)
    : piece_(piece), cutter_(delimiter, piece.first_line), splitter_(splitter)
{
}

bool PieceReader::next(CsvRecord &record)
{
    RecordSpan span;
    if (cutter_.next(piece_.text.data(), piece_.text.size(), true, span) != RecordCutter::Step::record) return false;
    splitter_.split(piece_.text.data(), span, record);
    return true;
}

}  // namespace veltro::cli
