#include "net/proxy.h"

#include <array>
#include <cstdint>
#include <optional>

#include "net/idna.h"
#include "net/url.h"
#include "text/ascii.h"

namespace tw::http {
namespace {

using ascii::lower;

std::string firstSet(const os::environment& env, std::string_view upper, std::string_view lowerName) {
  std::string v = env.value(upper);
  return v.empty() ? env.value(lowerName) : v;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A port as written in an entry or a URL: 1 to 5 digits, at most 65535.
std::optional<unsigned> portNumber(std::string_view s) {
  if (!allDigits(s) || s.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
  if (n > 65535) return std::nullopt;
  return n;
}

using bytes16 = std::array<std::uint8_t, 16>;

// Whether an IPv6 address is IPv4-mapped (::ffff:0:0/96).
bool isMapped(const bytes16& a) {
  for (std::size_t k = 0; k < 10; ++k)
    if (a[k] != 0) return false;
  return a[10] == 0xFF && a[11] == 0xFF;
}

// An address block of one family: the first Bits bits of Bytes (of which
// an IPv4 block uses the first four).
struct ipBlock {
  bool V4 = false;
  bytes16 Bytes{};
  int Bits = 0;
};

ipBlock ipv4Block(const std::uint8_t* four, int bits) {
  ipBlock b{true, {}, bits};
  for (std::size_t k = 0; k < 4; ++k) b.Bytes[k] = four[k];
  return b;
}

// "address" or "address/prefix", IPv4 in dotted decimal or IPv6; an
// IPv4-mapped address, or a block within ::ffff:0:0/96, as IPv4.
std::optional<ipBlock> parseBlock(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  int bits = -1;
  if (slash != std::string_view::npos) {
    const std::string_view prefix = text.substr(slash + 1);
    if (!allDigits(prefix) || prefix.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : prefix) bits = bits * 10 + (c - '0');
  }
  if (const auto v4 = url::parseIPv4(address)) {
    if (bits > 32) return std::nullopt;
    return ipv4Block(v4->data(), bits < 0 ? 32 : bits);
  }
  const auto v6 = url::parseIPv6(address);
  if (!v6 || bits > 128) return std::nullopt;
  if (bits < 0) bits = 128;
  if (isMapped(*v6) && bits >= 96) return ipv4Block(v6->data() + 12, bits - 96);
  return ipBlock{false, *v6, bits};
}

// The forms a host address is matched in: an IPv4 address as IPv4; an
// IPv6 one as IPv6, and as IPv4 too when it is IPv4-mapped.
struct hostAddress {
  std::optional<ipBlock> V4, V6;
};

std::optional<hostAddress> parseHostAddress(std::string_view host) {
  // A zone ("fe80::1%eth0") says which interface, not which address.
  host = host.substr(0, host.find('%'));
  if (const auto v4 = url::parseIPv4(host)) return hostAddress{ipv4Block(v4->data(), 32), {}};
  const auto v6 = url::parseIPv6(host);
  if (!v6) return std::nullopt;
  hostAddress a{{}, ipBlock{false, *v6, 128}};
  if (isMapped(*v6)) a.V4 = ipv4Block(v6->data() + 12, 32);
  return a;
}

bool inBlock(const ipBlock& address, const ipBlock& block) {
  if (address.V4 != block.V4) return false;
  int bits = block.Bits;
  for (std::size_t k = 0; bits > 0; ++k, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if ((address.Bytes[k] & mask) != (block.Bytes[k] & mask)) return false;
  }
  return true;
}

bool inBlock(const hostAddress& host, const ipBlock& block) {
  const auto& address = block.V4 ? host.V4 : host.V6;
  return address && inBlock(*address, block);
}

// A host name as compared: ASCII letters in lower case, a final "." off.
std::string comparableName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return lower(name);
}

// Whether name (without a leading "." or "*.") is one a host can have:
// labels of letters, digits, "-", "_" or bytes beyond ASCII, separated by
// single dots, a final dot allowed.
bool validName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  bool labelStart = true;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '.') {
      if (labelStart) return false;
      labelStart = true;
      continue;
    }
    labelStart = false;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || b >= 0x80;
    if (!ok) return false;
  }
  return !labelStart;
}

