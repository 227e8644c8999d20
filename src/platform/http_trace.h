// The opt-in trace of HTTP exchanges (TARNWICK_DEBUG): what went over the
// wire, with every secret replaced by a fixed mark before it is written.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace tw::http {

struct Header;
struct Request;
struct Response;

namespace trace {

// What replaces a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

// The trace level of TARNWICK_DEBUG: 0 (unset, empty or any other value),
// 1 ("1": lines for each exchange) or 2 ("2": the bodies as well).
int level(const Environment& env);

// Text from outside made safe for one trace line: control characters,
// DEL and bytes that are not valid UTF-8 written as "\xNN", the C1
// controls U+0080 to U+009F as "\u00NN" (and the backslash as "\\").
std::string escape(std::string_view text);

// Whether a JSON member, form field or query parameter of this name carries
// a secret ("access_token", "code", "state", ...; case ignored).
bool isSecretName(std::string_view name);

// The URL with the password of its user information, if any, replaced by
// mark.
std::string maskPassword(std::string_view url, std::string_view mark);

// The URL with every secret query parameter's value and the user
// information's password replaced.
std::string redactURL(std::string_view url);

// The header's value as the trace shows it: credentials headers
// (Authorization, Cookie, ...) replaced.
std::string headerValue(const Header& header);

// A body as the trace shows it, by its media type: JSON with every secret
// member's value replaced, a form with every secret field's value replaced,
// an event stream line by line with the JSON of each data line redacted.
// Anything else, and JSON that does not parse, is left out (a mark says
// how many bytes).
std::string redactBody(std::string_view body, std::string_view mediaType);

// The lines written before a request goes out: "> METHOD URL", then
// "> Name: value" for each of the request's headers, and at level 2 the
// body, each line as "> | text".
std::string requestLines(const Request& request, int level);

// The lines written once the exchange ended: "< STATUS TYPE, N bytes, T ms"
// (the reply's content type, the body's size as received), then at level
// 2 the body as "< | text" lines; or "< error: MESSAGE, T ms".
std::string replyLines(const Response& response, std::string_view body, std::size_t size,
                       std::chrono::milliseconds time, int level);
std::string failureLines(std::string_view message, std::chrono::milliseconds time);

}  // namespace trace
}  // namespace tw::http
