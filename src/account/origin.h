// The service origin of a run: the built-in one or the one from
// TARNWICK_URL, and the check that it is safe to send credentials to.
#pragma once

#include <string>
#include <string_view>

#include "os/env.h"
#include "text/error.h"

namespace tw::account {

// The origin text that every endpoint path is appended to: TARNWICK_URL
// with all trailing slashes removed and nothing else changed, or the
// built-in origin when the variable is unset or empty.
std::string baseURL(const os::environment& env);

// Accepts an origin made of scheme, "//" and host (with an optional port)
// and nothing else, whose scheme is https, or http with the host
// "localhost" or a loopback IP literal. Returns the URL parser's error for
// a text that does not parse, and otherwise for a refused origin
// "TARNWICK_URL must be an HTTPS origin or a loopback HTTP origin".
// Performs no name resolution.
status validateBase(std::string_view origin);

// The tool endpoint of the service at origin (origin + "/mcp"): where the
// tool session talks to it, and the resource its tokens are asked for.
std::string toolEndpoint(std::string_view origin);

}  // namespace tw::account
