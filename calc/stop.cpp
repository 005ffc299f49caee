#include "stop.h"

#include <cstdio>
#include <new>
#include <string>

#include <veltro/runtime.h>

namespace veltro {

const char *const stop_no_records = "Out of memory INS no memory for the thread's records";
const char *const stop_internal_error = "Internal error INS the installment could not be computed";

namespace {
const char *const separator = " INS ";
}  // namespace

void stop_statement_failed(const char *error, const char *why)
{
    // Most texts fit the stack. A longer one is built whole on the heap, and
    // cut to the stack's size only when no memory can be had for it.
    char text[1024];
    const int n = std::snprintf(text, sizeof text, "%s%s%s", error, separator, why);
    std::string whole;
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) {
        try {
            whole = std::string(error) + separator + why;
        } catch (const std::bad_alloc &) {
            whole.clear();
        }
    }
    vrt_stop(whole.empty() ? text : whole.c_str());
}

}  // namespace veltro
