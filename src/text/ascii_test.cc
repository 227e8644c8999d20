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
  struct Case {
    std::string_view a, b;
    bool equal;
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
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace tw::ascii
