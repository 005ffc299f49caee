// HOW IT WORKS
//
// The exact way is the C++ library's conversion at precision 15 in the
// general form, which is "%.15g" without any locale in it. It is the
// reference, and its cost was a quarter of a traced call. The fast way
// reaches the same text with whole numbers alone, without any error:
//
// A finite x ≠ 0 is m·2^e, m a whole number below 2^53. Its 15-digit form is
// D·10^(E−14) with 10^14 ≤ D < 10^15 and D = m·2^e·10^k rounded to a whole
// number, k = 14 − E. While 0 ≤ k ≤ 19, m·10^k fits in 128 bits and 2^e is a
// shift: the bits shifted out tell the rounding, an exact half going to the
// even digit as the library's conversion does. For k < 0 (x from 10^15 on),
// D is the quotient of m·2^e by 10^−k, its remainder telling the rounding.
// E is found from the binary exponent and one comparison with a power of
// ten, and moved up by one where D reaches 10^15: a D that rounds up to 10^15
// is the next power's 10^14, as in the library's form. A whole x below 10^15
// is its own digits. The text is then laid out as %g lays it out. Outside
// 2^-16 ≤ |x| < 2^63 (and for NaN and the infinities) the exact way writes
// the text. tests/rounding_test.cpp holds the two ways to the same bytes on
// the rounding's table of 5.4 million doubles and 7.6 million more at the
// form's turning points.
#include "real_text.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t pow10_table[] = {
    1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u,
    UINT64_C(10000000000), UINT64_C(100000000000), UINT64_C(1000000000000), UINT64_C(10000000000000),
    UINT64_C(100000000000000), UINT64_C(1000000000000000), UINT64_C(10000000000000000),
    UINT64_C(100000000000000000), UINT64_C(1000000000000000000), UINT64_C(10000000000000000000),
};

constexpr double pow10_from_minus4[] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};

constexpr uint64_t d_low = UINT64_C(100000000000000), d_high = UINT64_C(1000000000000000);

// A 128-bit whole number in two halves, so that the 32-bit builds take the
// same steps as the 64-bit ones.
struct U128 {
    uint64_t hi, lo;
};

U128 multiply(uint64_t a, uint64_t b)
{
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xFFFFFFFFu)};
}

bool bit(const U128 &v, int i) { return i < 64 ? (v.lo >> i) & 1 : (v.hi >> (i - 64)) & 1; }

// Whether any of the low n bits is set.
bool any_below(const U128 &v, int n)
{
    if (n <= 0) return false;
    if (n < 64) return (v.lo & ((UINT64_C(1) << n) - 1)) != 0;
    if (v.lo != 0) return true;
    return n > 64 && (v.hi & ((UINT64_C(1) << (n - 64)) - 1)) != 0;
}

// v / 2^s (0 < s < 128), when the quotient fits in 64 bits.
uint64_t shifted(const U128 &v, int s)
{
    if (s < 64) return (v.lo >> s) | (v.hi << (64 - s));
    return s == 64 ? v.hi : v.hi >> (s - 64);
}

// m·2^e·10^k rounded to a whole number, an exact half to the even one.
uint64_t scaled(uint64_t m, int e, int k)
{
    if (k >= 0) {
        if (e >= 0) return (m << e) * pow10_table[k];  // whole already, below 10^16 here
        const U128 p = multiply(m, pow10_table[k]);
        const int s = -e;
        const uint64_t q = shifted(p, s);
        const bool half = bit(p, s - 1), beyond = any_below(p, s - 1);
        return q + (half && (beyond || (q & 1)));
    }
    uint64_t n = m, d = pow10_table[-k];
    if (e >= 0) n <<= e;
    else d <<= -e;
    const uint64_t q = n / d, r = n % d;
    return q + (2 * r > d || (2 * r == d && (q & 1)));
}

constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// v (below 10^8) as exactly 8 digits. Where a word's first byte is its
// lowest, the digits are worked out side by side in one word and stored at
// once: the text is read back in wide copies, which small stores would make
// wait. The two halves, then the pairs, then the digits are split by
// multiplying by a reciprocal, exact below 10^4 and 10^2.
void eight_digits(uint32_t v, char *out)
{
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t halves = (v / 10000) | (static_cast<uint64_t>(v % 10000) << 32);
        const uint64_t top = ((halves * 10486) >> 20) & ((UINT64_C(0x7F) << 32) | 0x7F);
        const uint64_t pairs = ((halves - 100 * top) << 16) + top;
        uint64_t tens = ((pairs * 103) >> 10) & UINT64_C(0x000F000F000F000F);
        tens += (pairs - 10 * tens) << 8;
        tens += UINT64_C(0x3030303030303030);
        std::memcpy(out, &tens, sizeof tens);
    } else {
        for (int i = 6; i >= 0; i -= 2) {
            std::memcpy(out + i, two_digits + 2 * (v % 100), 2);
            v /= 100;
        }
    }
}

// v (below 10^16) as exactly 16 digits, in two halves that do not wait on
// each other.
void sixteen_digits(uint64_t v, char *out)
{
    eight_digits(static_cast<uint32_t>(v / 100000000), out);
    eight_digits(static_cast<uint32_t>(v % 100000000), out + 8);
}

