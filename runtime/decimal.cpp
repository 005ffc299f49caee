#include "decimal.h"

#include <charconv>
#include <cstring>

namespace {

// Every |value| below 2^53 is a double, and IEEE division rounds correctly,
// so value / 10^8 is then already the nearest double to the exact decimal.
constexpr int64_t exact_limit = INT64_C(1) << 53;

// The nearest double of a decimal given by its digits, through the standard
// library's correctly rounded reading of a decimal text. Unlike the readers
// of numbers in texts (numtext.cpp, and the command's of its requests), it
// reads only digits this file has just written, so it has no blanks, signs
// or failures to handle; it exists so that an exact product is rounded once.
double read_scaled_digits(bool negative, const char *digits, size_t n)
{
    char text[64];
    size_t k = 0;
    if (negative) text[k++] = '-';
    if (n <= 8) {
        text[k++] = '0';
        text[k++] = '.';
        for (size_t i = n; i < 8; ++i) text[k++] = '0';
        std::memcpy(text + k, digits, n);
        k += n;
    } else {
        std::memcpy(text + k, digits, n - 8);
        k += n - 8;
        text[k++] = '.';
        std::memcpy(text + k, digits + n - 8, 8);
        k += 8;
    }
    double v = 0.0;
    std::from_chars(text, text + k, v, std::chars_format::fixed);
    return v;
}

}  // namespace

extern "C" double vrt_decimal_real(vrt_decimal d)
{
    return static_cast<double>(d) / static_cast<double>(VRT_DECIMAL_SCALE);
}

extern "C" double vrt_decimal_sum_real(vrt_decimal a, vrt_decimal b)
{
    // Both operands hold at most 15 digits, so the sum stays below 2^53.
    return vrt_decimal_real(a + b);
}

extern "C" double vrt_decimal_times_long_real(vrt_decimal d, int32_t n)
{
    int64_t p;
    if (!__builtin_mul_overflow(d, static_cast<int64_t>(n), &p) && p > -exact_limit && p < exact_limit)
        return vrt_decimal_real(p);

    // Long multiplication in base 10 keeps the product exact at any width and
    // needs no 128-bit integer type, which 32-bit targets lack.
    bool negative = (d < 0) != (n < 0);
    uint64_t a = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(n)) : static_cast<uint64_t>(n);
    unsigned char rev[40];  // least significant digit first
    size_t len = 0;
    uint64_t carry = 0;
    while (a > 0) {
        uint64_t t = (a % 10) * m + carry;
        rev[len++] = static_cast<unsigned char>(t % 10);
        carry = t / 10;
        a /= 10;
    }
    while (carry > 0) {
        rev[len++] = static_cast<unsigned char>(carry % 10);
        carry /= 10;
    }
    char digits[40];
    for (size_t i = 0; i < len; ++i) digits[i] = static_cast<char>('0' + rev[len - 1 - i]);
    return read_scaled_digits(negative, digits, len);
}

extern "C" double vrt_long_quotient_real(int32_t a, int32_t b)
{
    // Both LONGs are exact doubles; one correctly rounded division gives the
    // nearest double to the exact quotient.
    return static_cast<double>(a) / static_cast<double>(b);
}
