// The cryptographic primitives the program needs: SHA-256 and the system's
// cryptographically secure random source.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace tw::crypto {

// The SHA-256 digest of data.
std::array<unsigned char, 32> sha256(std::string_view data);

// Fills out with bytes from the system's cryptographically secure random
// source. There is no weaker fallback: if the source fails, the process
// prints "tarnwick: secure random source failed" on standard error and
// aborts.
void secureRandom(std::span<unsigned char> out);

}  // namespace tw::crypto
