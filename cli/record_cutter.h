// Where the records of a CSV input begin and end, found without splitting
// them into fields.
//
// HOW IT WORKS. Records are CSV as RFC 4180 has it: a value in quotes may
// hold delimiters, line ends and doubled quotes. A physical line ends with
// LF, CRLF or a CR alone; a record ends with the line on which its quotes
// are closed. The cutter follows the quotes byte by byte, with the same
// strict rules as the field splitter (csv_record.h), so that the spans it
// finds are exactly the records the splitter will read:
//   - a blank line between records is skipped (but counted);
//   - a quote inside an unquoted value, or anything but a delimiter or a line
//     end after a closing quote, makes the record bad;
//   - a quoted value gets max_record_lines lines and max_record_bytes bytes
//     to close, and the end of the input at most.
// A bad record is reported with the lines read up to the fault, so that the
// splitter can say where it went wrong, and then cutting starts again at its
// second line: one stray quote costs one request, not the rest of the file.
//
// A point where a record begins afresh is a place where the input may be
// cut into pieces that are read apart (safe_to_cut): the pieces then give the
// same records, line numbers and faults as the whole input read at once.
// Inside the lines that a bad record looked at, cutting is not safe, since
// its message depends on them.
#ifndef VELTRO_CLI_RECORD_CUTTER_H
#define VELTRO_CLI_RECORD_CUTTER_H

#include <cstddef>

namespace veltro::cli {

// A record found in the input: bytes [begin, end) of the scanned text.
struct RecordSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    long line = 0;     // its first line (the input's first line is 1)
    bool bad = false;  // the quotes go wrong, or never close, within it
    bool quoted = true;  // it holds a quote; false: its fields are plain text between delimiters
};

class RecordCutter {
public:
    static constexpr std::size_t max_record_lines = 200;
    static constexpr std::size_t max_record_bytes = 1 << 20;

    enum class Step {
        record,     // `span` holds the next record
        need_more,  // the text ends before the next record does: give more
        end,        // the text is done (only with at_end)
    };

    // Cuts a text whose first line is line `first_line`.
    explicit RecordCutter(char delimiter, long first_line = 1);

    // The next record of text[0, size), from position(). `at_end` says that
    // nothing follows `size`; otherwise the cutter may ask for more. Blank
    // lines are passed over.
    Step next(const char *text, std::size_t size, bool at_end, RecordSpan &span);

    // Where the next record will be looked for, and its line.
    std::size_t position() const { return pos_; }
    long line() const { return line_; }

    // Whether the text may be cut at position() (see above).
    bool safe_to_cut() const { return pos_ >= no_cut_before_; }

    // The text lost its first `bytes` bytes (all before position()).
    void drop(std::size_t bytes);

private:
    enum class State { unquoted, quoted, fault };
    enum class Blank { none, skipped, need_more };
    struct Scan;

    // Passes over a line at position() that is nothing but its end.
    Blank skip_blank_line(const char *text, std::size_t size, bool at_end);

    // Where the scan of the record at pos_ stopped for want of text, as
    // offsets from pos_; valid only until the record is cut.
    struct Resume {
        bool valid = false;
        State state = State::unquoted;
        bool quoted = false;
        std::size_t lines = 0;
        std::size_t first_line_end = 0;
        std::size_t at = 0;
    };

    char delim_;
    Resume resume_;
    std::size_t pos_ = 0;
    long line_;
    std::size_t no_cut_before_ = 0;
};

}  // namespace veltro::cli

#endif
