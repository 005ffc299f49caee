// The module's stops, their texts each spelled once. A stop's text names
// what failed, then " INS ", then why; it goes to the host's stop handler
// (vrt_stop), and the call ends without writing MSP:Cuota.
#ifndef VELTRO_CALC_STOP_H
#define VELTRO_CALC_STOP_H

namespace veltro {

// The thread's records, files or access object cannot be had.
extern const char *const stop_no_records;

// Something was thrown inside the calculation, which throws nothing of its
// own: a fault, never a result.
extern const char *const stop_internal_error;

// The statement on LIB failed: the data library's error name and its
// back-end's words, each whole however long.
void stop_statement_failed(const char *error, const char *why);

}  // namespace veltro

#endif
