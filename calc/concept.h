// The loan's concept and its three parameters.
#ifndef VELTRO_CALC_CONCEPT_H
#define VELTRO_CALC_CONCEPT_H

#include "call.h"

namespace veltro {

// Fetches the concept of MSP:CONCEPTO into CMP:RECORD (cleared when the get
// fails for any reason) and reads Debug, TipInt and NPer from its
// parameter text.
void read_concept(Call &c, const unsigned char *msp, unsigned char *cmp);

}  // namespace veltro

#endif
