// veltro explain: how the installment of a few loan requests came about.
//
// HOW IT WORKS. Each request is quoted by the module as `quote` does, with
// the call's trace records captured (captured_call.h) and the rows of its
// statement watched as they are fetched. The figures shown are the module's
// own, read off that call's trace: the parameters, the rate, n_r_k, each
// payment taken with its day count, periods, compound factor and present
// value, Vlr_F, WFACT, VlrIni and the installment before and after the
// floor. The rows the module skipped come from the same statement, with
// why. The trace does not carry the floor itself: it is shown as the
// module's floor step computes it from the request (the balance, the rate
// of one interest period, the rounding up to a hundred), and checked
// against the trace where the floor raised the installment.
//
// A run ends early as quote's does, through the same output and interrupts:
// a failed write (a full disk, a file size limit) stops it with a message
// and only whole reports written; SIGINT, SIGTERM or SIGHUP stop it after
// the request at hand, its report written, saying how many were.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>
#include <veltro/records.h>
#include <veltro/runtime.h>

#include "rounding.h"
#include "text_rules.h"
#include "captured_call.h"
#include "interrupts.h"
#include "json_number.h"
#include "record_text.h"
#include "commands.h"
#include "number_text.h"
#include "quote_row.h"
#include "request.h"
#include "request_file.h"
#include "request_input.h"
#include "result_output.h"