// One NO_PROXY entry, read.
struct noProxyEntry {
  bool Every = false;             // "*"
  std::optional<ipBlock> Block;   // an address or a block
  std::string Name;               // otherwise: a name, as comparableName has it
  std::optional<unsigned> Port;   // only for this port
};

// Reads an entry (blanks around it already gone); nothing for a malformed
// one.
std::optional<noProxyEntry> readEntry(std::string_view entry) {
  if (entry.find_first_of(ascii::kSpaces) != std::string_view::npos) return std::nullopt;
  noProxyEntry e;
  std::string_view host = entry;
  std::string_view port;
  bool hasPort = false;
  if (entry.starts_with('[')) {
    // An IPv6 address or block in brackets, a port after them.
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    const std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      hasPort = true;
    }
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (const std::size_t colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    // "host:port"; with more colons, a bare IPv6 address or block.
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    hasPort = true;
  }
  if (hasPort) {
    e.Port = portNumber(port);
    if (!e.Port) return std::nullopt;
  }
  if (host == "*") {
    e.Every = true;
    return e;
  }
  if (host.find_first_of(":/") != std::string_view::npos || url::parseIPv4(host)) {
    e.Block = parseBlock(host);
    if (!e.Block) return std::nullopt;
    return e;
  }
  if (host.starts_with("*.")) {
    host.remove_prefix(2);
  } else if (host.starts_with('.')) {
    host.remove_prefix(1);
  }
  if (!validName(host)) return std::nullopt;
  if (idna::isASCII(host)) {
    e.Name = comparableName(host);
  } else {
    auto ascii = idna::toASCII(host);
    if (!ascii) return std::nullopt;
    e.Name = comparableName(*ascii);
  }
  return e;
}

}  // namespace

proxyConfig proxyConfig::fromEnvironment(const os::environment& env) {
  proxyConfig c;
  c.HTTPSProxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  c.HTTPProxy = firstSet(env, "HTTP_PROXY", "http_proxy");
  c.NoProxy = firstSet(env, "NO_PROXY", "no_proxy");
  return c;
}

std::size_t proxySchemeLength(std::string_view proxy) {
  const std::size_t end = proxy.find("://");
  if (end == std::string_view::npos || end == 0) return 0;
  for (std::size_t k = 0; k < end; ++k) {
    const char c = proxy[k];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (k == 0 || !other)) return 0;
  }
  return end + 3;
}

bool bypassesProxy(std::string_view noProxy, std::string_view host, std::string_view port) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::optional<hostAddress> address = parseHostAddress(host);
  const std::string name = comparableName(host);
  const std::optional<unsigned> portNo = portNumber(port);
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    const std::string_view text = ascii::trim(noProxy.substr(0, comma), ascii::kSpaces);
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (text.empty()) continue;
    const std::optional<noProxyEntry> e = readEntry(text);
    if (!e || (e->Port && e->Port != portNo)) continue;
    if (e->Every) return true;
    if (e->Block) {
      if (address && inBlock(*address, *e->Block)) return true;
    } else if (!address && (name == e->Name || name.ends_with("." + e->Name))) {
      return true;
    }
  }
  return false;
}

std::string proxyFor(const proxyConfig& config, std::string_view scheme, std::string_view host,
                     std::string_view port) {
  // libcurl's own matching knows no IPv4-mapped forms ("[::ffff:127.0.0.1]");
  // the same test as the origin check decides here, so nothing the origin
  // check lets through as loopback ever reaches a proxy.
  std::string_view bare = host;
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  if (ascii::equalFold(bare, "localhost") || url::isLoopbackLiteral(bare)) return "";
  std::string_view proxy;
  if (scheme == "https") {
    proxy = ascii::trim(config.HTTPSProxy);
  } else if (scheme == "http") {
    proxy = ascii::trim(config.HTTPProxy);
  }
  if (proxy.empty() || bypassesProxy(config.NoProxy, host, port)) return "";
  if (proxySchemeLength(proxy) == 0) return "http://" + std::string(proxy);
  return std::string(proxy);
}

}  // namespace tw::http
