/*
 * Cuts a request head held in memory into a serverRequest: the request line first, at its first
 * and last space, then the header lines in their order. The first malformed part ends the work
 * with an error, so the caller gets a complete request or none.
 */
#include "server/request_head.h"

#include "text/ascii.h"

namespace tw::server {

result<serverRequest> parseRequestHead(std::string_view head) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  if (!head.ends_with(kEnd)) return fail("malformed HTTP request: no blank line after the head");
  // Each line of what is left ends in CR LF: the blank line is dropped.
  head.remove_suffix(2);

  serverRequest req;
  std::size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  // A single space, as in "GET /cb", makes both searches meet. "GET  HTTP/1.1" has two, passes
  // here and is refused below for its empty target.
  if (sp1 == std::string_view::npos || sp2 == sp1) return fail("malformed HTTP request line");
  req.Method = std::string(line.substr(0, sp1));
  req.Target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (req.Method.empty() || req.Target.empty() || req.Target.front() != '/')
    return fail("malformed HTTP request line");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail("malformed HTTP version");
  const std::size_t q = req.Target.find('?');
  req.Path = req.Target.substr(0, q);
  // Without a "?" q is npos, and q + 1 would wrap to 0 and copy the whole target.
  req.RawQuery = q == std::string::npos ? "" : req.Target.substr(q + 1);

  // eol stands at the CR of the line just read. What remains still ends in CR LF, so the find
  // below cannot miss.
  while (eol + 2 < head.size()) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view h = head.substr(start, eol - start);
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("malformed HTTP header line");
    const std::string_view value = ascii::trim(h.substr(colon + 1));
    req.Headers.push_back({std::string(h.substr(0, colon)), std::string(value)});
  }
  return req;
}

}  // namespace tw::server
