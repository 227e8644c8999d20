// A stand-in for the user's browser in sign-in tests: it fetches pages with
// the program's HTTP client and follows redirects the way a browser does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"

namespace tw::testing {

// A page as the browser received it.
struct page {
  int Status = 0;
  std::string Body;
  std::vector<http::headerField> Headers;
  std::string Error;  // the client's error when no reply arrived

  std::optional<std::string> header(const std::string& name) const;
};

// Whether something accepts TCP connections on 127.0.0.1:port.
bool acceptsConnections(int port);

// Connects to 127.0.0.1:port, sends bytes as they are and returns what
// arrives until the server closes the connection; nullopt when no
// connection was made or the server went quiet for longer than bound
// without closing it.
std::optional<std::string> rawExchange(int port, const std::string& bytes,
                                       std::chrono::milliseconds bound = std::chrono::seconds(10));

class testBrowser {
 public:
  // One request, no redirects followed.
  page fetch(const std::string& method, const std::string& url);
  // GET url and follow Location headers (up to ten hops); returns the last
  // page.
  page open(const std::string& url);
  // The URLs visited by open(), in order.
  const std::vector<std::string>& visited() const { return visited_; }

 private:
  std::vector<std::string> visited_;
};

}  // namespace tw::testing
