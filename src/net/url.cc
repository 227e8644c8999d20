#include "net/url.h"

#include <expected>

#include "text/ascii.h"
#include "text/quote.h"

namespace tw::url {
namespace {

using ascii::hexValue;

// Where a piece of text sits in a URL; decides what unescape accepts.
enum class component { Path, Fragment, Host, Zone, UserInfo, QueryComponent };

bool isHex(char c) { return hexValue(c) >= 0; }

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether c may stand unescaped in a host name or zone: letters, digits,
// the unreserved marks, the sub-delimiters, and the characters that the
// host text carries itself (":" of the port, brackets of IPv6) plus "<",
// ">" and '"', which cannot be written escaped in a host either.
bool hostByte(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

std::string escapeError(std::string_view s) {
  return "invalid URL escape " + text::quote(s);
}

// Decodes percent escapes in s, checking that each is well formed and, in
// a host, that escapes stand only for non-ASCII bytes (or "%25" before a
// zone) and that the other characters are allowed. Returns the message of
// the first fault. When lenient, a "%" that does not begin a well-formed
// escape stands for itself instead.
std::expected<std::string, std::string> unescape(std::string_view s, component part,
                                                 bool lenient = false) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const bool wellFormed = c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
    if (c == '%' && !wellFormed && !lenient) return std::unexpected(escapeError(s.substr(i, 3)));
    if (wellFormed) {
      const auto v = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      const std::string_view escape = s.substr(i, 3);
      if (part == component::Host && v < 0x80 && escape != "%25")
        return std::unexpected(escapeError(escape));
      // A zone may be escaped, but only into bytes that could be written
      // directly; some systems put spaces in their interface names.
      if (part == component::Zone && escape != "%25" && v != ' ' && !hostByte(v))
        return std::unexpected(escapeError(escape));
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if (c == '+' && part == component::QueryComponent) {
      out += ' ';
    } else {
      if ((part == component::Host || part == component::Zone) &&
          static_cast<unsigned char>(c) < 0x80 && !hostByte(static_cast<unsigned char>(c)))
        return std::unexpected("invalid character " + text::quote(s.substr(i, 1)) + " in host name");
      out += c;
    }
    ++i;
  }
  return out;
}

// Splits "scheme:rest". A text whose first character cannot start a scheme,
// or without a colon before the first character that a scheme cannot hold,
// has no scheme.
std::expected<std::pair<std::string_view, std::string_view>, std::string> splitScheme(
    std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(std::string("missing protocol scheme"));
      return std::pair{text.substr(0, i), text.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), text};
}

bool validUserinfo(std::string_view s) {
  for (const char c : s) {
    if (isAlnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$':
      case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string invalidPort(std::string_view port) {
  return "invalid port " + text::quote(port) + " after host";
}

// Checks the host part of an authority and returns it percent-decoded.
std::expected<std::string, std::string> parseHost(std::string_view host) {
  if (!host.starts_with('[')) {
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
      // "host:80:80" would otherwise pass as a host "host:80" with a port;
      // three or more colons are left alone for unbracketed IPv6 text.
      const auto before = host.substr(0, colon).rfind(':');
      if (before != std::string_view::npos && host.substr(0, before).find(':') == std::string_view::npos) {
        const std::string_view first = host.substr(before, colon - before);
        if (validOptionalPort(first)) return std::unexpected(invalidPort(first));
      }
      if (!validOptionalPort(host.substr(colon))) return std::unexpected(invalidPort(host.substr(colon)));
    }
    return unescape(host, component::Host);
  }
  // An IP literal (RFC 3986, with the zones of RFC 6874): "[fe80::1%25en0]:80".
  const auto close = host.rfind(']');
  if (close == std::string_view::npos) return std::unexpected(std::string("missing ']' in host"));
  const std::string_view colonPort = host.substr(close + 1);
  if (!validOptionalPort(colonPort)) return std::unexpected(invalidPort(colonPort));
  const std::string_view inside = host.substr(1, close - 1);
  const auto zoneAt = inside.find("%25");
  auto address = unescape(inside.substr(0, zoneAt), component::Host);
  if (!address) return address;
  std::string zone;
  if (zoneAt != std::string_view::npos) {
    auto decoded = unescape(inside.substr(zoneAt), component::Zone);
    if (!decoded) return decoded;
    zone = std::move(*decoded);  // begins with the "%"
  }
  // Only an IPv6 address may stand in brackets; a zone must name something.
  if (!parseIPv6(*address) || zone == "%")
    return std::unexpected("invalid IPv6 literal " + text::quote(host.substr(0, close + 1)) + " in host");
  return "[" + *address + zone + "]" + std::string(colonPort);
}

std::expected<void, std::string> parseAuthority(std::string_view authority, parsedURL& u) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return std::unexpected(std::string("invalid userinfo"));
  // User name and password are checked apart, as their colon is literal.
  const auto colon = userinfo.find(':');
  for (std::string_view piece : {userinfo.substr(0, colon),
                                 colon == std::string_view::npos ? std::string_view()
                                                                 : userinfo.substr(colon + 1)}) {
    if (auto checked = unescape(piece, component::UserInfo); !checked)
      return std::unexpected(checked.error());
  }
  u.HasUserinfo = true;
  u.Userinfo = std::string(userinfo);
  return {};
}

bool hasControl(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Takes the query off the end of rest into u. One "?" at the very end is a
// bare query marker; otherwise the query starts at the first "?".
void takeQuery(std::string_view& rest, parsedURL& u) {
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
}

// Takes "//authority" off the front of rest into u, leaving the path. After
// no scheme, "///" begins a path instead.
std::expected<void, std::string> takeAuthority(std::string_view& rest, parsedURL& u) {
  if (!rest.starts_with("//") || (u.Scheme.empty() && rest.starts_with("///"))) return {};
  std::string_view authority = rest.substr(2);
  rest = {};
  if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
    rest = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  return parseAuthority(authority, u);
}

// u with its fragment, decoded from the text after the "#".
std::expected<parsedURL, std::string> withFragment(parsedURL u, std::string_view fragment) {
  auto f = unescape(fragment, component::Fragment);
  if (!f) return std::unexpected(f.error());
  u.Fragment = std::move(*f);
  return u;
}

std::expected<parsedURL, std::string> parseReference(std::string_view text) {
  if (hasControl(text)) return std::unexpected(std::string("invalid control character in URL"));
  parsedURL u;
  std::string_view rest = text;
  std::string_view fragment;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    u.HasFragment = true;
  }

  const auto scheme = splitScheme(rest);
  if (!scheme) return std::unexpected(scheme.error());
  u.Scheme = std::string(scheme->first);
  rest = scheme->second;
  takeQuery(rest, u);

  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b", "localhost:80").
      u.Opaque = std::string(rest);
      return withFragment(std::move(u), fragment);
    }
    // In a relative reference, "a:b" would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return std::unexpected(std::string("first path segment in URL cannot contain colon"));
  }

