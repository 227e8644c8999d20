#include "account/origin.h"

#include "net/url.h"
#include "text/ascii.h"

#ifndef TARNWICK_DEFAULT_ORIGIN
#error "TARNWICK_DEFAULT_ORIGIN must name the built-in service origin"
#endif

namespace tw::account {

std::string baseURL(const os::environment& env) {
  std::string value = env.value("TARNWICK_URL");
  if (value.empty()) return TARNWICK_DEFAULT_ORIGIN;
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string toolEndpoint(std::string_view origin) { return std::string(origin) + "/mcp"; }

status validateBase(std::string_view origin) {
  auto parsed = url::parse(origin);
  if (!parsed) return fail(parsed.error());
  const url::parsedURL& u = *parsed;
  const auto refused = [] {
    return fail("TARNWICK_URL must be an HTTPS origin or a loopback HTTP origin");
  };

  // Anything beyond scheme and authority would end up in front of the
  // endpoint paths; a bare "?" or "#" is refused as well for that reason.
  // A text without "//" has no host and is refused here too.
  if (u.HasUserinfo || !u.RawQuery.empty() || u.ForceQuery || u.HasFragment ||
      !u.Path.empty() || u.Host.empty())
    return refused();

  const std::string scheme = ascii::lower(u.Scheme);
  if (scheme == "https") return {};
  if (scheme == "http") {
    // Plain HTTP only where nothing leaves the machine; names other than
    // "localhost" are not resolved, so they cannot prove that.
    const std::string host = url::hostname(u.Host);
    if (host == "localhost" || url::isLoopbackLiteral(host)) return {};
  }
  return refused();
}

}  // namespace tw::account
