// SHA-256 and random bytes from OpenSSL's libcrypto.
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tw::crypto {
namespace {

// Ends the process at once. Used where carrying on would mean weaker
// secrets or wrong digests, which no caller could sensibly handle.
[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size())
    fatal("tarnwick: sha-256 failed\n");
  return digest;
}

void secureRandom(std::span<unsigned char> out) {
  // RAND_bytes takes an int length, so fill large buffers in pieces.
  for (std::size_t off = 0; off < out.size();) {
    const int n = static_cast<int>((std::min<std::size_t>)(out.size() - off, INT_MAX));
    if (RAND_bytes(out.data() + off, n) != 1) fatal("tarnwick: secure random source failed\n");
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace tw::crypto