  if (auto ok = takeAuthority(rest, u); !ok) return std::unexpected(ok.error());
  auto path = unescape(rest, component::Path);
  if (!path) return std::unexpected(path.error());
  u.Path = std::move(*path);
  return withFragment(std::move(u), fragment);
}

}  // namespace

result<parsedURL> parse(std::string_view text) {
  auto u = parseReference(text);
  if (!u) return fail("parse " + text::quote(text) + ": " + u.error());
  return std::move(*u);
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::string hostname(std::string_view host) {
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon)))
    host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
      if (i - start > 3 || value > 255) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    if (i - start > 1 && s[start] == '0') return std::nullopt;  // leading zero
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::"
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size() && isHex(s[off]); ++off) {
      if (off > 3) return std::nullopt;  // more than four digits
      acc = acc << 4 | static_cast<unsigned>(hexValue(s[off]));
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      // The final 32 bits may be written as dotted-decimal IPv4.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      const auto v4 = parseIPv4(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[static_cast<std::size_t>(i + k)] = (*v4)[static_cast<std::size_t>(k)];
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    ip[static_cast<std::size_t>(i + 1)] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<std::size_t>(j + n)] = ip[static_cast<std::size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<std::size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

bool isLoopbackLiteral(std::string_view hostname) {
  if (const auto v4 = parseIPv4(hostname)) return (*v4)[0] == 127;
  const auto v6 = parseIPv6(hostname);
  if (!v6) return false;
  const auto& b = *v6;
  bool zeroHead = true;  // the first ten bytes
  for (std::size_t k = 0; k < 10; ++k) zeroHead = zeroHead && b[k] == 0;
  if (!zeroHead) return false;
  if (b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) return true;
  return b[10] == 0xFF && b[11] == 0xFF && b[12] == 127;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (isAlnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      ascii::appendHex(out, b, 2, ascii::kUpperHexDigits);
    }
  }
  return out;
}

std::string encodeForm(const formValues& form) {
  std::string out;
  for (const auto& [key, values] : form) {
    const std::string k = queryEscape(key);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

formValues parseQuery(std::string_view rawQuery) {
  formValues form;
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), component::QueryComponent);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                          component::QueryComponent);
    if (!key || !value) continue;
    form[std::move(*key)].push_back(std::move(*value));
  }
  return form;
}

std::string queryUnescapeLenient(std::string_view s) {
  return unescape(s, component::QueryComponent, true).value_or(std::string(s));
}

std::string firstValue(const formValues& form, const std::string& key) {
  const auto it = form.find(key);
  if (it == form.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace tw::url
