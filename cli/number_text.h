// Numbers and dates as the request and result files write them.
//
// A number is a plain decimal: blanks around it, an optional sign, digits
// with an optional decimal point ("1000000", "-12.5", "0.75"). Exponents,
// thousands separators, "inf" and "nan" are not numbers here. A date is
// YYYY-MM-DD, and must exist.
#ifndef VELTRO_CLI_NUMBER_TEXT_H
#define VELTRO_CLI_NUMBER_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace veltro::cli {

// Each reader gives an empty text on success, else why the text is refused,
// in words that follow the quoted value ("\"12,5\" is not a number ...").
std::string read_real(std::string_view text, double &value);
std::string read_long(std::string_view text, int32_t &value);
std::string read_date(std::string_view text, int32_t &day_number);

// The shortest plain decimal that reads back to the same double (no
// exponent). Only for finite values.
std::string real_text(double value);

// A whole number ("88849"; never "-0"), as real_text writes it.
std::string whole_text(double value);

}  // namespace veltro::cli

#endif
