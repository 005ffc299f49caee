// VELTRO: the installment of a loan request.
//
// One call runs, on the calling thread's records, from the concept lookup
// through the periodic rate, the present value of the payments already
// scheduled and the annuity factor to the rounded installment, which is then
// lifted to the interest floor. Trace lines mark the way while Debug is on.
#include <veltro/dalvora_module.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "rounding.h"
#include "call.h"
#include "call_observer.h"
#include "concept.h"
#include "interest_floor.h"
#include "power.h"
#include "present_value.h"
#include "rate.h"
#include "stop.h"
#include "text_field.h"
#include "trace.h"

namespace veltro {

namespace {

// Number of installments: the term less the grace, in periods, not made
// whole. A zero period length counts as a single installment.
double installments(const unsigned char *msp)
{
    const int32_t plazo = vr_load_long(msp, VR_MSP_PLAZO);
    const int32_t grace = vr_load_long(msp, VR_MSP_PER_GR_K);
    const int32_t amortizacion = vr_load_long(msp, VR_MSP_AMORTIZACION);
    const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(plazo) - static_cast<uint32_t>(grace));
    double n = amortizacion != 0 ? vrt_long_quotient_real(diff, amortizacion) : 1.0;
    return n == 0 ? 1.0 : n;
}

// w·p / (p − 1) with p = (1 + wInt)^n_r_k. Where p − 1 vanishes (no
// interest, or too little to tell from none) the factor is its limit 1/n_r_k:
// the loan is paid in equal parts. Where p overflows, the limit is w.
vrt_decimal annuity_factor(vrt_decimal wInt, double n_r_k)
{
    const double w = vrt_decimal_real(wInt);
    const double b = vrt_decimal_sum_real(VRT_DECIMAL_ONE, wInt);
    const double p = real_power(b, n_r_k);
    double f;
    if (p == 1.0)
        f = 1.0 / n_r_k;
    else if (p == HUGE_VAL)
        f = w;
    else
        f = (w * p) / (p - 1.0);
    return vrt_store_decimal(f);
}

void run()
{
    unsigned char *cmp = dalvora_record(DALVORA_CMP);
    unsigned char *msp = dalvora_record(DALVORA_MSP);
    if (!cmp || !msp) return;  // no memory for this thread's records: nothing to compute on

    Call c;
    c.observer = static_cast<const CallObserver *>(dalvora_call_observer());
    read_concept(c, msp, cmp);
    const int32_t nper_read = c.NPer;
    if (c.Debug) trace::t1_parameters(c, msp, cmp);
    observe(c, CallStep::parameters);

    c.Divisor_i = actual_days(msp) ? 365.0 : 360.0;
    c.n_r_k = installments(msp);
    if (c.Debug) trace::t2_terms(c, nper_read, msp);

    derive_rate(c, msp);
    if (c.Debug) trace::t4_rate(c, msp);
    observe(c, CallStep::rate);

    c.Vlr_F = 0;
    if (!present_value(c)) return;

    c.WFACT = annuity_factor(c.wInt, c.n_r_k);
    if (c.Debug) trace::t9_annuity(c, msp);
    observe(c, CallStep::annuity);

    c.VlrIni = vr_load_real(msp, VR_MSP_VALOR) - c.Vlr_F;
    vr_store_real(msp, VR_MSP_CUOTA, vrt_round_whole(c.VlrIni * vrt_decimal_real(c.WFACT)));
    if (vrt::interest_type_key(c.TipInt) == vrt::effective_interest)
        vr_store_real(msp, VR_MSP_TASA_PERIODO, vrt_decimal_real(c.wInt));
    if (c.Debug) trace::t10_installment(c, msp);
    observe(c, CallStep::installment);

    interest_floor(c, msp);
    if (c.CuotaMin >= vr_load_real(msp, VR_MSP_CUOTA)) vr_store_real(msp, VR_MSP_CUOTA, c.CuotaMin);
    if (c.Debug) trace::t11_final(c, msp);
    observe(c, CallStep::floor);
}

}  // namespace

}  // namespace veltro

extern "C" void VELTRO(void)
{
    // Nothing may unwind into the host. The calculation throws nothing of its
    // own, so anything caught here is a fault, and a fault is never a result.
    try {
        veltro::run();
    } catch (...) {
        vrt_stop(veltro::stop_internal_error);
    }
}
