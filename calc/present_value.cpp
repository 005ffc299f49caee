#include "present_value.h"

#include <cstring>
#include <string_view>

#include <veltro/dalvora_module.h>
#include <veltro/quenstil.h>
#include <veltro/runtime.h>

#include "call_observer.h"
#include "lib_statement.h"
#include "rounding.h"
#include "power.h"
#include "stop.h"
#include "text_field.h"
#include "trace.h"

namespace veltro {

namespace {

// Signed 32-bit arithmetic that wraps instead of overflowing: the host's
// LONG arithmetic, and never undefined behaviour on odd dates.
int32_t wrap(uint32_t u)
{
    int32_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}
int32_t add(int32_t a, int32_t b) { return wrap(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t sub(int32_t a, int32_t b) { return wrap(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int32_t mul(int32_t a, int32_t b) { return wrap(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

// FctCmp is held within the smallest step and the largest value of its type,
// so that dividing by it always gives a finite present value.
constexpr vrt_decimal factor_floor = 1;

// The five pieces of the statement. An employee of 20 and a loan number of 51
// characters, every one a quote, still make a text far below the limit.
void build_statement(Call &c, const unsigned char *msp)
{
    char emp[VR_MSP_EMPLEADO_SIZE + 1], loan[VR_MSP_N_PRESTAMO_SIZE + 1];
    std::string_view e = text_field(msp, VR_MSP_EMPLEADO, VR_MSP_EMPLEADO_SIZE);
    std::string_view l = text_field(msp, VR_MSP_N_PRESTAMO, VR_MSP_N_PRESTAMO_SIZE);
    std::memcpy(emp, e.data(), e.size());
    emp[e.size()] = '\0';
    std::memcpy(loan, l.data(), l.size());
    loan[l.size()] = '\0';

    char lit_emp[2 * VR_MSP_EMPLEADO_SIZE + 3], lit_loan[2 * VR_MSP_N_PRESTAMO_SIZE + 3];
    FNSQLFMT(emp, lit_emp, sizeof lit_emp);
    FNSQLFMT(loan, lit_loan, sizeof lit_loan);

    const std::string_view pieces[] = {vrt::lib_statement_head, lit_emp, vrt::lib_statement_middle, lit_loan,
                                       vrt::lib_statement_tail};
    size_t n = 0;
    for (std::string_view p : pieces) {
        size_t k = p.size() < sentencia_size - 1 - n ? p.size() : sentencia_size - 1 - n;
        std::memcpy(c.SentenciaSQL + n, p.data(), k);
        n += k;
    }
    c.SentenciaSQL[n] = '\0';
}

}  // namespace

namespace {

// A loan's start, with its year, month and day taken apart once for all its
// payments.
struct Start {
    int32_t day, y = 0, m = 0, d = 0;
    explicit Start(int32_t start) : day(start) { vrt_date_ymd(start, &y, &m, &d); }
};

int32_t days_30_360_from(const Start &s, int32_t payment)
{
    int32_t yp, mp, dp;
    vrt_date_ymd(payment, &yp, &mp, &dp);
    return add(add(mul(sub(yp, s.y), 360), mul(sub(mp, s.m), 30)), sub(dp, s.d));
}

int32_t day_count_from(bool actual, const Start &s, int32_t payment)
{
    return add(actual ? sub(payment, s.day) : days_30_360_from(s, payment), 1);
}

}  // namespace

int32_t days_30_360_unadjusted(int32_t start, int32_t payment) { return days_30_360_from(Start(start), payment); }

int32_t day_count(bool actual, int32_t start, int32_t payment)
{
    return day_count_from(actual, Start(start), payment);
}

bool present_value(Call &c)
{
    unsigned char *msp = dalvora_record(DALVORA_MSP);
    dalvora_file *lib_file = dalvora_file_instance(DALVORA_FILE_LIB);
    dalvora_access *access = dalvora_access_instance(DALVORA_ACCESS_LIB);
    unsigned char *lib = dalvora_record(DALVORA_LIB);
    if (!msp || !lib_file || !access || !lib) {
        vrt_stop(stop_no_records);
        return false;
    }

    build_statement(c, msp);
    // The text goes without its trailing blanks, cut where it stands: the
    // file layer reads it during the call and keeps no pointer into it.
    c.SentenciaSQL[without_trailing_blanks(c.SentenciaSQL).size()] = '\0';
    dalvora_set_property(lib_file, DALVORA_PROP_SQL, c.SentenciaSQL);

    if (*dalvora_error() != '\0') {
        stop_statement_failed(dalvora_error(), dalvora_backend_error());
        // An installment that silently left out the scheduled payments would
        // be a wrong result reported as right: end the call instead.
        return false;
    }

    const bool actual = actual_days(msp);
    const Start start(vr_load_date(msp, VR_MSP_F_INICIO));
    const int32_t amortizacion = vr_load_long(msp, VR_MSP_AMORTIZACION);
    const dalvora_access_ops *ops = dalvora_access_ops_of(access);

    while (ops->next(access) == 0) {
        // Any mark but blanks counts, whatever character it begins with.
        if (without_trailing_blanks(text_field(lib, VR_LIB_MARCA, VR_LIB_MARCA_SIZE)).empty()) {
            observe(c, CallStep::row_unmarked);
            continue;
        }
        const double valor = vr_load_real(lib, VR_LIB_VALOR);
        if (!(valor > 0)) {
            observe(c, CallStep::row_not_positive);
            continue;
        }

        c.dias = static_cast<double>(day_count_from(actual, start, vr_load_date(lib, VR_LIB_FECHA)));
        if (c.Debug) trace::t5_dates(c, msp, lib);

        // With no period length, a payment is counted at its full value.
        c.Plazo = amortizacion != 0 ? c.dias / static_cast<double>(amortizacion) : 0.0;
        c.FctCmp = vrt_store_decimal(real_power(vrt_decimal_sum_real(VRT_DECIMAL_ONE, c.wInt), c.Plazo));
        if (c.FctCmp < factor_floor) c.FctCmp = factor_floor;
        if (c.Debug) trace::t6_factor(c);

        c.Cuota = vrt_round_whole(valor / vrt_decimal_real(c.FctCmp));
        if (c.Debug) trace::t7_present_value(c, lib);

        c.Vlr_F = c.Vlr_F + c.Cuota;
        if (c.Debug) trace::t8_sum(c);
        observe(c, CallStep::payment);
    }
    return true;
}

}  // namespace veltro
