// HOW IT WORKS
//
// The doubles on which the fast way of rounding is held against the exact
// way: every one the table makes goes through a check, usually a Comparison
// of every rounding both ways. The same table serves the unit tests and the
// 32-bit Windows build, whose 387 unit computes doubles with more precision
// than a double has.
//
// Where the two ways could part is where the fast way's doubt lies: near a
// count's threshold, the point at which a 15-digit form starts to reach a
// half of the last place kept (Q + ½ − ½·10^(nd−15) units, see
// runtime/rounding.cpp). The table builds those points for every length of
// the whole part at 0 and 8 places, with the halves themselves, the
// 15-digit halves of every decimal exponent near the system's amounts, the
// exact halves of the 15-digit form itself (which go to the even digit), the
// bounds of the types (powers of ten and of two, 2^53, the decimal's
// saturation, the LONG range), each with its neighbours a few ulps either
// way and both signs; then random doubles of every magnitude, amounts with
// few decimals and products of amounts and rates. The random numbers are
// the table's own, so that every platform checks the same doubles.
#ifndef VELTRO_TESTS_ROUNDING_TABLE_H
#define VELTRO_TESTS_ROUNDING_TABLE_H

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "runtime/rounding.h"
#include "runtime/rounding_detail.h"

namespace rtable {

// A small generator of the table's own, the same on every platform.
struct Random {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += UINT64_C(0x9E3779B97F4A7C15));
        z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
        z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return next() % n; }
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }  // [0, 1)
    // A whole number with exactly `digits` decimal digits (0 for none).
    uint64_t with_digits(int digits)
    {
        if (digits == 0) return 0;
        uint64_t low = 1;
        for (int i = 1; i < digits; ++i) low *= 10;
        return low + below(low * 9);
    }
};

