// URL references (RFC 3986) split into their parts, IP address literals, and
// the application/x-www-form-urlencoded form used for queries and bodies.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/error.h"

namespace tw::url {

// The parts of a URL reference. A text without "//" after its scheme keeps
// everything after "scheme:" in opaque and has no host.
struct parsedURL {
  std::string Scheme;     // as written, case kept; empty for a relative reference
  std::string Opaque;     // "mailto:x" -> "x"
  bool HasUserinfo = false;  // any "@" in the authority, even "//@host"
  std::string Userinfo;   // the text before the last "@", as written
  std::string Host;       // percent-decoded, brackets and port kept: "[::1]:8080"
  std::string Path;       // percent-decoded
  std::string RawQuery;   // the text after "?", not decoded
  bool ForceQuery = false;  // the text ends in a bare "?" (rawQuery is empty)
  std::string Fragment;   // percent-decoded text after "#"
  bool HasFragment = false;  // there is a "#", even with nothing after it
};

// Splits text into its parts. Fails, with the text quoted, on a control
// byte anywhere (below 0x20 or 0x7F), a scheme that starts with ":", a
// colon in the first segment of a relative path, a bad port, a bad
// bracketed IPv6 literal, a character that no host name may hold, invalid
// user information, and a malformed percent escape:
//   parse "http://[::1": missing ']' in host
result<parsedURL> parse(std::string_view text);

// The host without its port and without enclosing brackets:
// "[::1]:8080" -> "::1", "example.com:" -> "example.com".
std::string hostname(std::string_view host);

// Whether port is empty or a colon followed by decimal digits only.
bool validOptionalPort(std::string_view port);

// Dotted-decimal IPv4: exactly four parts of 0 to 255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s);

// Textual IPv6 (RFC 4291): up to eight groups of one to four hex digits,
// one "::" at most, optionally ending in dotted-decimal IPv4. A zone ("%")
// is not accepted here.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s);

// Whether hostname (already without brackets and port) is an IP address
// literal for a loopback address: IPv4 within 127.0.0.0/8, IPv6 ::1 in any
// form, or IPv4-mapped IPv6 (::ffff:0:0/96) of an address within
// 127.0.0.0/8. Names and literals with a zone are not.
bool isLoopbackLiteral(std::string_view hostname);

// A map from key to the key's values, in key order.
using formValues = std::map<std::string, std::vector<std::string>>;

// Percent-encodes s for a form: letters, digits and "-_.~" kept, space as
// "+", every other byte as "%" and two upper-case hex digits.
std::string queryEscape(std::string_view s);

// "k=v" for every value of every key, keys in ascending byte order and the
// values of one key in their order, joined with "&". A key without values
// contributes nothing.
std::string encodeForm(const formValues& form);

// Decodes a query text: pairs separated by "&", "key=value" or a bare key
// (empty value), "+" read as space and percent escapes decoded. As in the
// usual server libraries, a pair containing ";" is skipped, and so are
// empty pairs and pairs with a malformed percent escape.
formValues parseQuery(std::string_view rawQuery);

// Decodes a form key or value as parseQuery does, but never fails: a "%"
// that does not begin two hex digits stands for itself ("a%zz+b%41" reads
// "a%zz bA").
std::string queryUnescapeLenient(std::string_view s);

// The first value of key, or the empty text when the key is absent.
std::string firstValue(const formValues& form, const std::string& key);

}  // namespace tw::url
