/*
 * Checks SHA-256 against published digests and a PKCE example, and checks that the random source
 * delivers fresh bytes. The calls go through the portable interface, so the same tests cover
 * whichever system backend is linked in.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "text/base64.h"

namespace tw::crypto {
namespace {

// Writes the high half of each byte first, so 0xe3 becomes "e3" and a digest gives 64 lowercase
// digits.
std::string hex(const std::array<unsigned char, 32>& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// The size is passed explicitly because a digest may contain zero bytes, which would end a C
// string early.
std::string bytes(const std::array<unsigned char, 32>& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// The 56-character input leaves no room in its 64-byte block for SHA-256's padding and length,
// which forces a second block. The million-character input runs through many blocks.
TEST(CryptoTest, Sha256KnownVectors) {
  struct {
    std::string Data;
    const char* Want;
  } const cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Cut to 16 characters so that a failure does not print a million letters.
    SCOPED_TRACE(c.Data.substr(0, 16));
    EXPECT_EQ(hex(sha256(c.Data)), c.Want);
  }
}

TEST(CryptoTest, PkceChallenge) {
  // RFC 7636, appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_EQ(base64::encodeURLRaw(bytes(sha256(verifier))),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CryptoTest, SecureRandomFillsWithFreshBytes) {
  std::array<unsigned char, 32> a{}, b{};
  secureRandom(a);
  secureRandom(b);
  // Equal 256-bit draws, or an all-zero one, mean the source is not random.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<unsigned char, 32>{}));
  secureRandom(std::span<unsigned char>());  // nothing asked, nothing done
}

}  // namespace
}  // namespace tw::crypto
