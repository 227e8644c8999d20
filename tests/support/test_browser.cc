// The test browser's pages and requests, the same on every system. The raw
// socket calls (acceptsConnections, rawExchange) live in
// test_browser_posix.cc and test_browser_win32.cc.
#include "support/test_browser.h"

#include "os/env.h"

namespace tw::testing {

std::optional<std::string> Page::header(const std::string& name) const {
  http::Response r;
  r.headers = headers;
  return r.header(name);
}

Page TestBrowser::fetch(const std::string& method, const std::string& url) {
  // No proxies: the pages are on 127.0.0.1.
  static const MapEnvironment env;
  http::CurlClient client(env, http::ClientOptions{});
  http::Request request;
  request.method = method;
  request.url = url;
  Page page;
  auto response = client.send(request, [&page](std::string_view piece) {
    page.body.append(piece);
    return true;
  });
  if (!response) {
    page.error = response.error().message();
    return page;
  }
  page.status = response->status;
  page.headers = response->headers;
  return page;
}

Page TestBrowser::open(const std::string& url) {
  std::string next = url;
  Page page;
  for (int hop = 0; hop < 10; ++hop) {
    visited_.push_back(next);
    page = fetch("GET", next);
    if (page.status < 300 || page.status >= 400) break;
    auto location = page.header("Location");
    if (!location) break;
    next = *location;
  }
  return page;
}

}  // namespace tw::testing
