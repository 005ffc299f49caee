// A REAL as JSON: a whole number that a double holds exactly is written
// without a fraction, as the results' CSV writes it.
#ifndef VELTRO_CLI_JSON_NUMBER_H
#define VELTRO_CLI_JSON_NUMBER_H

#include <cmath>

#include <nlohmann/json.hpp>

namespace veltro::cli {

inline nlohmann::ordered_json json_number(double v)
{
    // Checked before it is cast: a cast of a number out of range is undefined.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.007199254740992e15)
        return static_cast<long long>(v);
    return v;
}

}  // namespace veltro::cli

#endif
