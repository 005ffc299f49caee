// Reading CSV records (RFC 4180) from a stream, one at a time.
//
// HOW IT WORKS. The input is read a physical line at a time and handed to
// libcsv, which splits it into fields: quoted fields may hold commas, line
// ends and doubled quotes. A line ends with LF, CRLF or a CR alone, and so
// does a record outside quotes. Every record remembers the line it begins
// on, so that an error can point at it. Blank lines between records are
// skipped.
//
// A record that is not well-formed CSV (a quote inside an unquoted field,
// text after a closing quote, a quoted field that is never closed) does not
// end the reading: it comes back with `problem` set, and the lines after its
// first one are read again as records of their own. So one stray quote costs
// one request, not the rest of the file. A quoted field is given at most
// max_record_lines lines or max_record_bytes bytes to close, which also keeps
// the memory of a single record bounded.
#ifndef VELTRO_CLI_CSV_READER_H
#define VELTRO_CLI_CSV_READER_H

#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <csv.h>

namespace veltro::cli {

struct CsvRecord {
    long line = 0;                    // where the record begins (1 = first line)
    std::vector<std::string> fields;  // the fields read, up to a problem
    std::string problem;              // empty for a well-formed record
    std::size_t problem_field = 0;    // index of the field the problem is in
};

class CsvReader {
public:
    static constexpr std::size_t max_record_lines = 200;
    static constexpr std::size_t max_record_bytes = 1 << 20;

    explicit CsvReader(std::FILE *in);
    ~CsvReader();
    CsvReader(const CsvReader &) = delete;
    CsvReader &operator=(const CsvReader &) = delete;

    // The next record; false at the end of the input or on a read error.
    bool next(CsvRecord &record);

    // The reason reading stopped early, empty at a clean end of input.
    const std::string &read_error() const { return read_error_; }

private:
    struct Line {
        long number;
        std::string text;
    };

    bool next_line(Line &line);
    void feed(const Line &line);
    void finish_input();
    void reject(std::string problem);
    void restart_parser();

    static void on_field(void *data, std::size_t size, void *self);
    static void on_record_end(int terminator, void *self);

    std::FILE *in_;
    csv_parser parser_{};
    char *buf_ = nullptr;  // getline's buffer
    std::size_t buf_cap_ = 0;
    std::string rest_;     // what getline read that is not yet a line
    long line_count_ = 0;
    bool input_done_ = false;
    bool finished_ = false;
    std::string read_error_;

    std::deque<Line> replay_;      // lines to be read again after a problem
    std::vector<Line> pending_;    // lines of the record being read
    std::size_t pending_bytes_ = 0;
    CsvRecord current_;
    bool record_ended_ = false;    // the last thing libcsv reported was a record end
    std::deque<CsvRecord> ready_;
};

}  // namespace veltro::cli

#endif
