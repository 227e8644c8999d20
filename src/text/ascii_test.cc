#include "text/ascii.h"

#include <gtest/gtest.h>

namespace tw::ascii {
namespace {

TEST(Ascii, Lower) {
  EXPECT_EQ(lower("Content-Type: TEXT/Event-Stream"), "content-type: text/event-stream");
  // Only A-Z change: the bytes around them, and non-ASCII letters, do not.
  EXPECT_EQ(lower("@AZ[`az{"), "@az[`az{");
  EXPECT_EQ(lower("\xc3\x89\xc3\xa9 \xc4\xb0"), "\xc3\x89\xc3\xa9 \xc4\xb0");
}

TEST(Ascii, LowerFirst) {
  EXPECT_EQ(lowerFirst("No such file or directory"), "no such file or directory");
  EXPECT_EQ(lowerFirst("Is a directory"), "is a directory");
  EXPECT_EQ(lowerFirst("already lower"), "already lower");
  EXPECT_EQ(lowerFirst(""), "");
  EXPECT_EQ(lowerFirst("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
}

TEST(Ascii, EqualFold) {
  struct testCase {
    std::string_view A, B;
    bool Equal;
  } cases[] = {
      {"", "", true},
      {"Mcp-Session-Id", "mcp-session-id", true},
      {"HTTPS", "https", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      // Neighbours of the letters are not folded into them.
      {"@", "`", false},
      {"[", "{", false},
      // Non-ASCII letters are compared byte for byte.
      {"\xc3\x89", "\xc3\xa9", false},
      {"K", "\xe2\x84\xaa", false},  // KELVIN SIGN
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " | " + std::string(c.B));
    EXPECT_EQ(equalFold(c.A, c.B), c.Equal);
    EXPECT_EQ(equalFold(c.B, c.A), c.Equal);
  }
}

TEST(Ascii, HexDigits) {
  // Every byte: the digits of both cases have their values, nothing else
  // (in particular not the neighbours of the ranges) has one.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const auto lowerAt = kHexDigits.find(c), upperAt = kUpperHexDigits.find(c);
    const int want = lowerAt != std::string_view::npos   ? static_cast<int>(lowerAt)
                     : upperAt != std::string_view::npos ? static_cast<int>(upperAt)
                                                         : -1;
    EXPECT_EQ(hexValue(c), want) << b;
  }

  const struct {
    std::uint32_t V;
    int Digits;
    bool Upper;
    std::string_view Want;
  } cases[] = {
      {0x00, 2, false, "00"},     {0x1b, 2, false, "1b"},         {0xff, 2, false, "ff"},
      {0xff, 2, true, "FF"},      {0x7f, 4, false, "007f"},       {0x2028, 4, false, "2028"},
      {0x1abc, 2, false, "bc"},  // only the last digits
      {0x10fffe, 8, false, "0010fffe"}, {0xabcdef, 6, true, "ABCDEF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    appendHex(out, c.V, c.Digits, c.Upper ? kUpperHexDigits : kHexDigits);
    EXPECT_EQ(out, "x" + std::string(c.Want)) << c.V;
  }
}

TEST(Ascii, Trim) {
  const struct {
    std::string_view In, Blanks, Spaces;  // trimmed of kBlanks, of kSpaces
  } cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"a", "a", "a"},
      {" \ta b\t ", "a b", "a b"},
      {"\r\n a \r\n", "\r\n a \r\n", "a"},
      {"\x0b a\x0c", "\x0b a\x0c", "\x0b a\x0c"},  // other controls are kept
      {"\xc2\xa0" "a\xc2\xa0", "\xc2\xa0" "a\xc2\xa0", "\xc2\xa0" "a\xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.In), c.Blanks) << c.In;
    EXPECT_EQ(trim(c.In, kSpaces), c.Spaces) << c.In;
  }
}

TEST(Ascii, Token) {
  for (std::string_view token : {"GET", "Mcp-Session-Id", "x", "!#$%&'*+-.^_`|~09azAZ"})
    EXPECT_TRUE(isToken(token)) << token;
  const std::string_view others[] = {
      "", "a b", "a:b", "a\tb", "(x)", "a/b", "a\"b", "a,b", "a;b", "a=b", "{}", "[]", "a@b",
      "a?b", "\x7f", "\xc3\xa9", std::string_view("a\0b", 3)};
  for (std::string_view other : others)
    EXPECT_FALSE(isToken(other)) << other;
}

}  // namespace
}  // namespace tw::ascii
