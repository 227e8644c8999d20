// The form in which a tool name travels in the "Mcp-Name" request header:
// whatever the name, the value holds only visible ASCII and inner spaces
// (never a line break, control byte or byte outside ASCII, which could end
// the header or be refused by a proxy), and it reads back unambiguously: a
// plain value is the name itself, an "=?base64?...?=" value decodes to the
// name's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/header_annotations.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace {

constexpr std::string_view kPrefix = "=?base64?";
constexpr std::string_view kSuffix = "?=";

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "mcp_name fuzz: %s\n", what);
  std::abort();
}

bool isEncodedForm(std::string_view v) {
  return v.size() >= kPrefix.size() + kSuffix.size() && v.starts_with(kPrefix) &&
         v.ends_with(kSuffix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string value = tw::session::headerValue(name);

  for (const unsigned char c : value)
    if (c < 0x20 || c > 0x7E) fault("a control byte or a byte outside ASCII in the value");
  if (value.empty()) fault("an empty value");
  if (value.front() == ' ' || value.back() == ' ')
    fault("a value with surrounding spaces (a reader trims them)");

  // The reading a service makes of the value.
  std::string read;
  if (isEncodedForm(value)) {
    const std::string_view inner =
        std::string_view(value).substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size());
    if (inner.find_first_of("\r\n") != std::string_view::npos) fault("a line break in the base64");
    auto decoded = tw::base64::decodeStrict(inner);
    if (!decoded) fault("an encoded value that does not decode");
    read = std::move(*decoded);
    // Canonical: encoding the bytes again gives the same text.
    if (tw::base64::encodeStd(read) != inner) fault("base64 that is not canonical");
  } else {
    read = value;
  }
  // The body carries the name with bytes that are not UTF-8 replaced by
  // U+FFFD; the header carries the same text.
  if (read != tw::utf8::toValid(name)) fault("the value does not read back as the body's name");

  // Encoding is a function of the name alone, and an encoded value, taken
  // as a name, is encoded once more rather than passed through.
  if (tw::session::headerValue(name) != value) fault("encoding is not deterministic");
  if (isEncodedForm(value) && tw::session::headerValue(value) == value)
    fault("an encoded-looking name passes through unchanged");
  return 0;
}
