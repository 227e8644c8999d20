// The choice of an HTTP proxy from the environment's proxy variables, kept
// apart from the transfer code so the rules can be checked on their own.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.h"

namespace tw::http {

// The proxy variables: each is taken from the upper-case name first, then
// from the lower-case one; an empty value counts as unset.
struct ProxyConfig {
  std::string httpsProxy;  // HTTPS_PROXY, https_proxy: for https URLs
  std::string httpProxy;   // HTTP_PROXY, http_proxy: for http URLs
  std::string noProxy;     // NO_PROXY, no_proxy: hosts reached directly

  static ProxyConfig fromEnvironment(const Environment& env);
};

// The proxy for a request to scheme://host:port, as a proxy URL ("http://"
// is put in front of a proxy written without a scheme), or the empty text
// for a direct connection. host may be an IPv6 literal with or without its
// brackets; port is the URL's port or the scheme's default.
//
// Loopback hosts (localhost and its subdomains, 127.0.0.0/8, ::1) are
// always reached directly.
// NO_PROXY is a comma-separated list of entries, each optionally followed by
// ":port" to match that port only: "*" (every host), an IP address, a CIDR
// block ("10.0.0.0/8"), "name.example" (that host and its subdomains),
// ".name.example" or "*.name.example" (the subdomains only).
std::string proxyFor(const ProxyConfig& config, std::string_view scheme,
                     std::string_view host, std::string_view port);

}  // namespace tw::http
