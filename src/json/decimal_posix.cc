// Reading numbers through the C library, as readDouble does where the C++
// library cannot.
#include "json/decimal.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#if defined(__APPLE__)
#include <xlocale.h>  // strtod_l
#endif

namespace tw::decimal {

std::errc readDoubleC(std::string_view text, double& out) {
  // strtod also reads hexadecimal, "inf", "nan" and leading spaces, which
  // no literal holds.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
    return std::errc::invalid_argument;
  // The decimal point of the C locale, whatever setlocale chose.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (cLocale == locale_t{}) return std::errc::not_enough_memory;
  const std::string s(text);
  char* end = nullptr;
  const double d = strtod_l(s.c_str(), &end, cLocale);
  if (end != s.c_str() + s.size()) return std::errc::invalid_argument;
  // Overflow gives HUGE_VAL; underflow to zero is told by the digits, not
  // by errno, which C leaves to each library.
  const std::string_view digits = text.substr(0, text.find_first_of("eE"));
  if (std::isinf(d) || (d == 0 && digits.find_first_of("123456789") != std::string_view::npos))
    return std::errc::result_out_of_range;
  out = d;
  return {};
}

}  // namespace tw::decimal
