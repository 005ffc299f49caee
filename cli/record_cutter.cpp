#include "record_cutter.h"

#include <array>
#include <optional>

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

// One record's scan, from pos_: what the byte loop carries, and each way it
// can end (a record, a bad record, a wait for more text). The cutter's own
// state changes only when the scan ends.
struct RecordCutter::Scan {
    RecordCutter &cut;
    const char *text;
    std::size_t size;
    bool at_end;
    RecordSpan &span;
    std::size_t begin;
    State state = State::unquoted;
    bool quoted = false;             // a quote was met
    std::size_t lines = 0;           // lines of the record ended so far
    std::size_t first_line_end = 0;  // where the record's first line ends
    std::size_t i;

    // A record that needed more text goes on from where its scan stopped,
    // so that a long one costs time in proportion to its length.
    Scan(RecordCutter &c, const char *t, std::size_t n, bool e, RecordSpan &s)
        : cut(c), text(t), size(n), at_end(e), span(s), begin(c.pos_), i(c.pos_)
    {
        if (cut.resume_.valid) {
            state = cut.resume_.state;
            quoted = cut.resume_.quoted;
            lines = cut.resume_.lines;
            first_line_end = begin + cut.resume_.first_line_end;
            i = begin + cut.resume_.at;
        }
        cut.resume_.valid = false;
    }

    Step run()
    {
        if (state == State::fault) return fault(i);
        for (;;) {
            const std::optional<Step> done = state == State::unquoted ? unquoted() : in_quotes();
            if (done) return *done;
        }
    }

    // Outside quotes: a line end ends the record, a quote may open a value.
    std::optional<Step> unquoted()
    {
        i = skip(text, i, size);
        if (i >= size) return at_end ? record(size, true) : wait(state, i);
        if (text[i] == '"') return open_quote();
        if (!end_line(i)) return wait(state, i);
        return record(i, false);
    }

    // A quote opens a value only as the value's first byte.
    std::optional<Step> open_quote()
    {
        if (i != begin && text[i - 1] != cut.delim_) return fault(i + 1);
        state = State::quoted;
        quoted = true;
        ++i;
        return std::nullopt;
    }

    // Inside quotes: line ends are part of the value, a doubled quote is a
    // quote, and a single one closes the value.
    std::optional<Step> in_quotes()
    {
        i = skip(text, i, size);
        if (i >= size) return at_end ? bad(size) : wait(state, i);
        if (text[i] != '"') return line_in_value();
        if (i + 1 >= size) return at_end ? record(size, true) : wait(state, i);
        return after_quote();
    }

    // A line end inside a value, which gets only so many lines and bytes.
    std::optional<Step> line_in_value()
    {
        if (!end_line(i)) return wait(state, i);
        if (lines > max_record_lines || i - begin > max_record_bytes) return bad(i);
        return std::nullopt;
    }

    // The byte after a quote inside a value says what the quote was.
    std::optional<Step> after_quote()
    {
        const char after = text[i + 1];
        if (after == '"') {
            i += 2;
            return std::nullopt;
        }
        if (after == cut.delim_) {
            state = State::unquoted;
            i += 2;
            return std::nullopt;
        }
        if (after == '\n' || after == '\r') {
            const std::size_t quote = i++;
            if (!end_line(i)) return wait(state, quote);
            return record(i, false);
        }
        // Anything else after a closing quote.
        return fault(i + 1);
    }

    // Asks for more text; the scan will go on at `at` in `in`.
    Step wait(State in, std::size_t at)
    {
        cut.resume_ = {true, in, quoted, lines, first_line_end - begin, at - begin};
        if (lines == 0) cut.resume_.first_line_end = 0;
        return Step::need_more;
    }

    // Ends the physical line whose terminator starts at `at`; false when the
    // text stops before it can be told whether a CR stands alone.
    bool end_line(std::size_t &at)
    {
        if (text[at] == '\r' && at + 1 >= size && !at_end) return false;
        at += text[at] == '\r' && at + 1 < size && text[at + 1] == '\n' ? 2 : 1;
        if (++lines == 1) first_line_end = at;
        return true;
    }

    // A good record ending at `end`; `unterminated`: its last line has no
    // line end (the input stops there).
    Step record(std::size_t end, bool unterminated)
    {
        span = {begin, end, cut.line_, false, quoted};
        cut.pos_ = end;
        cut.line_ += static_cast<long>(lines) + (unterminated ? 1 : 0);
        return Step::record;
    }

    // A bad record: the lines looked at are its span, and cutting starts
    // again with its second line.
    Step bad(std::size_t span_end)
    {
        span = {begin, span_end, cut.line_, true};
        if (lines == 0) first_line_end = span_end;
        cut.pos_ = first_line_end;
        ++cut.line_;
        if (span_end > cut.no_cut_before_) cut.no_cut_before_ = span_end;
        return Step::record;
    }

    // A fault from `at` on spoils the record: the line it is on is the last
    // the record looks at.
    Step fault(std::size_t at)
    {
        std::size_t e = terminator(text, at, size);
        if (e >= size) return at_end ? bad(size) : wait(State::fault, e);
        const std::size_t terminator_at = e;
        if (!end_line(e)) return wait(State::fault, terminator_at);
        return bad(e);
    }
};

// A line that is nothing but its end is no record.
RecordCutter::Blank RecordCutter::skip_blank_line(const char *text, std::size_t size, bool at_end)
{
    const std::size_t begin = pos_;
    if (text[begin] == '\n') {
        ++pos_;
        ++line_;
        return Blank::skipped;
    }
    if (text[begin] != '\r') return Blank::none;
    if (begin + 1 >= size && !at_end) return Blank::need_more;
    pos_ += begin + 1 < size && text[begin + 1] == '\n' ? 2 : 1;
    ++line_;
    return Blank::skipped;
}

RecordCutter::Step RecordCutter::next(const char *text, std::size_t size, bool at_end, RecordSpan &span)
{
    for (;;) {
        if (pos_ >= size) return at_end ? Step::end : Step::need_more;
        switch (skip_blank_line(text, size, at_end)) {
        case Blank::skipped:
            continue;
        case Blank::need_more:
            return Step::need_more;
        case Blank::none:
            break;
        }
        return Scan(*this, text, size, at_end, span).run();
    }
}

}  // namespace veltro::cli
