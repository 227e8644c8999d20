#include "json/decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tw::decimal {
namespace {

using reader = std::errc (*)(std::string_view, double&);

struct testCase {
  std::string Text;
  std::errc Ec;
  double Value;  // when ec is std::errc{}
};

// Correct rounding at the edges: halfway cases, the subnormal range, the
// largest double, and literals longer than any double's digits.
const std::vector<testCase>& cases() {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTrue = std::numeric_limits<double>::denorm_min();
  static const std::vector<testCase> all = {
      {"0", {}, 0.0},
      {"-0", {}, -0.0},
      {"-0.0e-999", {}, -0.0},
      {"0.1", {}, 0.1},
      {"-2.5E+3", {}, -2500.0},
      {"9007199254740993", {}, 9007199254740992.0},  // halfway: to even
      {"9007199254740995", {}, 9007199254740996.0},
      {"9007199254740993.000000000000000000000000001", {}, 9007199254740994.0},
      {"2.2250738585072011e-308", {}, 2.2250738585072011e-308},
      {"1e-310", {}, 1e-310},
      {"5e-324", {}, kTrue},
      {"2.4703282292062328e-324", {}, kTrue},  // just above half the least
      {"2.4703282292062327e-324", std::errc::result_out_of_range, 0},
      {"1e-400", std::errc::result_out_of_range, 0},
      {"-1e-400", std::errc::result_out_of_range, 0},
      {"1.7976931348623157e308", {}, kMax},
      {"1.7976931348623158e308", {}, kMax},
      {"1.7976931348623159e308", std::errc::result_out_of_range, 0},
      {"-1e309", std::errc::result_out_of_range, 0},
      {"0." + std::string(400, '0') + "1e+400", {}, 0.1},
      {"1" + std::string(400, '0') + "e-400", {}, 1.0},
      {"", std::errc::invalid_argument, 0},
      {"1.5x", std::errc::invalid_argument, 0},
      {" 1", std::errc::invalid_argument, 0},
      {"1e", std::errc::invalid_argument, 0},
  };
  return all;
}

void check(reader read) {
  for (const testCase& c : cases()) {
    double d = 42;
    EXPECT_EQ(read(c.Text, d), c.Ec) << c.Text;
    const double want = c.Ec == std::errc{} ? c.Value : 42;  // untouched on error
    EXPECT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(want))
        << c.Text << " read as " << d;
  }
}

TEST(Decimal, ReadDouble) { check(readDouble); }

#if !defined(_WIN32)
// The C library's reader, which readDouble uses where the C++ library reads
// no floating point: the same results, checked here on every POSIX build.
TEST(Decimal, ReadDoubleC) { check(readDoubleC); }
#endif

}  // namespace
}  // namespace tw::decimal
