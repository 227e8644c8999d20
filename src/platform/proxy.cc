/*
 * Decides whether a request goes through a proxy or straight to its host. The settings are read
 * from the environment into a ProxyConfig; proxyFor picks the one for the scheme, brings the host
 * to one spelling, rules out loopback hosts and then walks the NO_PROXY list. Addresses are
 * compared as 16 bytes, with IPv4 mapped into IPv6, so one prefix test serves both families. A
 * host that does not parse as an address is matched by name.
 */
#include "platform/proxy.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tw::http {
namespace {

// An IP address in its 16-byte form; IPv4 addresses are held as
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d).
using Address = std::array<std::uint8_t, 16>;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Dotted-decimal IPv4: four parts of 0..255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    // At most three digits are taken, so value cannot overflow; in "1234" the fourth digit is left
    // over and fails a later check. A lone "0" passes, "01" does not.
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && isDigit(s[n]) && n < 3) value = value * 10 + (s[n++] - '0');
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

Address mapped(const std::array<std::uint8_t, 4>& v4) {
  Address a{};
  a[10] = a[11] = 0xff;
  for (std::size_t i = 0; i < 4; ++i) a[12 + i] = v4[i];
  return a;
}

// An IPv4 address, or an IPv6 address in any of its textual forms ("::",
// embedded IPv4 tail); zones are not accepted.
std::optional<Address> parseIP(std::string_view s) {
  if (auto v4 = parseIPv4(s)) return mapped(*v4);
  if (s.find(':') == std::string_view::npos) return std::nullopt;

  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  if (s.starts_with("::")) {
    gap = true;
    s.remove_prefix(2);
  }
  std::optional<std::array<std::uint8_t, 4>> v4tail;
  while (!s.empty()) {
    auto& groups = gap ? tail : head;
    std::size_t end = s.find(':');
    std::string_view part = s.substr(0, end);
    if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
      v4tail = parseIPv4(part);
      if (!v4tail) return std::nullopt;
      s = {};
      break;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    std::uint16_t value = 0;
    for (char c : part) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      value = static_cast<std::uint16_t>(value * 16 + h);
    }
    groups.push_back(value);
    if (end == std::string_view::npos) {
      s = {};
    } else if (s.substr(end).starts_with("::")) {
      if (gap) return std::nullopt;
      gap = true;
      s.remove_prefix(end + 2);
    } else {
      s.remove_prefix(end + 1);
      if (s.empty()) return std::nullopt;  // a trailing single colon
    }
  }

  std::size_t groups = head.size() + tail.size() + (v4tail ? 2 : 0);
  // With "::" at most seven groups may be written out, since it must stand for at least one;
  // without it exactly eight are needed. An IPv4 tail counts as two.
  if (gap ? groups > 7 : groups != 8) return std::nullopt;
  Address a{};
  std::size_t at = 0;
  for (auto g : head) {
    a[at++] = static_cast<std::uint8_t>(g >> 8);
    a[at++] = static_cast<std::uint8_t>(g);
  }
  at = 16 - 2 * tail.size() - (v4tail ? 4 : 0);
  for (auto g : tail) {
    a[at++] = static_cast<std::uint8_t>(g >> 8);
    a[at++] = static_cast<std::uint8_t>(g);
  }
  if (v4tail)
    for (auto b : *v4tail) a[at++] = b;
  return a;
}

