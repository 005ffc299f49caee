#include "record_cutter.h"

#include <array>

namespace veltro::cli {

namespace {

// The bytes the scan stops at; every other byte is passed over in a tight loop.
struct Stops {
    std::array<bool, 256> at{};
    Stops()
    {
        at[static_cast<unsigned char>('"')] = true;
        at[static_cast<unsigned char>('\n')] = true;
        at[static_cast<unsigned char>('\r')] = true;
    }
};
const Stops stops;

std::size_t skip(const char *text, std::size_t i, std::size_t size)
{
    while (i < size && !stops.at[static_cast<unsigned char>(text[i])]) ++i;
    return i;
}

// Where the line that i is on ends (its terminator), or size.
std::size_t terminator(const char *text, std::size_t i, std::size_t size)
{
    while (i < size && text[i] != '\n' && text[i] != '\r') ++i;
    return i;
}

}  // namespace

RecordCutter::RecordCutter(char delimiter, long first_line) : delim_(delimiter), line_(first_line) {}

void RecordCutter::drop(std::size_t bytes)
{
    pos_ -= bytes;
    no_cut_before_ = no_cut_before_ > bytes ? no_cut_before_ - bytes : 0;
}

RecordCutter::Step RecordCutter::next(const char *text, std::size_t size, bool at_end, RecordSpan &span)
{
    for (;;) {
        const std::size_t begin = pos_;
        if (begin >= size) return at_end ? Step::end : Step::need_more;

        // A line that is nothing but its end is no record.
        if (text[begin] == '\n') {
            ++pos_;
            ++line_;
            continue;
        }
        if (text[begin] == '\r') {
            if (begin + 1 >= size && !at_end) return Step::need_more;
            pos_ += begin + 1 < size && text[begin + 1] == '\n' ? 2 : 1;
            ++line_;
            continue;
        }

        State state = State::unquoted;
        bool quoted = false;             // a quote was met
        std::size_t lines = 0;           // lines of the record ended so far
        std::size_t first_line_end = 0;  // where the record's first line ends
        std::size_t i = begin;
        // A record that needed more text goes on from where its scan
        // stopped, so that a long one costs time in proportion to its length.
        if (resume_.valid) {
            state = resume_.state;
            quoted = resume_.quoted;
            lines = resume_.lines;
            first_line_end = begin + resume_.first_line_end;
            i = begin + resume_.at;
        }
        resume_.valid = false;
        // Asks for more text; the scan will go on at `at` in `in`.
        auto wait = [&](State in, std::size_t at) {
            resume_ = {true, in, quoted, lines, first_line_end - begin, at - begin};
            if (lines == 0) resume_.first_line_end = 0;
            return Step::need_more;
        };
        // Ends the physical line whose terminator starts at i; false when the
        // text stops before it can be told whether a CR stands alone.
        auto end_line = [&](std::size_t &at) {
            if (text[at] == '\r' && at + 1 >= size && !at_end) return false;
            at += text[at] == '\r' && at + 1 < size && text[at + 1] == '\n' ? 2 : 1;
            if (++lines == 1) first_line_end = at;
            return true;
        };
        // A bad record: the lines looked at are its span, and cutting starts
        // again with its second line.
        auto bad = [&](std::size_t span_end) {
            span = {begin, span_end, line_, true};
            if (lines == 0) first_line_end = span_end;
            pos_ = first_line_end;
            ++line_;
            if (span_end > no_cut_before_) no_cut_before_ = span_end;
            return Step::record;
        };
        // A fault from `at` on spoils the record: the line it is on is the
        // last the record looks at.
        auto fault = [&](std::size_t at) {
            std::size_t e = terminator(text, at, size);
            if (e >= size) return at_end ? bad(size) : wait(State::fault, e);
            const std::size_t terminator_at = e;
            if (!end_line(e)) return wait(State::fault, terminator_at);
            return bad(e);
        };
        if (state == State::fault) return fault(i);

        for (;;) {
            if (state == State::unquoted) {
                i = skip(text, i, size);
                if (i >= size) {
                    if (!at_end) return wait(state, i);
                    span = {begin, size, line_, false, quoted};
                    pos_ = size;
                    line_ += static_cast<long>(lines) + 1;
                    return Step::record;
                }
                if (text[i] == '"') {
                    // A quote opens a value only as the value's first byte.
                    if (i == begin || text[i - 1] == delim_) {
                        state = State::quoted;
                        quoted = true;
                        ++i;
                        continue;
                    }
                    return fault(i + 1);
                }
                // A line end outside quotes ends the record.
                if (!end_line(i)) return wait(state, i);
                span = {begin, i, line_, false, quoted};
                pos_ = i;
                line_ += static_cast<long>(lines);
                return Step::record;
            }

            // Inside quotes: line ends are part of the value, a doubled quote
            // is a quote, and a single one closes the value.
            i = skip(text, i, size);
            if (i >= size) {
                if (!at_end) return wait(state, i);
                return bad(size);
            }
            if (text[i] != '"') {
                if (!end_line(i)) return wait(state, i);
                if (lines > max_record_lines || i - begin > max_record_bytes) return bad(i);
                continue;
            }
            if (i + 1 >= size) {
                if (!at_end) return wait(state, i);
                span = {begin, size, line_, false};
                pos_ = size;
                line_ += static_cast<long>(lines) + 1;
                return Step::record;
            }
            const char after = text[i + 1];
            if (after == '"') {
                i += 2;
                continue;
            }
            if (after == delim_) {
                state = State::unquoted;
                i += 2;
                continue;
            }
            if (after == '\n' || after == '\r') {
                const std::size_t quote = i++;
                if (!end_line(i)) return wait(state, quote);
                span = {begin, i, line_, false};
                pos_ = i;
                line_ += static_cast<long>(lines);
                return Step::record;
            }
            // Anything else after a closing quote.
            return fault(i + 1);
        }
    }
}

}  // namespace veltro::cli
