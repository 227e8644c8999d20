#include "net/proxy.h"

#include "net/url.h"
#include "text/ascii.h"

namespace tw::http {
namespace {

// Reached directly whatever the variables say.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

std::string firstSet(const environment& env, std::string_view upper, std::string_view lowerName) {
  std::string v = env.value(upper);
  return v.empty() ? env.value(lowerName) : v;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits a trailing ":port" off a NO_PROXY entry ("host:443", "[::1]:443");
// a bare IPv6 address keeps its colons. Brackets are removed.
void splitPort(std::string_view entry, std::string_view& host, std::string_view& port) {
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
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos &&
      allDigits(entry.substr(colon + 1))) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

}  // namespace

proxyConfig proxyConfig::fromEnvironment(const environment& env) {
  proxyConfig c;
  c.HTTPSProxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  c.HTTPProxy = firstSet(env, "HTTP_PROXY", "http_proxy");
  c.NoProxy = firstSet(env, "NO_PROXY", "no_proxy");
  return c;
}

std::string proxyFor(const proxyConfig& config, std::string_view scheme, std::string_view host) {
  // The no-proxy list covers these too, but libcurl's matching knows no
  // IPv4-mapped forms ("[::ffff:127.0.0.1]"); the same test as the origin
  // check decides here, so nothing the origin check lets through as
  // loopback ever reaches a proxy.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (ascii::equalFold(host, "localhost") || url::isLoopbackLiteral(host)) return "";
  std::string_view proxy;
  if (scheme == "https") {
    proxy = ascii::trim(config.HTTPSProxy);
  } else if (scheme == "http") {
    proxy = ascii::trim(config.HTTPProxy);
  }
  if (proxy.empty()) return "";
  if (proxy.find("://") == std::string_view::npos) return "http://" + std::string(proxy);
  return std::string(proxy);
}

std::string noProxyFor(const proxyConfig& config, std::string_view port) {
  // libcurl reads "*" as "every host" only when it is the whole list, and
  // knows no ports or "*." prefixes: the entries are put in its form here.
  std::string out;
  std::string_view list = config.NoProxy;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = ascii::trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry == "*") return "*";
    std::string_view host, entryPort;
    splitPort(entry, host, entryPort);
    if (!entryPort.empty() && entryPort != port) continue;
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.empty() || host == ".") continue;
    out += host;
    out += ',';
  }
  out += kLoopback;
  return out;
}

}  // namespace tw::http
