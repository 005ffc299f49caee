// Splitting one CSV record into its fields.
//
// The record is one the cutter found (record_cutter.h); libcsv splits it in
// strict mode, with the same rules the cutter follows, so that a record the
// cutter calls bad is one libcsv refuses, and the message can say where.
// Fields are kept back to back in one buffer that is reused from record to
// record: reading a batch allocates nothing once the buffers have grown.
#ifndef VELTRO_CLI_CSV_RECORD_H
#define VELTRO_CLI_CSV_RECORD_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <csv.h>

#include "record_cutter.h"

namespace veltro::cli {

struct CsvRecord {
    long line = 0;                  // where the record begins (1 = first line)
    std::string problem;            // empty for a well-formed record
    std::size_t problem_field = 0;  // index of the field the problem is in
    // The record's text without its line end, when it holds no quote: then
    // it is its fields joined by the delimiter, as written back too. Points
    // into the text the record was read from.
    std::string_view plain;

    std::size_t size() const { return ends_.size(); }
    std::string_view field(std::size_t i) const
    {
        const std::size_t b = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(b, ends_[i] - b);
    }
    void clear()
    {
        line = 0;
        problem.clear();
        problem_field = 0;
        plain = {};
        bytes_.clear();
        ends_.clear();
    }
    // The memory it keeps for its fields and problem, used or not.
    std::size_t held_bytes() const
    {
        return bytes_.capacity() + ends_.capacity() * sizeof(std::size_t) + problem.capacity();
    }
    void add(std::string_view value)
    {
        bytes_ += value;
        ends_.push_back(bytes_.size());
    }

private:
    std::string bytes_;              // the fields' bytes, back to back
    std::vector<std::size_t> ends_;  // where each field ends in bytes_
};

// The words for a delimiter in messages: "comma", "semicolon", "tab",
// "space", or the character itself in quotes ("'|'").
std::string delimiter_name(char delimiter);

class RecordSplitter {
public:
    explicit RecordSplitter(char delimiter);
    ~RecordSplitter();
    RecordSplitter(const RecordSplitter &) = delete;
    RecordSplitter &operator=(const RecordSplitter &) = delete;

    // Splits the record `span` of `text` into `record`, whose storage is
    // reused. A bad record keeps the fields read before its fault.
    void split(const char *text, const RecordSpan &span, CsvRecord &record);

private:
    static void on_field(void *data, std::size_t size, void *self);
    static void on_record_end(int terminator, void *self);

    char delim_;
    csv_parser parser_{};
    CsvRecord *record_ = nullptr;
    bool ended_ = false;
};

}  // namespace veltro::cli

#endif
