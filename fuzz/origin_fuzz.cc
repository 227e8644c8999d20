// The origin check: whatever it accepts is a bare origin, sent over HTTPS
// or kept on this machine.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "account/origin.h"
#include "net/url.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "origin fuzz: %s\ninput: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  // Aborting is what makes libFuzzer report the input as a crash and keep it.
  std::abort();
}

// Changes ASCII letters only, independent of the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto verdict = tw::account::validateBase(text);
  const auto parsed = tw::url::parse(text);
  if (!parsed) {
    // fault does not return, so past this check verdict is known to hold an error and the next
    // line may read it.
    if (verdict) fault("accepted a text the URL parser refuses", text);
    if (verdict.error().message() != parsed.error().message())
      fault("refusal of an unparsable text is not the parser's error", text);
    return 0;
  }
  // Refusing a text that parses is not judged: the checks below concern accepted texts only.
  if (!verdict) return 0;
  const tw::url::parsedURL& u = *parsed;
  if (u.HasUserinfo || !u.Path.empty() || !u.RawQuery.empty() || u.ForceQuery ||
      u.HasFragment || !u.Opaque.empty() || u.Host.empty())
    fault("accepted more than scheme and authority", text);
  // The text must start with the scheme and "//" and hold no control byte.
  if (text.find("://") != u.Scheme.size()) fault("accepted a text not of the form scheme://", text);
  // The bytes are read as unsigned, since a signed char would make those from 0x80 up negative and
  // thus below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) fault("accepted a control byte", text);
  // Lowered so that an accepted "HTTPS" counts as https, which may name any host.
  const std::string scheme = lower(u.Scheme);
  if (scheme == "https") return 0;
  if (scheme != "http") fault("accepted a scheme other than http and https", text);
  const std::string host = tw::url::hostname(u.Host);
  // Only the scheme was lowered, so the host must match "localhost" exactly or pass as a loopback
  // literal.
  if (host != "localhost" && !tw::url::isLoopbackLiteral(host))
    fault("accepted plain HTTP to a host that is not loopback", text);
  return 0;
}
