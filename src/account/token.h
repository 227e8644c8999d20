// Chooses the bearer token of a tool command.
#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace tw::account {

// TARNWICK_TOKEN when it is not empty; else the stored access token of this
// origin, renewed first when it expires within 60 seconds.
Result<std::string> accessToken(std::string_view origin, const Context& ctx);

}  // namespace tw::account
