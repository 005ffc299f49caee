// The interest types as the module's rules and the command's account of
// them tell them apart: by a key made of CMP:CPTO_I's MSP:TipInt.
#ifndef VELTRO_COMMON_INTEREST_TYPES_H
#define VELTRO_COMMON_INTEREST_TYPES_H

#include "text_rules.h"

namespace vrt {

// Compound: (1 + I/100)^(1/NPer) - 1 per period, NPer 2 when not above 0.
inline constexpr char compound_interest = 'A';
// Effective: the compound rate times NPer, prorated over PER_I days of a
// year of Divisor_i days, NPer 24 when not above 0; its rate is returned in
// MSP:TASA_PERIODO.
inline constexpr char effective_interest = 'E';
// Any other key, the blank one included, is nominal: I prorated over PER_I.

// The interest type in upper case, a blank giving the empty key '\0': the
// key the rules compare with the ones above.
constexpr char interest_type_key(char tip)
{
    tip = ascii_upper(tip);
    return tip == ' ' ? '\0' : tip;
}

}  // namespace vrt

#endif
