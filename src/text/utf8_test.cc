/*
 * Checks widen and narrow against each other on valid text, including both ends of the surrogate
 * range, and then each alone on input that has no counterpart in the other encoding.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

namespace tw::utf8 {
namespace {

// Code units written out, since wchar_t's width differs between systems.
std::wstring units(std::initializer_list<unsigned> list) {
  std::wstring w;
  for (unsigned u : list) w += static_cast<wchar_t>(u);
  return w;
}

TEST(Utf8, WidenAndNarrowRoundTrip) {
  struct testCase {
    std::string UTF8;
    std::wstring UTF16;
  } cases[] = {
      {"", units({})},
      {"a b", units({'a', ' ', 'b'})},
      {"\xc3\xa9", units({0xE9})},
      {"\xe2\x82\xac", units({0x20AC})},
      {"\xef\xbf\xbf", units({0xFFFF})},
      // Past U+FFFF: a surrogate pair.
      {"\xf0\x9f\x98\x80", units({0xD83D, 0xDE00})},
      {"\xf4\x8f\xbf\xbf", units({0xDBFF, 0xDFFF})},
      {std::string("\0x", 2), units({0, 'x'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.UTF8);
    EXPECT_EQ(widen(c.UTF8), c.UTF16);
    EXPECT_EQ(narrow(c.UTF16), c.UTF8);
  }
}

TEST(Utf8, WidenReplacesInvalidBytes) {
  EXPECT_EQ(widen("a\xff" "b"), units({'a', 0xFFFD, 'b'}));
  // A euro sign cut off after two bytes gives two replacements, one for each byte, not one for the
  // sequence.
  EXPECT_EQ(widen("\xe2\x82"), units({0xFFFD, 0xFFFD}));
  EXPECT_EQ(widen("\xed\xa0\x80"), units({0xFFFD, 0xFFFD, 0xFFFD}));
}

TEST(Utf8, NarrowReplacesUnpairedSurrogates) {
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(narrow(units({0xD83D})), r);
  // In the wrong order the two halves do not pair up, so each is replaced.
  EXPECT_EQ(narrow(units({0xDE00, 0xD83D})), r + r);
  // The unit after a lone high surrogate is not swallowed with it.
  EXPECT_EQ(narrow(units({0xD83D, 'x'})), r + "x");
  EXPECT_EQ(narrow(units({'x', 0xDE00})), "x" + r);
}

}  // namespace
}  // namespace tw::utf8
