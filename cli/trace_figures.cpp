/*
 * Turns the captured trace of one call into a TraceFigures by walking the text once, line by line,
 * in the fixed order in which it was written. Lines hands out views of the caller's text, and
 * text_after and number_after pick labelled values from a line while a shared position moves
 * rightwards. The first line that is absent or does not parse ends the reading with a message, and
 * the figures then keep whatever was read before it.
 */
#include "trace_figures.h"

#include <charconv>
#include <limits>
#include <type_traits>

namespace veltro::cli {

namespace {

struct Lines {
    std::string_view rest;
    // A blank line is returned as an empty view with true, so it differs from the end of the text:
    // "a\n\nb" gives "a", "", "b", then false.
    bool next(std::string_view &line)
    {
        if (rest.empty()) return false;
        const std::size_t end = rest.find('\n');
        line = rest.substr(0, end);
        // The last line may lack its line end; npos + 1 would wrap to 0, remove nothing and return
        // that line for ever.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        return true;
    }
};

bool starts(std::string_view line, std::string_view label) { return line.substr(0, label.size()) == label; }

// The text after `label` up to the next blank; `from` moves past it, so that
// the labels of one line are read in their order.
bool text_after(std::string_view line, std::string_view label, std::size_t &from, std::string_view &value)
{
    const std::size_t at = line.find(label, from);
    if (at == std::string_view::npos) return false;
    const std::size_t b = at + label.size();
    const std::size_t e = line.find(' ', b);
    value = line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    // Stops on the blank after the value, not past it, because the next label begins with that
    // blank: in " Plazo$ 30 FctCmp 1.5" it becomes 10, where " FctCmp " is found.
    from = b + value.size();
    return true;
}

template <class Number>
bool number_after(std::string_view line, std::string_view label, std::size_t &from, Number &out)
{
    std::string_view v;
    if (!text_after(line, label, from, v) || v.empty()) return false;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    if constexpr (std::is_floating_point_v<Number>) {
        // The trace writes a REAL with 15 digits, and the largest one's text,
        // rounded up, reads past it: that text means the largest REAL, with
        // its sign, as every other 15-digit text means the REAL it came from.
        if (r.ec == std::errc::result_out_of_range && r.ptr == v.data() + v.size()) {
            constexpr Number largest = std::numeric_limits<Number>::max();
            char buf[40];
            // For a double this gives 1.79769313486232e+308, just above the largest value
            // 1.7976931348623157e+308, so from_chars reports it out of range.
            const auto w = std::to_chars(buf, buf + sizeof buf, largest, std::chars_format::general, 15);
            const bool negative = v.front() == '-';
            if (v.substr(negative ? 1 : 0) == std::string_view(buf, static_cast<std::size_t>(w.ptr - buf))) {
                out = negative ? -largest : largest;
                return true;
            }
        }
    }
    // The whole value must be consumed: "24.5" read into a long stops at the point and is refused.
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

}  // namespace

std::string read_trace_figures(std::string_view text, TraceFigures &f)
{
    f = TraceFigures{};
    Lines lines{text};
    std::string_view line;
    std::size_t at = 0;

    if (!lines.next(line) || !starts(line, " MSP:TipInt ")) return "the trace has no line of the concept's parameters";
    // The label takes 12 characters, so the type is at index 12; it is taken directly since it may
    // itself be a blank, which text_after would return as an empty value.
    f.TipInt = line.size() > 12 ? line[12] : ' ';
    // The assignment at = 0 restarts the search for each new line, and || keeps the labels read
    // from left to right.
    if (!lines.next(line) || !starts(line, " MSP:TipInt ") || !number_after(line, " MSP:NPer ", at = 0, f.NPer_read))
        return "the trace has no line of the loan's terms";
    if (!lines.next(line)) return "the trace ends before the periodic rate";
    if (starts(line, " Se Asume  MSP:NPer ")) {
        f.NPer_assumed = true;
        if (!lines.next(line)) return "the trace ends before the periodic rate";
    }
    if (!starts(line, " Calcula wInt ") || !number_after(line, " Calcula wInt ", at = 0, f.wInt) ||
        !number_after(line, " n_r_k$ ", at, f.n_r_k) || !number_after(line, " MSP:NPer ", at, f.NPer) ||
        !number_after(line, " Divisor_i$ ", at, f.Divisor_i))
        return "the trace's line of the periodic rate cannot be read";

    // Each blank line opens a payment of four lines; the first line that is not blank leaves the
    // loop still held in line, and is the one parsed as the annuity factor.
    for (;;) {
        if (!lines.next(line)) return "the trace ends before the annuity factor";
        if (!line.empty()) break;
        TracedPayment p;
        std::string_view fecha;
        if (!lines.next(line) || !text_after(line, " LIB:Fecha ", at = 0, fecha) ||
            !number_after(line, " dias$ ", at, p.dias))
            return "the trace's line of a payment's dates cannot be read";
        // Copied, since the view points into the caller's text and the figures may outlive it.
        p.fecha = std::string(fecha);
        if (!lines.next(line) || !number_after(line, " Plazo$ ", at = 0, p.Plazo) ||
            !number_after(line, " FctCmp ", at, p.FctCmp))
            return "the trace's line of a payment's compound factor cannot be read";
        if (!lines.next(line) || !number_after(line, " Cuota$ ", at = 0, p.Cuota) ||
            !number_after(line, " LIB:Valor ", at, p.valor) || !number_after(line, " Vlr_F$ ", at, p.Vlr_F_before))
            return "the trace's line of a payment's present value cannot be read";
        if (!lines.next(line) || !number_after(line, " Vlr_F$ ", at = 0, p.Vlr_F))
            return "the trace's line of the running sum cannot be read";
        // Reached only after all four lines parsed, so a partly read payment never enters the
        // list.
        f.payments.push_back(std::move(p));
    }
    if (!starts(line, " WFACT ") || !number_after(line, " WFACT ", at = 0, f.WFACT) ||
        !number_after(line, " MSP:Valor ", at, f.Valor) || !number_after(line, " Vlr_f$ ", at, f.Vlr_F))
        return "the trace's line of the annuity factor cannot be read";
    if (!lines.next(line) || !number_after(line, " MSP:Cuota ", at = 0, f.cuota_annuity) ||
        !number_after(line, " VlrIni$ ", at, f.VlrIni))
        return "the trace's line of the installment cannot be read";
    if (!lines.next(line) || !number_after(line, "  cuota calculada MSP:Cuota ", at = 0, f.cuota))
        return "the trace's line of the final installment cannot be read";
    return {};
}

}  // namespace veltro::cli
