// The proxy settings handed to libcurl, taken from the environment's proxy
// variables. The program decides, per request, whether a host is reached
// through the proxy or directly; libcurl is handed the outcome
// (CURLOPT_PROXY) and a no-proxy list of the loopback hosts alone
// (CURLOPT_NOPROXY), so that it never reads the variables itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "os/env.h"

namespace tw::http {

// The proxy variables: each is taken from the upper-case name first, then
// from the lower-case one; an empty value counts as unset. ALL_PROXY is not
// read.
struct proxyConfig {
  std::string HTTPSProxy;  // HTTPS_PROXY, https_proxy: for https URLs
  std::string HTTPProxy;   // HTTP_PROXY, http_proxy: for http URLs
  std::string NoProxy;     // NO_PROXY, no_proxy: hosts reached directly

  static proxyConfig fromEnvironment(const os::environment& env);
};

// The proxy for requests of scheme ("http" or "https") to host (as in the
// URL, IPv6 literals in brackets) on port (the URL's, or the scheme's
// default), as a proxy URL, or the empty text for direct connections. A
// proxy written without a scheme (without "letters://" in front, as
// proxySchemeLength reads it) gets "http://" put in front. A loopback host
// (localhost, or any literal form of a loopback address, IPv4-mapped ones
// included) is always reached directly, and so is a host that NO_PROXY
// names (see bypassesProxy).
std::string proxyFor(const proxyConfig& config, std::string_view scheme, std::string_view host,
                     std::string_view port);

// Whether the no-proxy list (NO_PROXY's value) sends a request to host (as
// in the URL, IPv6 literals in brackets, in its ASCII form) on port
// directly. Entries are separated by commas, blanks around them ignored,
// and compared without regard to ASCII case:
//   "*"                                every host
//   "10.1.2.3", "2001:db8::1"          that address
//   "10.0.0.0/8", "2001:db8::/32"      every address in the block (prefix 0
//                                      to 32, or 0 to 128, "0.0.0.0/0" and
//                                      "::/0" included)
//   "name.example"                     that host and its subdomains
//   ".name.example", "*.name.example"  the same
// Any entry may end in ":port" to count only for requests to that port; an
// IPv6 address or block then goes in brackets ("[2001:db8::1]:443",
// "[2001:db8::/32]:443"). An IPv4-mapped IPv6 address ("::ffff:10.1.2.3"),
// as host or in an entry, counts as the IPv4 address it maps; a host so
// written is in IPv6 blocks too. Names may end in "."; names outside ASCII
// are compared in their ASCII form. An entry of any other form (blanks
// inside it, anything after a prefix or a port, a prefix longer than its
// address, a malformed address or name) is ignored.
bool bypassesProxy(std::string_view noProxy, std::string_view host, std::string_view port);

// The host list for CURLOPT_NOPROXY: the loopback hosts alone (localhost
// and its subdomains, 127.0.0.0/8, ::1), which are never proxied. The
// NO_PROXY entries are applied by proxyFor; setting the list keeps libcurl
// from reading the no_proxy variables itself.
inline constexpr const char* kLibcurlNoProxy = "localhost,127.0.0.0/8,::1";

// The length of the "scheme://" a proxy URL starts with ("socks5://" in
// "socks5://h:1080"), or 0 when it does not start with a scheme (a letter,
// then letters, digits, "+", "-" or ".") followed by "://".
std::size_t proxySchemeLength(std::string_view proxy);

}  // namespace tw::http
