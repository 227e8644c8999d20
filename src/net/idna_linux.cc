// IDNA host names on POSIX systems, through libidn2 with UTF-8 input (the
// locale's encoding plays no part).
#include "net/idna.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

namespace tw::idna {
namespace {

struct freer {
  void operator()(char* p) const { idn2_free(p); }
};

}  // namespace

result<std::string> toASCII(std::string_view host) {
  if (isASCII(host)) return std::string(host);
  const std::string name(host);
  const auto input = reinterpret_cast<const uint8_t*>(name.c_str());
  uint8_t* raw = nullptr;
  // Nontransitional processing first, as browsers do; a name it refuses
  // (one with a character IDNA 2008 disallows) gets the transitional
  // mapping of UTS #46.
  int rc = idn2_lookup_u8(input, &raw, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc == IDN2_DISALLOWED) rc = idn2_lookup_u8(input, &raw, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  std::unique_ptr<char, freer> out(reinterpret_cast<char*>(raw));
  if (rc != IDN2_OK || !out) return fail("idna: " + std::string(idn2_strerror(rc)));
  return std::string(out.get());
}

}  // namespace tw::idna
