#include "json/decimal.h"

#include <charconv>

namespace tw::decimal {

#if defined(__cpp_lib_to_chars)

std::errc readDouble(std::string_view text, double& out) {
  const char* end = text.data() + text.size();
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), end, d);
  if (ec != std::errc()) return ec;
  if (p != end) return std::errc::invalid_argument;
  out = d;
  return {};
}

#else

// The C++ library reads only integers (libc++ before 20 has no
// floating-point std::from_chars): the C library reads the rest.
std::errc readDouble(std::string_view text, double& out) { return readDoubleC(text, out); }

#endif

}  // namespace tw::decimal
