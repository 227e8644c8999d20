// The credentials decoder: whatever it reads, the encoder writes in a form
// that the decoder reads back to the same record.
#include <cstdio>
#include <cstdlib>

#include "account/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = tw::account::decodeCredentials(text);
  if (!record) return 0;
  const std::string encoded = tw::account::encodeCredentials(*record);
  auto again = tw::account::decodeCredentials(encoded);
  if (!again) {
    std::fprintf(stderr, "credentials fuzz: encoded record does not decode: %s\n",
                 again.error().message().c_str());
    std::abort();
  }
  // Strings that were not valid UTF-8 are written with U+FFFD in their
  // place, so compare the re-encoded forms.
  if (tw::account::encodeCredentials(*again) != encoded || again->Expires != record->Expires) {
    std::fprintf(stderr, "credentials fuzz: record changes through encode and decode\n");
    std::abort();
  }
  return 0;
}
