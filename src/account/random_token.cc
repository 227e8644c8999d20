/*
 * Fills a stack buffer from the secure random source and encodes it as text, keeping nothing
 * between calls.
 */
#include "account/random_token.h"

#include <array>
#include <string_view>

#include "crypto/crypto.h"
#include "text/base64.h"

namespace tw::account {

std::string randomToken() {
  std::array<unsigned char, 32> bytes{};
  crypto::secureRandom(bytes);
  return base64::encodeURLRaw(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tw::account