// The 16 digits of sixteen_digits, followed by zeros, read back from byte k
// on, k at most 16.
struct Digits {
    alignas(8) char t[40];
    explicit Digits(uint64_t v)
    {
        sixteen_digits(v, t);
        std::memset(t + 16, 0, 24);
    }
    // The 8 bytes from byte k on. Where a word's first byte is its lowest,
    // they are put together from the two words that hold them, each read as
    // it was stored: a read that straddles two of the stores just made would
    // wait for both.
    uint64_t word(int k) const
    {
        uint64_t w;
        if constexpr (std::endian::native == std::endian::little) {
            const int i = k & ~7, s = (k & 7) * 8;
            uint64_t b;
            std::memcpy(&w, t + i, sizeof w);
            std::memcpy(&b, t + i + 8, sizeof b);
            if (s != 0) w = (w >> s) | (b << (64 - s));
        } else {
            std::memcpy(&w, t + k, sizeof w);
        }
        return w;
    }
    // Copies the 16 bytes from byte k on to out.
    void copy(int k, char *out) const
    {
        const uint64_t a = word(k), b = word(k + 8);
        std::memcpy(out, &a, sizeof a);
        std::memcpy(out + 8, &b, sizeof b);
    }
};

// The number of digits of v (1 for 0), for v below 10^16.
int digit_count(uint64_t v)
{
    // v | 1 has as many digits as v (a power of ten is even) and at least one.
    const uint64_t u = v | 1;
    const int guess = (64 - std::countl_zero(u)) * 1233 >> 12;  // 1233 / 4096 is just below log10(2)
    return guess + (u >= pow10_table[guess]);
}

}  // namespace

namespace vrt::detail {

size_t real_text15_exact(double x, char *out)
{
    const auto r = std::to_chars(out, out + VRT_REAL_TEXT15_SIZE, x, std::chars_format::general, 15);
    return static_cast<size_t>(r.ptr - out);
}

bool real_text15_fast(double x, char *out, size_t *length)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const bool negative = bits >> 63;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    char *p = out;
    if (negative) *p++ = '-';
    // The text is put together from copies of fixed sizes, each of which
    // may run past the text's end into the rest of `out`.
    // A whole number below 10^15, as many of the figures are, is its digits
    // (a zero of either sign among them).
    const double a = negative ? -x : x;
    if (a < 1e15 && a == static_cast<double>(static_cast<int64_t>(a))) {
        const auto w = static_cast<uint64_t>(static_cast<int64_t>(a));
        const int count = digit_count(w);
        Digits(w).copy(16 - count, p);
        *length = static_cast<size_t>(p + count - out);
        return true;
    }
    // Normal numbers of 2^-16 to 2^63 only (the rest are not the figures'),
    // where the first guess of E is at least -5.
    const int b = biased - 1023;
    if (b < -16 || b >= 63) return false;
    const uint64_t m = (bits & ((UINT64_C(1) << 52) - 1)) | (UINT64_C(1) << 52);
    const int e = b - 52;
    // floor(b·log10(2)) is E or one below it, and x against 10^(E+1) tells
    // which. Below 1 the double of a power of ten is not the power itself;
    // an x between the two is within an ulp of the power, where E and E − 1
    // give the same form. The rounding may lift E by one more.
    int E = (b * 78913) >> 18;
    if (a >= pow10_from_minus4[E + 5]) ++E;
    uint64_t D = scaled(m, e, 14 - E);
    if (D >= d_high) {
        if (++E > 18) return false;
        D = scaled(m, e, 14 - E);
    }
    if (D < d_low || D >= d_high) return false;
    // The digits without their trailing zeros, found by halves; the divisors
    // are constants, so that the compiler multiplies instead of dividing.
    int n = 15;
    uint64_t z = D;
    if (z % 100000000 == 0) {
        z /= 100000000;
        n -= 8;
    }
    if (z % 10000 == 0) {
        z /= 10000;
        n -= 4;
    }
    if (z % 100 == 0) {
        z /= 100;
        n -= 2;
    }
    if (z % 10 == 0) n -= 1;
    const Digits digits(D);  // the 15 of D from its byte 1 on
    if (E >= -4 && E < 15) {
        if (E >= 0) {
            digits.copy(1, p);
            if (n > E + 1) {
                digits.copy(E + 2, p + E + 2);
                p[E + 1] = '.';
                p += n + 1;
            } else {
                p += E + 1;
            }
        } else {
            std::memcpy(p, "0.000000", 8);
            digits.copy(1, p + 1 - E);
            p += 1 - E + n;
        }
    } else {
        p[0] = digits.t[1];
        p[1] = '.';
        digits.copy(2, p + 2);
        p += n > 1 ? n + 1 : 1;
        p[0] = 'e';
        p[1] = E < 0 ? '-' : '+';
        const int u = E < 0 ? -E : E;  // below 100 here
        std::memcpy(p + 2, two_digits + 2 * u, 2);
        p += 4;
    }
    *length = static_cast<size_t>(p - out);
    return true;
}

}  // namespace vrt::detail

extern "C" size_t vrt_real_text15(double x, char *out)
{
    size_t n;
    if (vrt::detail::real_text15_fast(x, out, &n)) return n;
    return vrt::detail::real_text15_exact(x, out);
}