namespace veltro::cli {

namespace {

using Json = nlohmann::ordered_json;

struct Row {
    int32_t fecha;
    double valor;
    std::string marca;
};

void watch_all(const unsigned char *lib, void *context)
{
    static_cast<std::vector<Row> *>(context)->push_back(
        {vr_load_date(lib, VR_LIB_FECHA), vr_load_real(lib, VR_LIB_VALOR),
         std::string(reinterpret_cast<const char *>(lib + VR_LIB_MARCA),
                     vr_text_length(lib, VR_LIB_MARCA, VR_LIB_MARCA_SIZE))});
}

// A parameter of the concept as its text gives it, before the module reads
// it as a number.
std::string parameter(const std::string &cpto_i, const char *name)
{
    char value[VR_CMP_CPTO_I_SIZE + 1];
    VARCPTGEN(name, "No", "No", cpto_i.c_str(), 0, value, sizeof value);
    return value;
}

bool blank(const std::string &s) { return vrt::without_trailing_blanks(s).empty(); }

// The interest floor as the module's floor step makes it (the trace does not
// carry it).
struct Floor {
    double balance, DiasAno, TasaPer, interest, CuotaMin;
};

Floor floor_of(const unsigned char *msp, bool actual)
{
    Floor f;
    const double per_i = static_cast<double>(vr_load_long(msp, VR_MSP_PER_I));
    f.DiasAno = actual ? 365.25 : 360.0;
    f.TasaPer = vr_load_real(msp, VR_MSP_I) / 100.0 / f.DiasAno * per_i;
    f.balance = vr_load_real(msp, VR_MSP_MONTO_BASE) - vr_load_real(msp, VR_MSP_MONTO_DEDUC);
    f.interest = vrt_round_whole(f.balance * f.TasaPer);
    f.CuotaMin = f.interest;
    const double hundreds = std::trunc(f.CuotaMin / 100.0) * 100.0;
    if (f.CuotaMin - hundreds > 0) f.CuotaMin = hundreds + 100.0;
    if (f.CuotaMin <= 0) f.CuotaMin = 0;
    return f;
}

const char *rule_of(char key)
{
    switch (key) {
    case 'A': return "A: compound, (1 + I/100)^(1/NPer) - 1 per period";
    case 'E': return "E: effective, the compound rate times NPer, prorated over PER_I days of a year of Divisor_i days";
    default: return "simple proration, I x PER_I / (Divisor_i x 100)";
    }
}

// One request, explained; "error" says why when it could not be computed.
Json explain_row(const CsvRecord &row, const Columns &columns)
{
    Json out;
    out["line"] = row.line;
    Filled filled = fill_request(row, columns);
    if (!filled.ok) {
        out["error"] = filled.error;
        return out;
    }
    unsigned char *msp = dalvora_record(DALVORA_MSP);
    const unsigned char *cmp = dalvora_record(DALVORA_CMP);
    out["EMPLEADO"] = std::string(field_text(msp, VR_MSP_EMPLEADO, VR_MSP_EMPLEADO_SIZE));
    out["N_PRESTAMO"] = std::string(field_text(msp, VR_MSP_N_PRESTAMO, VR_MSP_N_PRESTAMO_SIZE));
    out["CONCEPTO"] = std::string(field_text(msp, VR_MSP_CONCEPTO, VR_MSP_CONCEPTO_SIZE));

    std::vector<Row> rows;
    dalvora_watch_rows(watch_all, &rows);
    std::string lines;
    TraceFigures f;
    call_stop().stopped = call_stop().message_lost = false;
    std::string why = call_captured(lines, f);
    dalvora_watch_rows(nullptr, nullptr);
    if (call_stop().message_lost) throw std::bad_alloc();
    if (call_stop().stopped) {
        out["error"] = "line " + std::to_string(row.line) + ": the payments already scheduled could not be read, so "
                       "no installment was computed: " + call_stop().message;
        return out;
    }
    if (!why.empty()) {
        out["error"] = "line " + std::to_string(row.line) + ": " + why;
        return out;
    }

    const std::string cpto_i = std::string(field_text(cmp, VR_CMP_CPTO_I, VR_CMP_CPTO_I_SIZE));
    out["concept_found"] = dalvora_concept_found() == 1;
    out["CPTO_I"] = cpto_i;
    out["Debug"] = parameter(cpto_i, "MSP:Debug");
    out["TipInt"] = std::string(1, f.TipInt);
    const char key = vrt::ascii_upper(f.TipInt);
    out["rule"] = rule_of(key);
    out["NPer_read"] = f.NPer_read;
    out["NPer"] = f.NPer;
    out["NPer_assumed"] = f.NPer_assumed;
    const std::string calendar = std::string(field_text(msp, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE));
    out["CALENDAR"] = calendar;
    out["Divisor_i"] = json_number(f.Divisor_i);
    out["wInt"] = json_number(f.wInt);
    out["n_r_k"] = json_number(f.n_r_k);

    Json payments = Json::array();
    std::size_t taken = 0;
    for (const Row &r : rows) {
        Json p;
        p["fecha"] = iso_date(r.fecha);
        p["valor"] = json_number(r.valor);
        p["marca"] = r.marca;
        std::string reason;
        if (blank(r.marca)) reason = "no mark";
        else if (!(r.valor > 0)) reason = "the amount is not above zero";
        p["accepted"] = reason.empty();
        if (!reason.empty()) {
            p["reason"] = reason;
        } else if (taken < f.payments.size()) {
            const TracedPayment &t = f.payments[taken++];
            p["dias"] = json_number(t.dias);
            p["Plazo"] = json_number(t.Plazo);
            p["FctCmp"] = json_number(t.FctCmp);
            p["Cuota"] = json_number(t.Cuota);
        }
        payments.push_back(std::move(p));
    }
    if (taken != f.payments.size()) {
        out["error"] = "line " + std::to_string(row.line) + ": the rows fetched and the payments of the trace differ";
        return out;
    }
    out["payments"] = std::move(payments);
    out["Vlr_F"] = json_number(f.Vlr_F);
    out["WFACT"] = json_number(f.WFACT);
    out["VlrIni"] = json_number(f.VlrIni);
    out["Cuota_before_floor"] = json_number(f.cuota_annuity);
    const Floor fl = floor_of(msp, without_trailing_blanks(calendar) == "J");
    out["balance"] = json_number(fl.balance);
    out["DiasAno"] = json_number(fl.DiasAno);
    out["TasaPer"] = json_number(fl.TasaPer);
    out["interest"] = json_number(fl.interest);
    out["CuotaMin"] = json_number(fl.CuotaMin);
    out["raised_to_floor"] = f.cuota > f.cuota_annuity;
    out["Cuota"] = json_number(f.cuota);
    if (key == 'E') out["TASA_PERIODO"] = json_number(vr_load_real(msp, VR_MSP_TASA_PERIODO));
    if (f.cuota > f.cuota_annuity && fl.CuotaMin != f.cuota)
        out["error"] = "line " + std::to_string(row.line) + ": the floor worked out here (" + whole_text(fl.CuotaMin) +
                       ") is not the installment the module gave (" + whole_text(f.cuota) + ")";
    return out;
}

std::string fixed(double v)
{
    return real_text(v);
}

std::string get_text(const Json &o, const char *key)
{
    if (!o.contains(key)) return "";
    const Json &v = o[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) return fixed(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
    return v.dump();
}

void line(std::string &out, const char *label, const std::string &text)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "  %-20s", label);
    out += buf;
    out += text;
    out += '\n';
}

std::string pad(const std::string &s, std::size_t width)
{
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// The readable report of one explained request.
std::string report(const Json &o)
{
    std::string out = "line " + get_text(o, "line");
    if (o.contains("EMPLEADO"))
        out += ": employee " + get_text(o, "EMPLEADO") + ", loan " + get_text(o, "N_PRESTAMO") + ", concept " +
               get_text(o, "CONCEPTO");
    out += '\n';
    if (o.contains("error") && !o.contains("Cuota")) {
        line(out, "error", get_text(o, "error"));
        return out + '\n';
    }
    line(out, "concept", o["concept_found"].get<bool>() ? "found in CMP: \"" + get_text(o, "CPTO_I") + "\""
                                                        : "not in CMP: the parameters take their defaults");
    line(out, "parameters", "MSP:Debug " + get_text(o, "Debug") + ", MSP:TipInt \"" + get_text(o, "TipInt") +
                                "\", MSP:NPer " + get_text(o, "NPer_read") + " as read, " + get_text(o, "NPer") +
                                " as used" + (o["NPer_assumed"].get<bool>() ? " (assumed)" : ""));
    line(out, "calendar", "\"" + get_text(o, "CALENDAR") + "\": Divisor_i " + get_text(o, "Divisor_i"));
    line(out, "rate", get_text(o, "rule"));
    line(out, "wInt", get_text(o, "wInt"));
    line(out, "n_r_k", get_text(o, "n_r_k"));
    const Json &payments = o["payments"];
    if (payments.empty()) {
        line(out, "scheduled payments", "none in LIB");
    } else {
        line(out, "scheduled payments", "as fetched from LIB:");
        out += "    " + pad("FECHA", 11) + pad("VALOR", 14) + pad("MARCA", 8) + pad("dias", 7) + pad("Plazo", 20) +
               pad("FctCmp", 12) + "Cuota\n";
        for (const Json &p : payments) {
            out += "    " + pad(get_text(p, "fecha"), 11) + pad(get_text(p, "valor"), 14) +
                   pad("\"" + get_text(p, "marca") + "\"", 8);
            if (p["accepted"].get<bool>())
                out += pad(get_text(p, "dias"), 7) + pad(get_text(p, "Plazo"), 20) + pad(get_text(p, "FctCmp"), 12) +
                       get_text(p, "Cuota");
            else
                out += "skipped: " + get_text(p, "reason");
            out += '\n';
        }
    }
    line(out, "Vlr_F", get_text(o, "Vlr_F") + " (the present values taken, summed)");
    line(out, "WFACT", get_text(o, "WFACT"));
    line(out, "VlrIni", get_text(o, "VlrIni") + " (the loan amount less Vlr_F)");
    line(out, "installment", get_text(o, "Cuota_before_floor") + " (VlrIni x WFACT, rounded)");
    line(out, "floor", "CuotaMin " + get_text(o, "CuotaMin") + ": balance " + get_text(o, "balance") + " x TasaPer " +
                           get_text(o, "TasaPer") + " (a year of " + get_text(o, "DiasAno") + " days) = " +
                           get_text(o, "interest") + ", raised to a whole hundred");
    line(out, "CUOTA", get_text(o, "Cuota") + (o["raised_to_floor"].get<bool>() ? " (raised to the floor)" : ""));
    if (o.contains("TASA_PERIODO")) line(out, "TASA_PERIODO", get_text(o, "TASA_PERIODO"));
    if (o.contains("error")) line(out, "error", get_text(o, "error"));
    return out + '\n';
}


}  // namespace

int run_explain(const ExplainOptions &o)
{
    handle_write_signals_as_errors();
    // Signals are the waiting thread's from here on: an interruption ends the
    // run after the request at hand, with its report written whole.
    Interrupts interrupts;
    RequestFile in;
    if (std::string why = open_requests(o.requests, in); !why.empty()) {
        std::fprintf(stderr, "veltro explain: %s\n", why.c_str());
        return exit_usage;
    }
    const dalvora_status st = dalvora_open_database(o.db.c_str());
    if (st != DALVORA_OK) {
        std::fprintf(stderr, "veltro explain: %s\n", database_unusable(st, dalvora_message()).c_str());
        return exit_usage;
    }
    install_stop_handler();
    RequestInput input(in.fd, o.delimiter, interrupts.wake_fd(), o.max_record);
    CsvRecord header;
    Columns columns;
    std::string usage;
    if (!input.next(header)) {
        if (const int sig = interrupts.signal()) {
            dalvora_close();
            std::fprintf(stderr, "veltro explain: %s\n", interrupted_before_rows(sig).c_str());
            return exit_signal_base + sig;
        }
        usage = input.error().empty() ? "the requests are empty: the first line must name the columns"
                                      : "cannot read the requests: " + input.error();
    } else {
        usage = take_header(header, o.delimiter, {}, columns);
        if (usage.empty() && o.format == Format::json) usage = json_unwritable_names(columns);
    }
    if (!usage.empty()) {
        std::fprintf(stderr, "veltro explain: %s\n", usage.c_str());
        dalvora_close();
        return exit_usage;
    }
    int status = exit_ok;
    ResultOutput out;  // standard output
    unsigned long long read = 0, written = 0;
    CsvRecord row;
    while (!interrupts.signal() && input.next(row)) {
        ++read;
        std::string unwritable;
        if (o.format == Format::json) unwritable = json_unwritable_texts(row, columns);
        Json e;
        if (unwritable.empty()) {
            e = explain_row(row, columns);
        } else {
            e["line"] = row.line;
            e["error"] = std::move(unwritable);
        }
        if (e.contains("error")) status = exit_row_failed;
        const std::string text = o.format == Format::json
                                     ? e.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"
                                     : report(e);
        // A report is written whole or, where the output allows it, not at all.
        std::size_t whole = 0;
        const ResultOutput::Wrote wrote = out.write(text, {text.size()}, whole);
        written += whole;
        if (wrote == ResultOutput::Wrote::closed) {
            dalvora_close();
            end_as_closed_pipe();
        }
        if (wrote == ResultOutput::Wrote::failed) {
            std::fprintf(stderr, "veltro explain: %s; %s\n", out.error().c_str(), out.rows_written(written, read).c_str());
            dalvora_close();
            return exit_usage;
        }
    }
    dalvora_close();
    if (const int sig = interrupts.signal()) {
        std::fprintf(stderr, "veltro explain: %s\n", interrupted(sig, out.rows_written(written, read)).c_str());
        return exit_signal_base + sig;
    }
    if (!input.error().empty()) {
        std::fprintf(stderr, "veltro explain: reading the requests failed: %s\n", input.error().c_str());
        return exit_usage;
    }
    return status;
}

}  // namespace veltro::cli
