#include "net/curl_errors.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tw::http {
namespace {

// libcurl's error buffer holds at most this many bytes of a message.
std::string cutAsLibcurlDoes(std::string text) {
  if (text.size() > CURL_ERROR_SIZE - 1) text.resize(CURL_ERROR_SIZE - 1);
  return text;
}

// The description of failures with libcurl's texts as a proxy URL makes
// them: the proxy's user information never shows, and the rest reads as
// before.
TEST(HttpErrors, ProxyUserInformationNeverShown) {
  const std::string longValue =
      "http://u:" + std::string(200, 'a') + "/" + std::string(30, 'b') + "@proxy:3128";
  struct testCase {
    CURLcode Rc;
    std::string Errbuf, Proxy, Want;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_PROXY,
       "Unsupported proxy syntax in 'http://user:S3cr@t-PW@127.0.0.1:3128'",
       "http://user:S3cr@t-PW@127.0.0.1:3128",
       "proxyconnect: unsupported proxy syntax in 'http://***@127.0.0.1:3128'"},
      {CURLE_COULDNT_RESOLVE_PROXY, cutAsLibcurlDoes("Unsupported proxy syntax in '" + longValue + "'"),
       longValue, "proxyconnect: unsupported proxy syntax in 'http://***@proxy:3128'"},
      {CURLE_COULDNT_RESOLVE_PROXY, "Unsupported proxy syntax in 'http://TOKEN@x@h'",
       "http://TOKEN@x@h", "proxyconnect: unsupported proxy syntax in 'http://***@h'"},
      {CURLE_COULDNT_RESOLVE_PROXY, "Unsupported proxy syntax in 'http://p://p@h'", "http://p://p@h",
       "proxyconnect: unsupported proxy syntax in 'http://***@h'"},
      {CURLE_COULDNT_CONNECT, "Unsupported proxy scheme for 'ftp://u:pw@h'", "ftp://u:pw@h",
       "proxyconnect: unsupported proxy scheme for 'ftp://***@h'"},
      // libcurl took a host out of the user information ("/" ends its
      // authority): that host is not shown, however short.
      {CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy: tok_9f8e", "http://tok_9f8e/x@proxy.example:3128",
       "proxyconnect: could not resolve proxy: ***"},
      {CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy: ab", "http://ab/x@proxy.example:3128",
       "proxyconnect: could not resolve proxy: ***"},
      {CURLE_COULDNT_CONNECT, "Failed to connect to ab port 80 after 3 ms: Couldn't connect to server",
       "http://ab/x@proxy.example:3128",
       "proxyconnect: failed to connect to *** port 80 after 3 ms: couldn't connect to server"},
      // The proxy's own host and the origin's are shown.
      {CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy: proxy.example",
       "http://u:pw@Proxy.Example:3128", "proxyconnect: could not resolve proxy: proxy.example"},
      {CURLE_COULDNT_CONNECT, "Failed to connect to ::1 port 1 after 0 ms: Couldn't connect to server",
       "http://u:pw@[::1]:1", "proxyconnect: failed to connect to ::1 port 1 after 0 ms: couldn't connect to server"},
      {CURLE_COULDNT_CONNECT, "Failed to connect to api.example port 443 after 1 ms: Couldn't connect to server",
       "http://u:pw@p:1", "failed to connect to api.example port 443 after 1 ms: couldn't connect to server"},
      {CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy: p", "http://p:1",
       "proxyconnect: could not resolve proxy: p"},
      // Without a proxy, libcurl's text as it is.
      {CURLE_URL_MALFORMAT, "Port number was not a decimal number between 0 and 65535", "",
       "port number was not a decimal number between 0 and 65535"},
  };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  for (const auto& c : cases)
    EXPECT_EQ(errors::describe(c.Rc, h.get(), c.Errbuf.c_str(), false, "api.example", c.Proxy), c.Want)
        << c.Errbuf;
}

}  // namespace
}  // namespace tw::http
