// SHA-256 and random bytes from OpenSSL's libcrypto.
#include "crypto/crypto_system.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace tw::crypto::sys {

bool sha256(std::string_view data, std::array<unsigned char, 32>& digest) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) == 1 &&
         len == digest.size();
}

bool fillRandom(std::span<unsigned char> out) {
  // RAND_bytes takes an int length, so fill large buffers in pieces.
  for (std::size_t off = 0; off < out.size();) {
    const int n = static_cast<int>((std::min<std::size_t>)(out.size() - off, INT_MAX));
    if (RAND_bytes(out.data() + off, n) != 1) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tw::crypto::sys
