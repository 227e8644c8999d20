// Requests to the service's OAuth endpoints, judged by one rule, and the
// storing of a token reply.
#pragma once

#include <string_view>

#include "account/credentials.h"
#include "account/dependencies.h"
#include "json/json.h"
#include "net/http.h"
#include "net/url.h"

namespace tw::account {

// The cap on a reply body from an OAuth endpoint.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// Replies within their cap cannot make a record that would not read back:
// a registration reply's client identifier and a token reply's two tokens,
// each byte becoming at most six ("<" as \u003c, a stray byte as \ufffd),
// plus the members' names and an int64, leave room for an origin of a
// megabyte (the environment variable it comes from holds less).
static_assert(kMaxRecordBytes >= 6 * 2 * kMaxReplyBytes + 6 * (std::size_t{1} << 20) + 128);

// Performs a prepared request as given (no headers added, redirects not
// followed) and returns the reply's JSON object. The first JSON value of the
// body, read within kMaxReplyBytes, decides before the status does: it must
// be an object (null reads as an empty one), else the reader's error ("EOF"
// for an empty body, "unexpected EOF" for one cut off). A status of 300 or
// more then fails with "request failed (%d): %v", %v being the reply's
// "error" member. Transport and body read errors come back unchanged.
result<json::jsonValue> requestJSON(http::httpClient& client, const http::request& request);

// Posts a form, url-encoded, to the origin's "/oauth/token" with no header
// but Content-Type and returns requestJSON's result.
result<json::jsonValue> exchange(http::httpClient& client, std::string_view origin,
                             const url::formValues& form);

// Copies a token reply into record and saves the record under the lock the
// caller holds: "access_token" (a non-empty string, else "missing access
// token" and nothing changes), "refresh_token" (empty unless a string) and
// the expiry, deps.Now() plus the whole seconds of a numeric "expires_in".
// Both tokens join deps.Secrets. Returns the save's error unchanged.
status updateTokens(const dependencies& deps, credentials& record, const json::jsonValue& reply,
                    recordLock& lock);

// The most room the record that updateTokens saves for record can take,
// whatever token reply within kMaxReplyBytes it is given: record's origin
// and client identifier as they are, plus the reply's two tokens, each
// byte of which encodes to at most six. Reserved before a grant is spent,
// so that no reply can make the save fail for lack of room.
std::size_t updatedRecordBound(const credentials& record);

}  // namespace tw::account
