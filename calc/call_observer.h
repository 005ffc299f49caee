// Watching one call's working values as the module makes them.
//
// A host built with the module's sources (the veltro command) explains a
// call, and notes what a clerk would want to know about it, from the values
// the call itself worked with: never from its printed trace, never by
// computing them a second way. The host installs an observer for its thread
// through the data library (dalvora_set_call_observer); the module reads it
// once at the start of a call into Call::observer and, where there is none,
// does nothing more than that one read and a test at each step. The module
// keeps nothing between calls: the observer and whatever it keeps are the
// host's. This header is no part of the module's face, which is VELTRO alone.
#ifndef VELTRO_CALC_CALL_OBSERVER_H
#define VELTRO_CALC_CALL_OBSERVER_H

#include <string_view>

#include "call.h"

namespace veltro {

// The points of a call at which the observer is told, in the order they
// come; what each makes known, beside the Call. LIB:RECORD and MSP:RECORD are
// the calling thread's, as the module left them at that point.
enum class CallStep {
    debug_text,        // detail: MSP:Debug's text as read ("No" when missing)
    type_text,         // detail: MSP:TipInt's text as read ("No" when missing)
    parameters,        // c.Debug, c.TipInt and c.NPer as read
    nper_assumed,      // type A or E with no period count: c.NPer is the one assumed
    rate,              // c.Divisor_i, c.n_r_k, c.wInt, and c.NPer as used
    row_unmarked,      // a row of LIB skipped: its mark is blank
    row_not_positive,  // a row of LIB skipped: its amount is not above zero
    payment,           // a row taken: c.dias, c.Plazo, c.FctCmp, c.Cuota, c.Vlr_F
    annuity,           // c.WFACT
    installment,       // c.VlrIni; MSP:Cuota holds the annuity installment
    floor,             // c.CuotaMin and its steps; MSP:Cuota holds the final installment
};

struct CallObserver {
    void (*seen)(void *context, CallStep step, const Call &c, std::string_view detail);
    void *context;
};

inline void observe(const Call &c, CallStep step, std::string_view detail = {})
{
    if (c.observer) c.observer->seen(c.observer->context, step, c, detail);
}

}  // namespace veltro

#endif
