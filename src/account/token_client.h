// Requests to the service's OAuth endpoints, judged by one rule, and the
// storing of a token reply.
#pragma once

#include <string_view>

#include "account/credentials.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/url.h"

namespace tw::account {

// The cap on a reply body from an OAuth endpoint.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// Performs a prepared request and returns the reply's JSON object: the first
// JSON value of the body (read within kMaxReplyBytes) must be an object or
// null, and the status below 300, else "request failed (%d): %v".
Result<json::Value> requestJSON(http::Client& client, const http::Request& request);

// Posts a form to the origin's "/oauth/token" and returns requestJSON's
// result.
Result<json::Value> exchange(http::Client& client, std::string_view origin,
                             const url::Form& form);

// Copies the access token, refresh token and expiry of a token reply into
// record and saves it.
Status updateTokens(const Context& ctx, credentials& record, const json::Value& reply);

}  // namespace tw::account
