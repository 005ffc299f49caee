#include "csv_record.h"

#include <new>

namespace veltro::cli {

namespace {

// Blanks around an unquoted field belong to the field (RFC 4180).
int no_space(unsigned char) { return 0; }

void start(csv_parser &p, char delimiter)
{
    if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI) != 0) throw std::bad_alloc();
    csv_set_space_func(&p, no_space);
    csv_set_delim(&p, static_cast<unsigned char>(delimiter));
}

// The line of the text that `at` is on, counting line ends as the cutter does.
long line_at(const char *text, std::size_t begin, std::size_t at, long first)
{
    long line = first;
    for (std::size_t i = begin; i < at; ++i) {
        if (text[i] == '\n') ++line;
        if (text[i] == '\r' && !(i + 1 < at && text[i + 1] == '\n')) ++line;
    }
    return line;
}

}  // namespace

std::string delimiter_name(char delimiter)
{
    switch (delimiter) {
    case ',': return "comma";
    case ';': return "semicolon";
    case '\t': return "tab";
    case ' ': return "space";
    default: return std::string("'") + delimiter + "'";
    }
}

RecordSplitter::RecordSplitter(char delimiter) : delim_(delimiter) { start(parser_, delimiter); }

RecordSplitter::~RecordSplitter() { csv_free(&parser_); }

void RecordSplitter::on_field(void *data, std::size_t size, void *self)
{
    auto *s = static_cast<RecordSplitter *>(self);
    s->record_->add(std::string_view(data ? static_cast<const char *>(data) : "", size));
}

void RecordSplitter::on_record_end(int, void *self) { static_cast<RecordSplitter *>(self)->ended_ = true; }

void RecordSplitter::split(const char *text, const RecordSpan &span, CsvRecord &record)
{
    record.clear();
    record.line = span.line;
    if (!span.quoted && !span.bad) {
        // Without a quote, the fields are the line's text between its
        // delimiters, as libcsv reads them too; most records are such.
        std::string_view line(text + span.begin, span.end - span.begin);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        record.plain = line;
        record.set_plain(line, delim_);
        return;
    }
    record_ = &record;
    ended_ = false;
    const std::size_t n = span.end - span.begin;
    const std::size_t done = csv_parse(&parser_, text + span.begin, n, on_field, on_record_end, this);
    if (done < n) {
        const long at = line_at(text, span.begin, span.begin + done, span.line);
        record.problem = at == span.line
                             ? std::string("a quote is out of place (a quote inside a value must be doubled, and a "
                                           "quoted value must end at a ") +
                                   delimiter_name(delim_) + " or at the end of the line)"
                             : "a quoted value that begins on this line runs on to line " + std::to_string(at) +
                                   " and does not end properly there";
    } else if (!ended_ && csv_fini(&parser_, on_field, on_record_end, this) != 0) {
        record.problem = "a quoted value that begins on this line is not closed";
    }
    if (!record.problem.empty()) {
        record.problem_field = record.size();
        // A refused record leaves the parser in the middle of it.
        csv_free(&parser_);
        parser_ = csv_parser{};
        start(parser_, delim_);
    }
    record_ = nullptr;
}

}  // namespace veltro::cli
