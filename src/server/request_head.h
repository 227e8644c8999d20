// The head of an HTTP/1.x request as the sign-in server reads it: the
// request line and the header lines, up to the blank line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "text/error.h"

namespace tw::server {

struct serverRequest {
  std::string Method;
  std::string Target;    // as sent: path and query
  std::string Path;      // target up to "?"
  std::string RawQuery;  // target after "?"
  std::vector<http::headerField> Headers;
};

// Parses head, the bytes of a request up to and including the blank line
// that ends its headers: "METHOD SP TARGET SP HTTP/1.x" (the target starting
// with "/"), then "Name: value" lines, each line ending in CR LF. Header
// values lose the spaces and tabs around them. Anything else fails.
result<serverRequest> parseRequestHead(std::string_view head);

}  // namespace tw::server