bool isIPv4(const Address& a) {
  for (std::size_t i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

bool isLoopback(const Address& a) {
  if (isIPv4(a)) return a[12] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (a[i] != 0) return false;
  return a[15] == 1;
}

bool prefixMatches(const Address& a, const Address& net, int bits) {
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    // Each round compares one byte, the last perhaps under a partial mask: for 12 bits the masks
    // are 0xff and then 0xff << 4, cut to 0xf0. Zero bits match every address.
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// A CIDR block "address/bits" holding ip, for a well-formed block.
std::optional<bool> cidrContains(std::string_view block, const std::optional<Address>& ip) {
  // No value means the entry is not a valid block, so the caller goes on to try it as a host;
  // false means a valid block that does not hold ip, as when the host is a name.
  std::size_t slash = block.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = block.substr(0, slash), len = block.substr(slash + 1);
  auto net = parseIP(addr);
  if (!net || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (!isDigit(c)) return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4 = parseIPv4(addr).has_value();
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  if (!ip) return false;
  // The IPv4 part starts at bit 96 of the mapped form, so a /8 block compares 104 bits.
  if (v4) return isIPv4(*ip) && prefixMatches(*ip, *net, 96 + bits);
  return prefixMatches(*ip, *net, bits);
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare host (an IPv6 literal
// included) into its host and port; the port is empty when absent.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (entry.starts_with('[')) {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (entry.substr(close + 1).starts_with(':')) port = entry.substr(close + 2);
    return;
  }
  std::size_t colon = entry.find(':');
  // Exactly one colon separates a port; two or more mark a bare IPv6 address such as "::1", which
  // is kept whole.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

// Whether a NO_PROXY list names the host (already lower-cased, without
// brackets) at port.
bool bypassed(std::string_view noProxy, std::string_view host, std::string_view port,
              const std::optional<Address>& ip) {
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    std::string entry = lower(trim(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto inBlock = cidrContains(entry, ip)) {
      if (*inBlock) return true;
      continue;
    }

    std::string_view name, entryPort;
    splitHostPort(entry, name, entryPort);
    if (name.empty()) continue;
    // Ports are compared as text, and an entry without one matches any port.
    bool portMatches = entryPort.empty() || entryPort == port;
    if (auto entryIP = parseIP(name)) {
      if (ip && *ip == *entryIP && portMatches) return true;
      continue;
    }

    // "name" matches the host itself and its subdomains; ".name" and
    // "*.name" only the subdomains.
    if (name.starts_with("*.")) name.remove_prefix(1);
    bool matchesSelf = !name.starts_with('.');
    std::string suffix = matchesSelf ? "." + std::string(name) : std::string(name);
    bool hostMatches = host.ends_with(suffix) || (matchesSelf && host == name);
    if (hostMatches && portMatches) return true;
  }
  return false;
}

std::string firstSet(const Environment& env, std::string_view upper, std::string_view lowerName) {
  std::string v = env.value(upper);
  return v.empty() ? env.value(lowerName) : v;
}

}  // namespace

ProxyConfig ProxyConfig::fromEnvironment(const Environment& env) {
  ProxyConfig c;
  c.httpsProxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  c.httpProxy = firstSet(env, "HTTP_PROXY", "http_proxy");
  c.noProxy = firstSet(env, "NO_PROXY", "no_proxy");
  return c;
}

std::string proxyFor(const ProxyConfig& config, std::string_view scheme,
                     std::string_view host, std::string_view port) {
  // A view into config, copied only on return. Any scheme but http and https leaves it empty,
  // which means a direct connection.
  std::string_view proxy;
  std::string s = lower(scheme);
  if (s == "https") {
    proxy = trim(config.httpsProxy);
  } else if (s == "http") {
    proxy = trim(config.httpProxy);
  }
  if (proxy.empty()) return "";

  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The host must be in plain form before the tests below, which compare lower-case text without
  // brackets or trailing dots: "LOCALHOST." becomes "localhost" and is reached directly.
  std::string h = lower(host);
  while (h.size() > 1 && h.back() == '.') h.pop_back();  // "example.com." is example.com
  if (h.empty() || h == "localhost" || h.ends_with(".localhost")) return "";
  auto ip = parseIP(h);
  if (ip && isLoopback(*ip)) return "";
  if (bypassed(config.noProxy, h, port, ip)) return "";

  if (proxy.find("://") == std::string_view::npos) return "http://" + std::string(proxy);
  return std::string(proxy);
}

}  // namespace tw::http
