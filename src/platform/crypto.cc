#include "platform/crypto.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#ifdef _MSC_VER
#pragma comment(lib, "bcrypt.lib")
#endif
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#if defined(TARNWICK_LAZY_CRYPTO)
#include <dlfcn.h>

#include <mutex>
#endif
#endif

namespace tw::crypto {
namespace {

// Ends the process at once. Used where carrying on would mean weaker
// secrets or wrong digests, which no caller could sensibly handle.
[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
  std::abort();
}

#if !defined(_WIN32)

// OpenSSL's functions as the program uses them. Where libcrypto is linked
// dynamically it is loaded on first use, so that requests that never need a
// digest or random bytes do not pay for loading it.
struct Openssl {
  decltype(&EVP_Digest) digest;
  decltype(&EVP_sha256) sha256;
  decltype(&RAND_bytes) randBytes;
};

const Openssl& openssl() {
#if defined(TARNWICK_LAZY_CRYPTO)
  static std::once_flag once;
  static Openssl api{};
  std::call_once(once, [] {
    void* lib = nullptr;
#if defined(__APPLE__)
    for (const char* name : {"libcrypto.3.dylib", "libcrypto.dylib"})
#else
    for (const char* name : {"libcrypto.so.3", "libcrypto.so"})
#endif
      if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!lib) fatal("tarnwick: cannot load libcrypto\n");
    api.digest = reinterpret_cast<decltype(&EVP_Digest)>(dlsym(lib, "EVP_Digest"));
    api.sha256 = reinterpret_cast<decltype(&EVP_sha256)>(dlsym(lib, "EVP_sha256"));
    api.randBytes = reinterpret_cast<decltype(&RAND_bytes)>(dlsym(lib, "RAND_bytes"));
    if (!api.digest || !api.sha256 || !api.randBytes) fatal("tarnwick: libcrypto is incomplete\n");
  });
  return api;
#else
  static const Openssl api{&EVP_Digest, &EVP_sha256, &RAND_bytes};
  return api;
#endif
}

#endif

}  // namespace

#ifdef _WIN32

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes a ULONG length, so feed large inputs in pieces.
  for (std::size_t off = 0; ok && off < data.size();) {
    const ULONG n = static_cast<ULONG>((std::min<std::size_t>)(data.size() - off, ULONG_MAX));
    ok = BCRYPT_SUCCESS(BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), n, 0));
    off += n;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(),
                                             static_cast<ULONG>(digest.size()), 0));
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) fatal("tarnwick: sha-256 failed\n");
  return digest;
}

void secureRandom(std::span<unsigned char> out) {
  for (std::size_t off = 0; off < out.size();) {
    const ULONG n = static_cast<ULONG>((std::min<std::size_t>)(out.size() - off, ULONG_MAX));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data() + off, n,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      fatal("tarnwick: secure random source failed\n");
    off += n;
  }
}

#else

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  const Openssl& ssl = openssl();
  if (ssl.digest(data.data(), data.size(), digest.data(), &len, ssl.sha256(), nullptr) != 1 ||
      len != digest.size())
    fatal("tarnwick: sha-256 failed\n");
  return digest;
}

void secureRandom(std::span<unsigned char> out) {
  // RAND_bytes takes an int length, so fill large buffers in pieces.
  for (std::size_t off = 0; off < out.size();) {
    const int n = static_cast<int>((std::min<std::size_t>)(out.size() - off, INT_MAX));
    if (openssl().randBytes(out.data() + off, n) != 1) fatal("tarnwick: secure random source failed\n");
    off += static_cast<std::size_t>(n);
  }
}

#endif

}  // namespace tw::crypto
