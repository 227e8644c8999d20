// IDNA host names on macOS, through the UTS #46 functions of the ICU
// library that ships with the system (/usr/lib/libicucore.A.dylib). The
// system installs no ICU headers, so the few declarations used are here;
// the system's ICU exports its C functions without version suffixes.
#include "net/idna.h"

#include <cstdint>
#include <optional>

extern "C" {
struct UIDNA;
struct UIDNAInfo {
  int16_t size;
  int8_t isTransitionalDifferent;
  int8_t reservedB3;
  uint32_t errors;
  int32_t reservedI2;
  int32_t reservedI3;
};
// UErrorCode: zero or below is success.
using UErrorCode = int;
UIDNA* uidna_openUTS46(uint32_t options, UErrorCode* error);
void uidna_close(UIDNA* idna);
int32_t uidna_nameToASCII_UTF8(const UIDNA* idna, const char* name, int32_t length, char* dest,
                               int32_t capacity, UIDNAInfo* info, UErrorCode* error);
}

namespace tw::idna {
namespace {

constexpr uint32_t kCheckBidi = 0x4;
constexpr uint32_t kCheckContextJ = 0x8;
constexpr uint32_t kNontransitionalToASCII = 0x10;
// A DNS name is at most 253 bytes; room to spare for what ICU reports.
constexpr int32_t kCapacity = 1024;

std::optional<std::string> convert(std::string_view host, uint32_t options) {
  UErrorCode error = 0;
  UIDNA* idna = uidna_openUTS46(options, &error);
  if (error > 0 || idna == nullptr) return std::nullopt;
  std::string out(kCapacity, '\0');
  UIDNAInfo info{sizeof(UIDNAInfo), 0, 0, 0, 0, 0};
  const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()),
                                           out.data(), kCapacity, &info, &error);
  uidna_close(idna);
  if (error > 0 || info.errors != 0 || n < 0 || n > kCapacity) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

result<std::string> toASCII(std::string_view host) {
  if (isASCII(host)) return std::string(host);
  // Nontransitional processing first, as browsers do; the transitional
  // mapping of UTS #46 for a name it refuses, as on the other systems.
  auto ascii = convert(host, kCheckBidi | kCheckContextJ | kNontransitionalToASCII);
  if (!ascii) ascii = convert(host, kCheckBidi | kCheckContextJ);
  if (!ascii) return fail("idna: invalid host name");
  return *ascii;
}

}  // namespace tw::idna
