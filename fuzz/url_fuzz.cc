// The URL parser, the IP literal parsers (checked against inet_pton), the
// loopback test and the form codec (a decoded form encodes and decodes back
// to itself).
#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/url.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view text) {
  // The precision bounds the read, as a string_view need not end in NUL; printing still stops at
  // the first NUL in the text, so such an input shows shortened.
  std::fprintf(stderr, "url fuzz: %s\ninput: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// Tries the text as IPv4, then as IPv6; text that is neither counts as not loopback.
bool loopbackByPton(const std::string& s) {
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return false;
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) return b[12] == 127;
  static const std::uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b.data(), kOne, 16) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The results are dropped: these calls look only for crashes and sanitizer reports.
  if (auto u = tw::url::parse(text)) {
    (void)tw::url::hostname(u->Host);
    (void)tw::url::isLoopbackLiteral(tw::url::hostname(u->Host));
    (void)tw::url::parseQuery(u->RawQuery);
  }
  (void)tw::url::validOptionalPort(text);

  // inet_pton reads up to a NUL; compare only texts without one.
  if (text.find('\0') == std::string::npos) {
    std::array<std::uint8_t, 4> v4{};
    const bool pton4 = inet_pton(AF_INET, text.c_str(), v4.data()) == 1;
    const auto ours4 = tw::url::parseIPv4(text);
    // Acceptance is compared first, so when ours4 holds a value below, inet_pton has filled v4.
    if (pton4 != ours4.has_value()) fault("parseIPv4 and inet_pton disagree on acceptance", text);
    if (ours4 && *ours4 != v4) fault("parseIPv4 and inet_pton read different addresses", text);

    std::array<std::uint8_t, 16> v6{};
    const bool pton6 = inet_pton(AF_INET6, text.c_str(), v6.data()) == 1;
    const auto ours6 = tw::url::parseIPv6(text);
    if (pton6 != ours6.has_value()) fault("parseIPv6 and inet_pton disagree on acceptance", text);
    if (ours6 && *ours6 != v6) fault("parseIPv6 and inet_pton read different addresses", text);

    if (tw::url::isLoopbackLiteral(text) != loopbackByPton(text))
      fault("isLoopbackLiteral disagrees with inet_pton", text);
  }

  // A decoded form survives encoding and decoding again.
  const tw::url::formValues form = tw::url::parseQuery(text);
  const std::string encoded = tw::url::encodeForm(form);
  // Forms are compared, not texts, since one form has several spellings: "b" can also be written
  // "%62".
  if (tw::url::parseQuery(encoded) != form) fault("form does not survive encodeForm", text);
  // The forms are equal by now, so this catches output that varies between equal forms.
  if (tw::url::encodeForm(tw::url::parseQuery(encoded)) != encoded)
    fault("encodeForm is not stable", text);
  return 0;
}
