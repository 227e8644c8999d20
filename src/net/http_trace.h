// The opt-in trace of HTTP exchanges (TARNWICK_DEBUG): what went over the
// wire, with every secret replaced by a fixed mark before it is written.
// Secrets are found by their names (members, form fields, query parameters
// and headers that carry credentials) and by their values: every value the
// run's knownSecrets know is replaced wherever it appears, in any encoding.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "os/env.h"
#include "text/secrets.h"

namespace tw::http {

struct headerField;
struct request;
struct response;

namespace trace {

// What replaces a secret.
inline constexpr std::string_view kRedacted = tw::text::kRedacted;

// The most of a body, sent or received, that a level-2 trace shows; a
// longer body is left out whole.
inline constexpr std::size_t kBodyLimit = 64 * 1024;

// The trace level of TARNWICK_DEBUG: 0 (unset, empty or any other value),
// 1 ("1": lines for each exchange) or 2 ("2": the bodies as well).
int level(const os::environment& env);

// Whether a JSON member, form field or query parameter of this name carries
// a secret ("access_token", "code", "state", ...; case ignored).
bool isSecretName(std::string_view name);

// The URL with the password of its user information, if any, replaced by
// mark.
std::string maskPassword(std::string_view url, std::string_view mark);

// A proxy URL as messages show it: everything between its scheme's "://"
// (proxySchemeLength; the start when it has none) and its last "@", user
// name and password alike, is hidden behind mark, "@" and what follows
// kept: "http://***@host:3128" for "http://user:pw@host:3128" and for
// "http://TOKEN@host:3128". A URL without "@" is returned as it is.
std::string maskProxy(std::string_view proxy, std::string_view mark);

// text (a library's message, say) with the proxy URL proxy shown only as
// maskProxy shows it: wherever the URL appears in any letter case, whole or
// cut off by the end of text (then with the closing "'" of a quote that
// the cut took away), it is replaced by its masked form; its user
// information followed by "@" likewise by the masked user information; and
// any other run of 4 or more bytes that is also in the hidden part (in any
// letter case) by mark, even where the run is only the library's own words.
std::string maskPasswordIn(std::string_view text, std::string_view proxy, std::string_view mark);

// The URL with every secret query parameter's value and the user
// information's password replaced.
std::string redactURL(std::string_view url);

// The header's value as the trace shows it: credentials headers
// (Authorization, Cookie, ...) replaced.
std::string headerValue(const headerField& header);

// A body as the trace shows it, judged by what it holds rather than by its
// media type: JSON whenever it reads as JSON, with every secret member's
// value replaced; an event stream (text/event-stream) read event by event
// as the protocol client reads it, each event as "id:", "event:" and one
// "data:" line with its JSON redacted (comments and other fields are left
// out, and so is an unfinished last event); a form
// (application/x-www-form-urlencoded) with every secret field's value
// replaced. Anything else, and JSON that does not parse, is left out (a
// mark says how many bytes). Known secrets are replaced throughout,
// member names included. JSON stays valid JSON: DEL and the C1 controls
// are written as \u escapes.
std::string redactBody(std::string_view body, std::string_view mediaType,
                       const text::knownSecrets& secrets);

// The lines written before a request goes out: "> METHOD URL", then
// "> Name: value" for each of the request's headers, and at level 2 the
// body, each line as "> | text" (a body over kBodyLimit as a mark).
std::string requestLines(const request& request, int level, const text::knownSecrets& secrets);

// The lines written once the exchange ended: "< STATUS PHRASE, TYPE, N
// bytes, T ms" (the standard phrase of the status, the reply's content
// type, the body's size as received), with the reply's version after the
// phrase when it is not HTTP/1.1 ("< 200 OK, HTTP/2, application/json,
// ..."), then at level
// 2 the body as "< | text" lines; or "< error: MESSAGE, T ms".
std::string replyLines(const response& response, std::string_view body, std::size_t size,
                       std::chrono::milliseconds time, int level, const text::knownSecrets& secrets);
std::string failureLines(std::string_view message, std::chrono::milliseconds time,
                         const text::knownSecrets& secrets);

// A line of the program's own between exchanges: "* text".
std::string noteLines(std::string_view text, const text::knownSecrets& secrets);

}  // namespace trace
}  // namespace tw::http
