// What the portable part of the cryptographic primitives (crypto.cc) needs
// from the system beneath it. crypto_linux.cc (OpenSSL), crypto_apple.cc
// (CommonCrypto) and crypto_win32.cc each define all of it.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace tw::crypto::sys {

// Writes the SHA-256 digest of data to digest; false when the system's
// digest fails.
bool sha256(std::string_view data, std::array<unsigned char, 32>& digest);

// Fills out from the system's cryptographically secure random source; false
// when the source fails.
bool fillRandom(std::span<unsigned char> out);

}  // namespace tw::crypto::sys
