#include "text/terminal.h"

#include <gtest/gtest.h>

namespace tw::terminal {
namespace {

TEST(Terminal, Visible) {
  struct testCase {
    std::string_view In;
    std::string_view Want;
  } cases[] = {
      // Printable text, backslashes and non-ASCII letters stay as they are.
      {"", ""},
      {"invalid command; run tarnwick help", "invalid command; run tarnwick help"},
      {R"(a\x1b "quoted" \u0085)", R"(a\x1b "quoted" \u0085)"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xef\xbf\xbd", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"\xc2\xa0 U+00A0 is past the C1 range", "\xc2\xa0 U+00A0 is past the C1 range"},
      // ASCII controls, DEL and the bounds around them.
      {std::string_view("\0", 1), R"(\x00)"},
      {"\x1b]0;title\x07\x1b[2J\rlogin: ", R"(\x1b]0;title\x07\x1b[2J\x0dlogin: )"},
      {"line\nnext\ttab", R"(line\x0anext\x09tab)"},
      {"\x1f \x20 \x7e \x7f", R"(\x1f   ~ \x7f)"},
      // C1 controls written as UTF-8, and their bounds.
      {"\xc2\x80 \xc2\x9b \xc2\x9f", R"(\u0080 \u009b \u009f)"},
      // Format characters that reorder or hide text, each range's bounds,
      // and the letters just outside them.
      {"blocked \xe2\x80\xae" "moc.knab", R"(blocked \u202emoc.knab)"},
      {"\xe2\x80\x8b \xe2\x80\x8f \xe2\x80\xaa \xe2\x81\xa0 \xe2\x81\xa4 \xe2\x81\xa6 \xe2\x81\xa9",
       R"(\u200b \u200f \u202a \u2060 \u2064 \u2066 \u2069)"},
      {"\xef\xbb\xbf" "bom", R"(\ufeffbom)"},
      {"\xe2\x80\x8a \xe2\x80\x90 \xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\x9f \xe2\x81\xa5 \xe2\x81\xaa \xef\xbb\xbe",
       "\xe2\x80\x8a \xe2\x80\x90 \xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\x9f \xe2\x81\xa5 \xe2\x81\xaa \xef\xbb\xbe"},
      // Bytes that are not UTF-8: lone 8-bit controls, a cut-off sequence,
      // an overlong form of ESC, a surrogate half.
      {"\x9b" "31m", R"(\x9b31m)"},
      {"\x85", R"(\x85)"},
      {"end\xe2\x80", R"(end\xe2\x80)"},
      {"\xc0\x9b", R"(\xc0\x9b)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"\xff\xfe", R"(\xff\xfe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.In)));
    EXPECT_EQ(visible(c.In), c.Want);
  }
}

}  // namespace
}  // namespace tw::terminal
