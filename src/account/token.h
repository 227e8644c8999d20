// Chooses the bearer token of a tool command.
#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace tw::account {

// TARNWICK_TOKEN when it is not empty, exactly as given; else the stored
// access token of this origin, renewed at the token endpoint and saved first
// when it expires within 60 seconds. Fails with "run tarnwick login or set
// TARNWICK_TOKEN" when no record can be read, "stored credentials belong to
// another server; sign in again" for another origin's record, and
// "sign in again: " and the cause when the renewal request fails.
Result<std::string> accessToken(std::string_view origin, const Context& ctx);

}  // namespace tw::account