// The double nearest to a decimal text.
inline double nearest(const std::string &text)
{
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

inline double bits_double(uint64_t bits)
{
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

struct Table {
    long random_cases = 3000000;  // the random part
    int per_length = 600;         // whole parts drawn for each length of thresholds and halves
    int spread = 4;               // neighbours each way of every built value

    // Calls check(x) for x and -x, and for their `spread` neighbours each way.
    template <typename Check>
    void around(double x, Check &check) const
    {
        double up = x, down = x;
        check(x);
        check(-x);
        for (int i = 0; i < spread; ++i) {
            up = std::nextafter(up, HUGE_VAL);
            down = std::nextafter(down, -HUGE_VAL);
            check(up);
            check(-up);
            check(down);
            check(-down);
        }
    }

    template <typename Check>
    void bounds(Check &check) const
    {
        const double named[] = {
            0.0, 0.5, 1.0, DBL_MIN, std::numeric_limits<double>::denorm_min(), DBL_MAX,
            9007199254740992.0,        // 2^53
            9223372036854775808.0,     // 2^63
            9999999.99999999, 9999999.999999995, 1e7,  // the decimal's saturation
            999999.999999995, 99999999999999.5, 999999999999999.5, 1e14, 1e15,
            2147483647.0, 2147483647.5, 2147483648.0, 2147483648.5, 4294967295.5,  // the LONG range
        };
        for (double x : named) around(x, check);
        const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
        for (double x : {inf, -inf, nan, -nan}) check(x);
        for (int e = -323; e <= 308; ++e) around(nearest("1e" + std::to_string(e)), check);
        for (int e = -1074; e <= 1023; ++e) around(std::ldexp(1.0, e), check);
    }

    // The halves at 0 and 8 places, and the thresholds of the counts of
    // every length below them, with the 15-digit halves just above them.
    template <typename Check>
    void halves(Check &check) const
    {
        Random r{1};
        for (uint64_t k = 0; k < 20000; ++k) {
            around(static_cast<double>(k) + 0.5, check);
            around(static_cast<double>(2 * k + 1) / 2e8, check);
        }
        for (const char *exponent : {"", "e-8"})
            for (int nd = 0; nd <= 15; ++nd)
                for (int i = 0; i < per_length; ++i) {
                    const std::string q = std::to_string(r.with_digits(nd));
                    const int tail = nd <= 14 ? 14 - nd : 0;
                    around(nearest(q + ".5" + exponent), check);
                    around(nearest(q + ".4" + std::string(tail, '9') + "5" + exponent), check);
                    around(nearest(q + ".5" + std::string(tail, '0') + "5" + exponent), check);
                }
        // Where the 15-digit form itself has exact halves, which go to the
        // even digit: whole numbers and a half from 10^14 on, and odd
        // multiples of 2^-9 from 10^6 on (a half of 10^-8 at the 15th digit).
        for (int i = 0; i < per_length; ++i) {
            around(static_cast<double>(r.with_digits(15)) + 0.5, check);
            around(static_cast<double>(2 * (256000000 + r.below(2304000000)) + 1) * 0x1p-9, check);
        }
    }

    // 15-digit halves d.dddddddddddddd5 × 10^e for every e near the system's
    // amounts and rates.
    template <typename Check>
    void fifteen_digit_halves(Check &check) const
    {
        Random r{2};
        for (int e = -25; e <= 25; ++e)
            for (int i = 0; i < per_length; ++i)
                around(nearest(std::to_string(r.with_digits(15)) + "5e" + std::to_string(e - 15)), check);
    }

    template <typename Check>
    void random(Check &check) const
    {
        Random r{3};
        for (long i = 0; i < random_cases; ++i) {
            double x;
            switch (r.below(8)) {
            case 0:  // any double at all, NaN and infinities among them
                x = bits_double(r.next());
                break;
            case 1:
            case 2:
            case 3:  // every decimal magnitude alike
                x = (1 + 9 * r.unit()) * nearest("1e" + std::to_string(static_cast<int>(r.below(45)) - 22));
                break;
            case 4:
            case 5: {  // an amount or a rate with few decimals
                const int places = static_cast<int>(r.below(9));
                x = static_cast<double>(r.below(UINT64_C(1) << r.below(50))) /
                    nearest("1e" + std::to_string(places));
                break;
            }
            case 6:  // an amount times a rate, as installments and floors are
                x = static_cast<double>(r.below(100000000)) / 100 * (r.unit() * 0.05);
                break;
            default:  // a quotient, as present values and periodic rates are
                x = (1000 + r.unit() * 1e6) / (1 + r.unit() * 50);
                break;
            }
            check(r.below(2) ? -x : x);
        }
    }

    template <typename Check>
    void each(Check &check) const
    {
        bounds(check);
        halves(check);
        fifteen_digit_halves(check);
        random(check);
    }
};

// Every double goes through every rounding both ways, to the bit (the sign
// of a zero, saturation, the too-big flag); the first few differences are
// kept for the message.
struct Comparison {
    std::vector<int> places;
    long cases = 0, decided = 0, differ = 0;
    std::string first = {};

    void differs(double x, const std::string &what)
    {
        if (++differ > 8) return;
        char buf[160];
        std::snprintf(buf, sizeof buf, "%.17g (%a): %s\n", x, x, what.c_str());
        first += buf;
    }

    static uint64_t bits_of(double v)
    {
        uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    }

    void operator()(double x)
    {
        using namespace vrt::detail;
        ++cases;
        const double w = vrt_round_whole(x), we = round_whole_exact(x);
        if (bits_of(w) != bits_of(we)) differs(x, "whole " + std::to_string(w) + ", exactly " + std::to_string(we));
        bool saturated;
        if (vrt_store_decimal(x) != round_to_places_exact(x, 8, &saturated))
            differs(x, "stored " + std::to_string(vrt_store_decimal(x)));
        for (int p : places) {
            bool too_big = false, too_big_exact = false;
            const int64_t c = round_to_places(x, p, &too_big), ce = round_to_places_exact(x, p, &too_big_exact);
            if (c != ce || too_big != too_big_exact)
                differs(x, std::to_string(p) + " places: " + std::to_string(c) + (too_big ? " too big" : "") +
                               ", exactly " + std::to_string(ce) + (too_big_exact ? " too big" : ""));
            int64_t count;
            decided += round_to_places_fast(x, p, &count, &too_big);
        }
    }
};

}  // namespace rtable

#endif
