// Reading a text as a number, and every rounding, on arbitrary input.
#include <cmath>
#include <cstring>

#include "runtime/decimal.h"
#include "runtime/numtext.h"
#include "runtime/picture.h"
#include "runtime/rounding.h"
#include "runtime/rounding_detail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    double v = vrt_text_number(text, size);
    if (!std::isfinite(v)) __builtin_trap();
    (void)vrt_whole_long(v);

    // Any bit pattern may arrive here, NaN and infinities included, and the rounded results must
    // still be finite or within the decimal's range.
    if (size >= sizeof(double)) {
        double x;
        std::memcpy(&x, data, sizeof x);
        double w = vrt_round_whole(x);
        if (!std::isfinite(w) || w != std::floor(w)) __builtin_trap();
        vrt_decimal d = vrt_store_decimal(x);
        if (d > VRT_DECIMAL_MAX || d < -VRT_DECIMAL_MAX || d != vrt_picture_n15_8(x)) __builtin_trap();
        // The fast way of rounding gives what the exact way gives, to the bit.
        const double we = vrt::detail::round_whole_exact(x);
        bool too_big;
        // Comparing bytes also tells 0.0 from -0.0, which == would not.
        if (std::memcmp(&w, &we, sizeof w) != 0 || d != vrt::detail::round_to_places_exact(x, 8, &too_big))
            __builtin_trap();
        // Rounding to 8 places moves a value by at most half of 1e-8, or 5e-9. The factor leaves
        // room for floating-point error that grows with x: at 999 the bound is about 5e-6.
        if (std::isfinite(x) && std::fabs(x) < 1e6 && std::fabs(vrt_decimal_real(d) - x) > 5.000001e-9 * (1 + std::fabs(x)))
            __builtin_trap();
        int32_t n;
        std::memcpy(&n, data, sizeof n);
        if (!std::isfinite(vrt_decimal_times_long_real(d, n))) __builtin_trap();
        char buf[17];
        // A result of 16 still leaves one byte of buf spare.
        if (vrt_picture_d6(n, buf) > 16) __builtin_trap();
    }
    return 0;
}
