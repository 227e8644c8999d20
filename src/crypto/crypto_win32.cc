// SHA-256 and random bytes from Windows' BCrypt.
#include "crypto/crypto_system.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#ifdef _MSC_VER
#pragma comment(lib, "bcrypt.lib")
#endif

namespace tw::crypto::sys {

// Each step runs only while ok still holds, and there is no early return, so both handles reach
// the cleanup at the end whichever step fails. Empty data skips the loop and is still finished
// into a digest.
bool sha256(std::string_view data, std::array<unsigned char, 32>& digest) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes a ULONG length, so feed large inputs in pieces.
  for (std::size_t off = 0; ok && off < data.size();) {
    // The parentheses around std::min keep the min macro of windows.h from expanding here.
    const ULONG n = static_cast<ULONG>((std::min<std::size_t>)(data.size() - off, ULONG_MAX));
    ok = BCRYPT_SUCCESS(BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), n, 0));
    off += n;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(),
                                             static_cast<ULONG>(digest.size()), 0));
  // The hash goes before the provider it was created from. A handle is still null if its creation
  // was not reached or failed.
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

bool fillRandom(std::span<unsigned char> out) {
  for (std::size_t off = 0; off < out.size();) {
    const ULONG n = static_cast<ULONG>((std::min<std::size_t>)(out.size() - off, ULONG_MAX));
    // The system-preferred flag requires a null algorithm handle, so there is no provider to open
    // or close.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data() + off, n,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    off += n;
  }
  return true;
}

}  // namespace tw::crypto::sys
