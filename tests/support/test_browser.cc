// The test browser's pages and requests, the same on every system. The raw
// socket calls (acceptsConnections, rawExchange) live in
// test_browser_posix.cc and test_browser_win32.cc.
#include "support/test_browser.h"

#include "os/env.h"
#include "support/fakes.h"
#include "net/curl_client.h"

namespace tw::testing {

std::optional<std::string> page::header(const std::string& name) const {
  http::response r;
  r.Headers = Headers;
  return r.header(name);
}

page testBrowser::fetch(const std::string& method, const std::string& url) {
  // No proxies: the pages are on 127.0.0.1.
  static const testing::mapEnvironment env;
  http::curlClient client(env);
  http::request request;
  request.Method = method;
  request.URL = url;
  page page;
  auto response = client.roundTrip(request, [&page](std::string_view piece) {
    page.Body.append(piece);
    return true;
  });
  if (!response) {
    page.Error = response.error().message();
    return page;
  }
  page.Status = response->Status;
  page.Headers = response->Headers;
  return page;
}

page testBrowser::open(const std::string& url) {
  std::string next = url;
  page page;
  for (int hop = 0; hop < 10; ++hop) {
    visited_.push_back(next);
    page = fetch("GET", next);
    if (page.Status < 300 || page.Status >= 400) break;
    auto location = page.header("Location");
    if (!location) break;
    next = *location;
  }
  return page;
}

}  // namespace tw::testing
