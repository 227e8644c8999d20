// SHA-256 from CommonCrypto and random bytes from arc4random_buf, both part
// of macOS's libSystem (macOS ships no OpenSSL). Built on macOS in place of
// crypto_linux.cc.
#include "crypto/crypto_system.h"

#include <CommonCrypto/CommonDigest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>

namespace tw::crypto::sys {

bool sha256(std::string_view data, std::array<unsigned char, 32>& digest) {
  static_assert(CC_SHA256_DIGEST_LENGTH == 32);
  CC_SHA256_CTX ctx;
  if (CC_SHA256_Init(&ctx) != 1) return false;
  // CC_LONG is 32 bits wide, so large inputs go in pieces.
  for (std::size_t off = 0; off < data.size();) {
    const auto n = static_cast<CC_LONG>((std::min<std::size_t>)(data.size() - off, UINT32_MAX));
    if (CC_SHA256_Update(&ctx, data.data() + off, n) != 1) return false;
    off += n;
  }
  return CC_SHA256_Final(digest.data(), &ctx) == 1;
}

bool fillRandom(std::span<unsigned char> out) {
  // The kernel's generator behind arc4random_buf cannot fail.
  arc4random_buf(out.data(), out.size());
  return true;
}

}  // namespace tw::crypto::sys
