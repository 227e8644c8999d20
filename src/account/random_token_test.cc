/*
 * Checks the length, alphabet and freshness of two tokens from randomToken.
 */
#include "account/random_token.h"

#include <gtest/gtest.h>

namespace tw::account {
namespace {

TEST(RandomToken, FortyThreeUrlSafeCharactersFreshEachTime) {
  const std::string a = randomToken();
  const std::string b = randomToken();
  for (const auto& token : {a, b}) {
    // 32 bytes are 256 bits; at 6 bits a character, 42 hold only 252, hence 43.
    ASSERT_EQ(token.size(), 43u) << token;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_"),
              std::string::npos)
        << token;
  }
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tw::account
