// Reading decimal number literals (as JSON spells numbers) as the nearest
// double, exactly and whatever the process's locale.
#pragma once

#include <string_view>
#include <system_error>

namespace tw::decimal {

// Reads text, which must be one whole number literal (digits, sign, decimal
// point, exponent), as the double nearest its value, ties to even, with
// std::from_chars's results: std::errc{} with out set;
// std::errc::result_out_of_range, out untouched, when the value is beyond
// the largest double or rounds to zero although a digit is not zero;
// std::errc::invalid_argument when text is not a number as a whole.
// Uses std::from_chars where the C++ library reads floating point, and
// readDoubleC where it does not (libc++ 16, the macOS build's).
std::errc readDouble(std::string_view text, double& out);

// readDouble through the C library's strtod_l in the "C" locale, which
// rounds correctly on glibc and macOS. POSIX systems only.
std::errc readDoubleC(std::string_view text, double& out);

}  // namespace tw::decimal
