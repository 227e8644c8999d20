#include "crypto/crypto.h"

#include <cstdio>
#include <cstdlib>

#include "crypto/crypto_system.h"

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
  if (!sys::sha256(data, digest)) fatal("tarnwick: sha-256 failed\n");
  return digest;
}

void secureRandom(std::span<unsigned char> out) {
  if (!sys::fillRandom(out)) fatal("tarnwick: secure random source failed\n");
}

}  // namespace tw::crypto
