// veltro explain: how the installment of a few loan requests came about.
//
// HOW IT WORKS. Each request is quoted by the module as `quote` does, with
// the call observed (call_values.h): the figures shown are the call's own
// working values, as the module held them, never read back from its trace
// nor worked out a second way. They are the parameters, the rate, n_r_k,
// every row of LIB the statement gave, taken with its day count, periods,
// compound factor and present value or skipped with the module's reason,
// Vlr_F, WFACT, VlrIni, the installment before the floor, the floor with its
// steps, and the installment after it.
//
// A run ends early as quote's does, through the same output and interrupts:
// a failed write (a full disk, a file size limit) stops it with a message
// and only whole reports written; SIGINT, SIGTERM or SIGHUP stop it after
// the request at hand, its report written, saying how many were.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <veltro/dalvora.h>
#include <veltro/records.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "call_values.h"
#include "interest_types.h"
#include "interrupts.h"
#include "real_text.h"
#include "json_number.h"
#include "record_text.h"
#include "commands.h"
#include "explain_json.h"
#include "explain_steps.h"
#include "number_text.h"
#include "piece_quoting.h"
#include "quote_row.h"
#include "request.h"
#include "request_file.h"
#include "request_input.h"
#include "result_output.h"
#include "shown_text.h"

namespace veltro::cli {

namespace {

using Json = nlohmann::ordered_json;

// A REAL as the module holds it where it rounds: at 15 significant digits,
// the figure its trace shows. The largest REAL's 15 digits read past it;
// they stand for it, with its sign.
double held(double v)
{
    if (!std::isfinite(v)) return v;
    char buf[VRT_REAL_TEXT15_SIZE];
    const std::size_t n = vrt_real_text15(v, buf);
    double r = 0;
    const auto got = std::from_chars(buf, buf + n, r);
    if (got.ec == std::errc::result_out_of_range) return v > 0 ? std::numeric_limits<double>::max()
                                                               : -std::numeric_limits<double>::max();
    return r;
}

Json real(double v) { return json_number(held(v)); }
Json decimal(vrt_decimal d) { return json_number(vrt_decimal_real(d)); }

const char *rule_of(char key)
{
    switch (key) {
    case vrt::compound_interest: return "A: compound, (1 + I/100)^(1/NPer) - 1 per period";
    case vrt::effective_interest: return "E: effective, the compound rate times NPer, prorated over PER_I days of a year of Divisor_i days";
    default: return "simple proration, I x PER_I / (Divisor_i x 100)";
    }
}

// A figure as explain shows it, in text and in a formula alike.
std::string figure(double v) { return v == 0 ? "0" : real_text(held(v)); }
std::string figure(vrt_decimal d) { return figure(vrt_decimal_real(d)); }
std::string figure(int32_t n) { return std::to_string(n); }

// The formula of each figure, then the same with the call's own numbers,
// ending in the figure the call gave: the module computed every one of
// them, and these texts only show how.
Json formulas(const unsigned char *msp, const CallValues &v, char key)
{
    const std::string I = figure(vr_load_real(msp, VR_MSP_I)), per_i = figure(vr_load_long(msp, VR_MSP_PER_I));
    const int32_t plazo = vr_load_long(msp, VR_MSP_PLAZO), grace = vr_load_long(msp, VR_MSP_PER_GR_K);
    const int32_t amortizacion = vr_load_long(msp, VR_MSP_AMORTIZACION);
    Json f;
    const std::string sub_rate = "(1 + " + I + "/100)^(1/" + figure(v.NPer) + ") - 1";
    switch (key) {
    case vrt::compound_interest: f["wInt"] = "(1 + I/100)^(1/NPer) - 1 = " + sub_rate + " = " + figure(v.wInt); break;
    case vrt::effective_interest:
        f["wInt"] = "((1 + I/100)^(1/NPer) - 1) x NPer x PER_I / Divisor_i = (" + sub_rate + ") x " + figure(v.NPer) +
                    " x " + per_i + " / " + figure(v.Divisor_i) + " = " + figure(v.wInt);
        break;
    default:
        f["wInt"] = "I x PER_I / (Divisor_i x 100) = " + I + " x " + per_i + " / (" + figure(v.Divisor_i) +
                    " x 100) = " + figure(v.wInt);
        break;
    }
    if (amortizacion == 0)
        f["n_r_k"] = "AMORTIZACION is 0, which counts as one installment: " + figure(v.n_r_k);
    else
        f["n_r_k"] = "(PLAZO - PER_GR_K) / AMORTIZACION = (" + figure(plazo) + " - " + figure(grace) + ") / " +
                     figure(amortizacion) + " = " + (plazo == grace ? "0, which counts as one installment: " : "") +
                     figure(v.n_r_k);
    std::string sum;
    for (const SeenRow &r : v.rows)
        if (r.outcome == CallStep::payment) sum += (sum.empty() ? "" : " + ") + figure(r.Cuota);
    f["Vlr_F"] = sum.empty() ? "no payment taken: 0" : sum + " = " + figure(v.Vlr_F);
    if (v.wInt == 0)
        f["WFACT"] = "without interest, 1 / n_r_k = 1 / " + figure(v.n_r_k) + " = " + figure(v.WFACT);
    else
        f["WFACT"] = "wInt / (1 - (1 + wInt)^-n_r_k) = " + figure(v.wInt) + " / (1 - (1 + " + figure(v.wInt) + ")^-" +
                     figure(v.n_r_k) + ") = " + figure(v.WFACT);
    f["VlrIni"] = "VALOR - Vlr_F = " + figure(v.Valor) + " - " + figure(v.Vlr_F) + " = " + figure(v.VlrIni);
    f["Cuota_before_floor"] = "VlrIni x WFACT = " + figure(v.VlrIni) + " x " + figure(v.WFACT) + ", rounded = " +
                              figure(v.cuota_annuity);
    f["balance"] = "MONTO_BASE - MONTO_DEDUC = " + figure(vr_load_real(msp, VR_MSP_MONTO_BASE)) + " - " +
                   figure(vr_load_real(msp, VR_MSP_MONTO_DEDUC)) + " = " + figure(v.balance);
    f["TasaPer"] = "I / 100 / DiasAno x PER_I = " + I + " / 100 / " + figure(v.DiasAno) + " x " + per_i + " = " +
                   figure(v.TasaPer);
    f["interest"] = "balance x TasaPer = " + figure(v.balance) + " x " + figure(v.TasaPer) + ", rounded = " +
                    figure(v.interest);
    f["CuotaMin"] = "the interest up to a whole hundred, 0 when not above 0: " + figure(v.interest) + " gives " +
                    figure(v.CuotaMin);
    return f;
}

const char *skip_reason(CallStep outcome)
{
    return outcome == CallStep::row_unmarked ? "no mark" : "the amount is not above zero";
}

// The request's keys, as the call holds them in MSP:RECORD.
void put_keys(Json &out, const unsigned char *msp)
{
    out["EMPLEADO"] = std::string(field_text(msp, VR_MSP_EMPLEADO, VR_MSP_EMPLEADO_SIZE));
    out["N_PRESTAMO"] = std::string(field_text(msp, VR_MSP_N_PRESTAMO, VR_MSP_N_PRESTAMO_SIZE));
    out["CONCEPTO"] = std::string(field_text(msp, VR_MSP_CONCEPTO, VR_MSP_CONCEPTO_SIZE));
}

// Calls the module on the filled MSP:RECORD with its values observed: "" when
// it computed, or why it did not. Memory lost on the way is no reason to
// give for one request: it stops the run.
std::string observed_call(long line, CallValues &v)
{
    call_stop().stopped = call_stop().message_lost = false;
    v.start();
    {
        ValuesWatch watch(v);
        VELTRO();
    }
    if (call_stop().message_lost || v.out_of_memory) throw std::bad_alloc();
    if (!call_stop().stopped) return {};
    return "line " + std::to_string(line) + ": the payments already scheduled could not be read, so no installment "
           "was computed: " + call_stop().message;
}

// The concept as the call read it, and the rate it took from it; gives the
// interest type's key.
char put_concept_and_rate(Json &out, const unsigned char *msp, const CallValues &v)
{
    const unsigned char *cmp = dalvora_record(DALVORA_CMP);
    out["concept_found"] = dalvora_concept_found() == 1;
    out["CPTO_I"] = std::string(field_text(cmp, VR_CMP_CPTO_I, VR_CMP_CPTO_I_SIZE));
    out["Debug"] = v.debug_text;
    out["TipInt"] = v.type_text.empty() ? std::string(" ") : first_character(v.type_text);
    const char key = vrt::interest_type_key(v.TipInt);
    out["rule"] = rule_of(key);
    out["NPer_read"] = v.NPer_read;
    out["NPer"] = v.NPer;
    out["NPer_assumed"] = v.NPer_assumed;
    out["CALENDAR"] = std::string(field_text(msp, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE));
    out["Divisor_i"] = real(v.Divisor_i);
    out["wInt"] = decimal(v.wInt);
    out["n_r_k"] = real(v.n_r_k);
    return key;
}

// A row of LIB the statement gave: its figures when the call took it as a
// payment, else the reason it was skipped.
Json payment(const SeenRow &r)
{
    Json p;
    p["fecha"] = iso_date(r.fecha);
    p["valor"] = json_number(r.valor);
    p["marca"] = r.marca;
    const bool taken = r.outcome == CallStep::payment;
    p["accepted"] = taken;
    if (!taken) {
        p["reason"] = skip_reason(r.outcome);
        return p;
    }
    p["dias"] = real(r.dias);
    p["Plazo"] = real(r.Plazo);
    p["FctCmp"] = decimal(r.FctCmp);
    p["Cuota"] = real(r.Cuota);
    return p;
}

// From the payments' sum to the installment, through the floor.
void put_installment(Json &out, const unsigned char *msp, const CallValues &v, char key)
{
    out["Vlr_F"] = real(v.Vlr_F);
    out["WFACT"] = decimal(v.WFACT);
    out["VlrIni"] = real(v.VlrIni);
    out["Cuota_before_floor"] = real(v.cuota_annuity);
    out["balance"] = real(v.balance);
    out["DiasAno"] = real(v.DiasAno);
    out["TasaPer"] = real(v.TasaPer);
    out["interest"] = real(v.interest);
    out["CuotaMin"] = real(v.CuotaMin);
    out["raised_to_floor"] = v.cuota > v.cuota_annuity;
    // The installment as quote writes it, every digit: a clerk holds the two
    // side by side, and past 15 digits the floor's shortfall shows only here.
    out["Cuota"] = json_number(v.cuota);
    if (key == vrt::effective_interest) out["TASA_PERIODO"] = real(vr_load_real(msp, VR_MSP_TASA_PERIODO));
}

// One request, explained; "error" says why when it could not be computed.
Json explain_row(const CsvRecord &row, const Columns &columns, CallValues &v)
{
    Json out;
    out["line"] = row.line;
    Filled filled = fill_request(row, columns);
    if (!filled.ok) {
        out["error"] = filled.error;
        return out;
    }
    const unsigned char *msp = dalvora_record(DALVORA_MSP);
    put_keys(out, msp);
    if (std::string why = observed_call(row.line, v); !why.empty()) {
        out["error"] = why;
        return out;
    }
    const char key = put_concept_and_rate(out, msp, v);
    Json payments = Json::array();
    for (const SeenRow &r : v.rows) payments.push_back(payment(r));
    out["payments"] = std::move(payments);
    put_installment(out, msp, v, key);
    out["formula"] = formulas(msp, v, key);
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

// A line under the one before, for the steps of its figure.
void sub_line(std::string &out, const char *label, const std::string &text)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "    %-18s", label);
    out += buf;
    out += text;
    out += '\n';
}

std::string pad(const std::string &s, std::size_t width)
{
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// A text of the request or the database, shown so that it cannot start a
// line of the report.
std::string text_of(const Json &o, const char *key) { return shown(get_text(o, key)); }

std::string formula_of(const Json &o, const char *key) { return o["formula"][key].get<std::string>(); }

// The readable report of one explained request: each figure under the
// module's name, with a few plain words and its formula with the call's
// numbers.
std::string report(const Json &o)
{
    std::string out = "line " + get_text(o, "line");
    if (o.contains("EMPLEADO"))
        out += ": employee " + text_of(o, "EMPLEADO") + ", loan " + text_of(o, "N_PRESTAMO") + ", concept " +
               text_of(o, "CONCEPTO");
    out += '\n';
    if (o.contains("error") && !o.contains("Cuota")) {
        line(out, "error", shown(get_text(o, "error"), false));
        return out + '\n';
    }
    line(out, "concept", o["concept_found"].get<bool>() ? "found in CMP: " + text_of(o, "CPTO_I")
                                                        : "not in CMP: the parameters take their defaults");
    line(out, "parameters", "MSP:Debug " + text_of(o, "Debug") + ", MSP:TipInt " + text_of(o, "TipInt") +
                                ", MSP:NPer " + get_text(o, "NPer_read") + " as read, " + get_text(o, "NPer") +
                                " as used" + (o["NPer_assumed"].get<bool>() ? " (assumed)" : ""));
    line(out, "calendar", text_of(o, "CALENDAR") + ": Divisor_i " + get_text(o, "Divisor_i") +
                              ", the days of the year a rate is prorated over (365 for \"J\", 360 otherwise)");
    line(out, "rate", get_text(o, "rule"));
    line(out, "wInt", get_text(o, "wInt") + ", " + std::string(step_words("wInt")) + ": " + formula_of(o, "wInt"));
    line(out, "n_r_k", get_text(o, "n_r_k") + ", " + std::string(step_words("n_r_k")) + ": " + formula_of(o, "n_r_k"));
    const Json &payments = o["payments"];
    if (payments.empty()) {
        line(out, "scheduled payments", "none in LIB");
    } else {
        line(out, "scheduled payments", "as fetched from LIB:");
        out += "    " + pad("FECHA", 11) + pad("VALOR", 14) + pad("MARCA", 8) + pad("dias", 7) + pad("Plazo", 20) +
               pad("FctCmp", 12) + "Cuota\n";
        for (const Json &p : payments) {
            out += "    " + pad(get_text(p, "fecha"), 11) + pad(get_text(p, "valor"), 14) + pad(text_of(p, "marca"), 8);
            if (p["accepted"].get<bool>())
                out += pad(get_text(p, "dias"), 7) + pad(get_text(p, "Plazo"), 20) + pad(get_text(p, "FctCmp"), 12) +
                       get_text(p, "Cuota");
            else
                out += "skipped: " + get_text(p, "reason");
            out += '\n';
        }
        out += "    dias: days from F_INICIO to FECHA, both counted (" +
               std::string(get_text(o, "Divisor_i") == "365" ? "actual days" : "30-day months, 360-day years") +
               "); Plazo: dias / AMORTIZACION, in periods; FctCmp: (1 + wInt)^Plazo; Cuota: VALOR / FctCmp, "
               "rounded, the payment's present value\n";
    }
    line(out, "Vlr_F", get_text(o, "Vlr_F") + ", " + std::string(step_words("Vlr_F")) + ": " + formula_of(o, "Vlr_F"));
    line(out, "WFACT", get_text(o, "WFACT") + ", " + std::string(step_words("WFACT")) + ": " + formula_of(o, "WFACT"));
    line(out, "VlrIni",
         get_text(o, "VlrIni") + ", " + std::string(step_words("VlrIni")) + ": " + formula_of(o, "VlrIni"));
    line(out, "installment", get_text(o, "Cuota_before_floor") + ", " +
                                 std::string(step_words("Cuota_before_floor")) + ": " +
                                 formula_of(o, "Cuota_before_floor"));
    line(out, "floor", "CuotaMin " + get_text(o, "CuotaMin") + ", " + std::string(step_words("CuotaMin")) +
                           ": one interest period's interest, up to a whole hundred");
    sub_line(out, "balance", get_text(o, "balance") + ": " + formula_of(o, "balance"));
    sub_line(out, "TasaPer", get_text(o, "TasaPer") + ", " + std::string(step_words("TasaPer")) + " (DiasAno " +
                                 get_text(o, "DiasAno") + ": 365.25 for \"J\", 360 otherwise): " +
                                 formula_of(o, "TasaPer"));
    sub_line(out, "interest", get_text(o, "interest") + ": " + formula_of(o, "interest"));
    sub_line(out, "CuotaMin", get_text(o, "CuotaMin") + ": " + formula_of(o, "CuotaMin"));
    line(out, "CUOTA", get_text(o, "Cuota") + (o["raised_to_floor"].get<bool>() ? " (raised to the floor)" : ""));
    if (o.contains("TASA_PERIODO")) line(out, "TASA_PERIODO", get_text(o, "TASA_PERIODO"));
    if (o.contains("error")) line(out, "error", shown(get_text(o, "error"), false));
    return out + '\n';
}

// The explanation of a row; with `as_json`, a row whose texts JSON cannot
// hold fails instead.
Json explained(const CsvRecord &row, const Columns &columns, CallValues &values, bool as_json)
{
    std::string unwritable;
    if (as_json) unwritable = json_unwritable_texts(row, columns);
    if (unwritable.empty()) return explain_row(row, columns, values);
    Json e;
    e["line"] = row.line;
    e["error"] = std::move(unwritable);
    return e;
}

std::string as_json_line(const Json &e) { return e.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

std::string explain_as_json(const CsvRecord &row, const Columns &columns, CallValues &values, bool &failed)
{
    const Json e = explained(row, columns, values, true);
    failed = e.contains("error");
    return as_json_line(e);
}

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
        usage = unreadable_header(input.error());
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
    CallValues values;
    values.keep_rows = true;
    while (!interrupts.signal() && input.next(row)) {
        ++read;
        const Json e = explained(row, columns, values, o.format == Format::json);
        if (e.contains("error")) status = exit_row_failed;
        const std::string text = o.format == Format::json ? as_json_line(e) : report(e);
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
