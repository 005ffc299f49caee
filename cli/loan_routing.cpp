#include "loan_routing.h"

#include <algorithm>

#include "record_cutter.h"

namespace veltro::cli {

namespace {

// Employees kept to draw the ranges from, and how many rows pass between
// two drawings once the sample is full: enough for ranges within a few
// per cent of even, few enough that drawing costs nothing beside the rows.
constexpr std::size_t sample_size = 4096;
constexpr uint64_t redraw_rows = 65536;

// The field numbered `n` of a plain record's text (no quotes), "" when it
// has fewer.
std::string_view field_at(std::string_view line, std::size_t n, char delim)
{
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t d = line.find(delim);
        if (d == std::string_view::npos) return {};
        line.remove_prefix(d + 1);
    }
    const char ends[] = {'\r', '\n', delim};
    return line.substr(0, line.find_first_of(std::string_view(ends, sizeof ends)));
}

}  // namespace

LoanRouter::LoanRouter(unsigned routes, std::size_t key_field, char delimiter)
    : routes_(std::max(1u, std::min(routes, 65535u))), key_field_(key_field), delim_(delimiter)
{
    sample_.reserve(sample_size);
}

unsigned LoanRouter::route_of(std::string_view key) const
{
    return static_cast<unsigned>(std::upper_bound(bounds_.begin(), bounds_.end(), key,
                                                  [](std::string_view k, const std::string &b) { return k < b; }) -
                                 bounds_.begin());
}

void LoanRouter::learn(std::string_view key)
{
    ++seen_;
    ++learned_since_;
    if (sample_.size() < sample_size) {
        sample_.emplace_back(key);
    } else {
        // Each row seen so far stays in the sample with the same chance.
        draw_ = draw_ * 6364136223846793005u + 1442695040888963407u;
        const uint64_t at = (draw_ >> 11) % seen_;
        if (at < sample_size) sample_[at].assign(key);
    }
}

bool LoanRouter::share_out(const Piece &piece, std::vector<Part> &parts, std::vector<uint16_t> &route_of_row)
{
    if (routes_ < 2 || piece.records < 2) return false;
    // The ranges are drawn at the first piece, and again as rows go by, so
    // that they follow what the requests hold.
    RecordCutter cutter(delim_, piece.first_line);
    RecordSpan span;
    const char *text = piece.text.data();
    const bool first = bounds_.empty();
    if (first) {
        // A first look at the piece's keys, before any are routed.
        RecordCutter look(delim_, piece.first_line);
        while (look.next(text, piece.text.size(), true, span) == RecordCutter::Step::record) {
            if (span.quoted || span.bad) return false;
            learn(field_at(std::string_view(text + span.begin, span.end - span.begin), key_field_, delim_));
        }
    }
    if (first || learned_since_ >= redraw_rows) {
        std::vector<std::string_view> sorted(sample_.begin(), sample_.end());
        std::sort(sorted.begin(), sorted.end());
        bounds_.clear();
        for (unsigned r = 1; r < routes_; ++r) bounds_.emplace_back(sorted[sorted.size() * r / routes_]);
        learned_since_ = 0;
    }

    if (parts.size() < routes_) parts.resize(routes_);
    for (unsigned r = 0; r < routes_; ++r) {
        Piece &p = parts[r].piece;
        p.text.clear();
        p.lines.clear();
        p.records = 0;
        p.held = 0;
        p.first_line = piece.first_line;
    }
    route_of_row.clear();
    while (cutter.next(text, piece.text.size(), true, span) == RecordCutter::Step::record) {
        if (span.quoted || span.bad) {
            route_of_row.clear();
            return false;
        }
        const std::string_view record(text + span.begin, span.end - span.begin);
        const std::string_view key = field_at(record, key_field_, delim_);
        if (!first) learn(key);
        const unsigned r = route_of(key);
        Piece &p = parts[r].piece;
        if (p.records == 0) p.first_line = span.line;
        p.text.append(record);
        // The last record of the input may end without a line end; in a part
        // another record may follow it.
        if (record.back() != '\n' && record.back() != '\r') p.text.push_back('\n');
        p.lines.push_back(span.line);
        ++p.records;
        route_of_row.push_back(static_cast<uint16_t>(r));
    }
    // What each part holds in flight, as the piece was reckoned.
    std::size_t most = 0;
    for (unsigned r = 0; r < routes_; ++r) {
        parts[r].piece.held = piece.records ? piece.held / piece.records * parts[r].piece.records : 0;
        most = std::max(most, parts[r].piece.records);
    }
    lopsided_ = most * 8 >= route_of_row.size() * 7;
    return true;
}

}  // namespace veltro::cli
