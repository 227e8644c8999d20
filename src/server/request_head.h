// The head of an HTTP/1.x request as the sign-in server reads it: the
// request line and the header lines, up to the blank line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "text/error.h"

namespace tw::http {

struct ServerRequest {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // target up to "?"
  std::string rawQuery;  // target after "?"
  std::vector<Header> headers;
};

// Parses head, the bytes of a request up to and including the blank line
// that ends its headers: "METHOD SP TARGET SP HTTP/1.x" (the target starting
// with "/"), then "Name: value" lines, each line ending in CR LF. Header
// values lose the spaces and tabs around them. Anything else fails.
Result<ServerRequest> parseRequestHead(std::string_view head);

}  // namespace tw::http
