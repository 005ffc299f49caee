// The calculation trace: lines T1 to T11, appended to RRU while Debug is on.
//
// Each function composes its line and appends it; callers test Debug first,
// so with the switch off no text is composed and RRU is never touched.
#ifndef VELTRO_CALC_TRACE_H
#define VELTRO_CALC_TRACE_H

#include "call.h"

namespace veltro::trace {

void t1_parameters(const Call &c, const unsigned char *msp, const unsigned char *cmp);
void t2_terms(const Call &c, int32_t nper_read, const unsigned char *msp);
void t3_period_count(const Call &c);
void t4_rate(const Call &c, const unsigned char *msp);
void t5_dates(const Call &c, const unsigned char *msp, const unsigned char *lib);
void t6_factor(const Call &c);
void t7_present_value(const Call &c, const unsigned char *lib);
void t8_sum(const Call &c);
void t9_annuity(const Call &c, const unsigned char *msp);
void t10_installment(const Call &c, const unsigned char *msp);
void t11_final(const Call &c, const unsigned char *msp);

}  // namespace veltro::trace

#endif
