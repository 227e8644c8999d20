/*
 * Runs toASCII over names it must return untouched, names it must convert and one it must refuse,
 * so whichever system's variant is built has to give the same answers.
 */
#include "net/idna.h"

#include <gtest/gtest.h>

namespace tw::idna {
namespace {

TEST(Idna, ASCIIForm) {
  struct testCase {
    std::string Host;
    std::string Want;
  } cases[] = {
      {"Example.COM", "Example.COM"},  // ASCII: unchanged, case included
      {"127.0.0.1", "127.0.0.1"},
      {"b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
      {"B\xc3\x9c" "CHER.example", "xn--bcher-kva.example"},
      {"\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88", "xn--r8jz45g.xn--zckzah"},
  };
  for (const auto& c : cases) {
    auto got = toASCII(c.Host);
    ASSERT_TRUE(got) << c.Host << ": " << got.error().message();
    EXPECT_EQ(*got, c.Want) << c.Host;
  }

  // A label longer than DNS allows once converted.
  std::string label;
  // 64 two-byte letters: even at one ASCII character each, the label would pass the 63 that DNS
  // permits.
  for (int i = 0; i < 64; ++i) label += "\xc3\xbc";
  auto bad = toASCII(label + ".example");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("idna: ")) << bad.error().message();
}

}  // namespace
}  // namespace tw::idna
