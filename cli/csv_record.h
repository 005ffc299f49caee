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

    std::size_t size() const { return bounds_.size(); }
    std::string_view field(std::size_t i) const
    {
        return std::string_view(bytes_).substr(bounds_[i].begin, bounds_[i].end - bounds_[i].begin);
    }
    void clear()
    {
        line = 0;
        problem.clear();
        problem_field = 0;
        plain = {};
        bytes_.clear();
        bounds_.clear();
    }
    // The memory it keeps for its fields and problem, used or not.
    std::size_t held_bytes() const
    {
        return bytes_.capacity() + bounds_.capacity() * sizeof(Bounds) + problem.capacity();
    }
    void add(std::string_view value)
    {
        const std::size_t b = bytes_.size();
        bytes_ += value;
        bounds_.push_back({b, bytes_.size()});
    }
    // The fields of `text`, a record without quotes, split at `delimiter`:
    // the line is copied once, delimiters and all, and each field is the
    // text between two of them, rather than copied field by field.
    void set_plain(std::string_view text, char delimiter)
    {
        bytes_.assign(text);
        std::size_t b = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == delimiter) {
                bounds_.push_back({b, i});
                b = i + 1;
            }
        bounds_.push_back({b, text.size()});
    }

private:
    struct Bounds {
        std::size_t begin, end;
    };
    std::string bytes_;            // the fields' bytes
    std::vector<Bounds> bounds_;   // where each field begins and ends in bytes_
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
