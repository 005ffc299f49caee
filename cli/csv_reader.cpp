#include "csv_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace veltro::cli {

namespace {

// Blanks around an unquoted field belong to the field (RFC 4180).
int no_space(unsigned char) { return 0; }

bool blank_line(const std::string &text)
{
    return text.empty() || text == "\n" || text == "\r\n" || text == "\r";
}

}  // namespace

CsvReader::CsvReader(std::FILE *in) : in_(in)
{
    if (csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI) != 0) throw std::bad_alloc();
    csv_set_space_func(&parser_, no_space);
}

CsvReader::~CsvReader()
{
    csv_free(&parser_);
    std::free(buf_);
}

void CsvReader::restart_parser()
{
    csv_free(&parser_);
    if (csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI) != 0) throw std::bad_alloc();
    csv_set_space_func(&parser_, no_space);
}

bool CsvReader::next_line(Line &line)
{
    if (!replay_.empty()) {
        line = std::move(replay_.front());
        replay_.pop_front();
        return true;
    }
    if (rest_.empty()) {
        if (input_done_) return false;
        errno = 0;
        ssize_t n = ::getline(&buf_, &buf_cap_, in_);
        if (n < 0) {
            if (std::ferror(in_)) read_error_ = std::strerror(errno ? errno : EIO);
            input_done_ = true;
            return false;
        }
        std::string_view got(buf_, static_cast<std::size_t>(n));
        // A spreadsheet's byte order mark is not part of the first column's name.
        if (line_count_ == 0 && got.substr(0, 3) == "\xEF\xBB\xBF") got.remove_prefix(3);
        const std::size_t cr = got.find('\r');
        if (cr == std::string_view::npos || cr + 1 == got.size() || (cr + 2 == got.size() && got.back() == '\n')) {
            // The common case: one line, ending in LF or CRLF (or the input's end).
            line.number = ++line_count_;
            line.text.assign(got);
            return true;
        }
        rest_.assign(got);
    }
    // A CR that no LF follows ends a line too, as it ends a record: so a
    // record never begins in the middle of a line, and files with CR line
    // ends are counted as their editors count them.
    std::size_t end = rest_.size();
    for (std::size_t i = 0; i + 1 < rest_.size(); ++i) {
        if (rest_[i] == '\r' && rest_[i + 1] != '\n') {
            end = i + 1;
            break;
        }
    }
    line.number = ++line_count_;
    line.text.assign(rest_, 0, end);
    rest_.erase(0, end);
    return true;
}

void CsvReader::on_field(void *data, std::size_t size, void *self)
{
    auto *r = static_cast<CsvReader *>(self);
    r->current_.fields.emplace_back(data ? static_cast<const char *>(data) : "", size);
    r->record_ended_ = false;
}

void CsvReader::on_record_end(int, void *self)
{
    auto *r = static_cast<CsvReader *>(self);
    const std::size_t width = r->current_.fields.size();
    r->ready_.push_back(std::move(r->current_));
    // The lines before this one belong to the record just ended: a problem
    // later on this line must not read them again.
    if (r->pending_.size() > 1) r->pending_.erase(r->pending_.begin(), r->pending_.end() - 1);
    r->current_ = CsvRecord{};
    // The next record is most likely as wide: one allocation for its fields.
    r->current_.fields.reserve(width);
    // A record that begins later on the same line (after a lone CR).
    r->current_.line = r->pending_.empty() ? r->line_count_ : r->pending_.back().number;
    r->record_ended_ = true;
}

void CsvReader::reject(std::string problem)
{
    current_.problem = std::move(problem);
    current_.problem_field = current_.fields.size();
    ready_.push_back(std::move(current_));
    current_ = CsvRecord{};
    // The lines after the first may well be requests of their own that a
    // stray quote swallowed: read them again, ahead of anything else.
    for (std::size_t i = pending_.size(); i > 1; --i) replay_.push_front(std::move(pending_[i - 1]));
    pending_.clear();
    pending_bytes_ = 0;
    restart_parser();
}

void CsvReader::feed(const Line &line)
{
    if (pending_.empty()) {
        if (blank_line(line.text)) return;
        current_ = CsvRecord{};
        current_.line = line.number;
    }
    pending_.push_back(line);
    pending_bytes_ += line.text.size();
    record_ended_ = false;
    std::size_t done = csv_parse(&parser_, line.text.data(), line.text.size(), on_field, on_record_end, this);
    if (done < line.text.size()) {
        if (line.number == current_.line)
            reject("a quote is out of place (a quote inside a value must be doubled, and a quoted value "
                   "must end at a comma or at the end of the line)");
        else
            reject("a quoted value that begins on this line runs on to line " + std::to_string(line.number) +
                   " and does not end properly there");
        return;
    }
    if (record_ended_) {
        pending_.clear();
        pending_bytes_ = 0;
    } else if (pending_.size() > max_record_lines || pending_bytes_ > max_record_bytes) {
        reject("a quoted value that begins on this line is not closed");
    }
}

void CsvReader::finish_input()
{
    if (pending_.empty()) {
        finished_ = true;
        return;
    }
    record_ended_ = false;
    if (csv_fini(&parser_, on_field, on_record_end, this) != 0) {
        reject("a quoted value that begins on this line is not closed");
        return;
    }
    pending_.clear();
    pending_bytes_ = 0;
    finished_ = true;
}

bool CsvReader::next(CsvRecord &record)
{
    while (ready_.empty()) {
        if (finished_) return false;
        Line line;
        if (next_line(line)) {
            feed(line);
        } else if (!read_error_.empty()) {
            finished_ = true;
        } else {
            finish_input();
        }
    }
    record = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

}  // namespace veltro::cli
