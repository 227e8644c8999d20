// The proxy settings handed to libcurl, taken from the environment's proxy
// variables. libcurl itself decides, per request, whether a host is reached
// through the proxy or directly (CURLOPT_PROXY, CURLOPT_NOPROXY).
#pragma once

#include <string>
#include <string_view>

#include "os/env.h"

namespace tw::http {

// The proxy variables: each is taken from the upper-case name first, then
// from the lower-case one; an empty value counts as unset.
struct proxyConfig {
  std::string HTTPSProxy;  // HTTPS_PROXY, https_proxy: for https URLs
  std::string HTTPProxy;   // HTTP_PROXY, http_proxy: for http URLs
  std::string NoProxy;     // NO_PROXY, no_proxy: hosts reached directly

  static proxyConfig fromEnvironment(const environment& env);
};

// The proxy for requests of scheme ("http" or "https") to host (as in the
// URL, IPv6 literals in brackets), as a proxy URL ("http://" is put in front
// of a proxy written without a scheme), or the empty text for direct
// connections. A loopback host (localhost, or any literal form of a
// loopback address, IPv4-mapped ones included) is always reached directly.
std::string proxyFor(const proxyConfig& config, std::string_view scheme, std::string_view host);

// The host list for CURLOPT_NOPROXY of a request to port (the URL's port or
// the scheme's default). It always names the loopback hosts (localhost and
// its subdomains, 127.0.0.0/8, ::1), which are never proxied, after the
// NO_PROXY entries: "*" (every host), an IP address, a CIDR block
// ("10.0.0.0/8"), "name.example" (that host and its subdomains),
// ".name.example" or "*.name.example" (its subdomains, and with libcurl's
// matching the host itself too). An entry followed by ":port" counts only
// for requests to that port.
std::string noProxyFor(const proxyConfig& config, std::string_view port);

}  // namespace tw::http
