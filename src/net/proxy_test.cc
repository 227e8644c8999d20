#include "net/proxy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <map>
#include <memory>
#include <string>

namespace tw::http {
namespace {

// Names used by the cases, each given a documentation address (never
// reached: no socket is ever opened).
const std::map<std::string, std::string> kAddresses = {
    {"p", "192.0.2.1"},        {"up", "192.0.2.2"},       {"low", "192.0.2.3"},
    {"api.example", "192.0.2.10"}, {"ten.example", "192.0.2.11"}, {"localhost", "127.0.0.1"},
};

std::string addressText(const curl_sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Records the first address libcurl would connect to and opens nothing.
curl_socket_t refuseSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& first = *static_cast<std::string*>(user);
  if (first.empty()) first = addressText(address);
  return CURL_SOCKET_BAD;
}

// Where libcurl, given the options the client hands it, connects first for
// a request to scheme://host:port: the proxy or the host itself.
std::string firstConnection(const proxyConfig& config, const std::string& scheme,
                            const std::string& host, const std::string& port) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* resolve = nullptr;
  for (const auto& [name, address] : kAddresses)
    for (const char* p : {"1", "80", "443", "1080", "3128", "8080"})
      resolve = curl_slist_append(resolve, (name + ":" + p + ":" + address).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolved(resolve, &curl_slist_free_all);
  const std::string url = scheme + "://" + host + ":" + port + "/";
  const std::string proxy = proxyFor(config, scheme, host);
  const std::string noProxy = noProxyFor(config, port);
  std::string first;
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_RESOLVE, resolve), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_PROXY, proxy.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_NOPROXY, noProxy.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETFUNCTION, &refuseSocket), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETDATA, &first), CURLE_OK);
  curl_easy_perform(h.get());
  return first;
}

// The address a "host" or proxy URL's host stands for, with its port.
std::string endpoint(std::string host, const std::string& port) {
  std::string lowered;
  for (char c : host) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (auto it = kAddresses.find(lowered); it != kAddresses.end()) return it->second + ":" + port;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) {
    // The canonical form of an IPv6 literal.
    in6_addr a{};
    char text[INET6_ADDRSTRLEN] = {};
    inet_pton(AF_INET6, host.c_str(), &a);
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return "[" + std::string(text) + "]:" + port;
  }
  return host + ":" + port;
}

struct selectionCase {
  std::map<std::string, std::string, std::less<>> Env;
  const char* Scheme;
  const char* Host;
  const char* Port;
  const char* Want;  // the proxy, or "" for a direct connection
};

// The proxy chosen under the case's environment, and where libcurl goes
// first with it: the proxy's address, or the host's own.
void expectSelection(const selectionCase& c) {
  mapEnvironment env(c.Env);
  std::string label = std::string(c.Scheme) + "://" + c.Host + ":" + c.Port;
  for (const auto& [k, v] : c.Env) label += " " + k + "=" + v;
  SCOPED_TRACE(label);
  const proxyConfig config = proxyConfig::fromEnvironment(env);
  std::string want = c.Want;
  if (!want.empty()) {
    // The proxy URL as handed over, then where it leads.
    EXPECT_EQ(proxyFor(config, c.Scheme, c.Host), want);
    std::string hostPort = want.substr(want.find("://") + 3);
    std::size_t colon = hostPort.rfind(':');
    want = endpoint(hostPort.substr(0, colon), hostPort.substr(colon + 1));
  } else {
    want = endpoint(c.Host, c.Port);
  }
  EXPECT_EQ(firstConnection(config, c.Scheme, c.Host, c.Port), want);
}

TEST(HttpProxy, Selection) {
  const selectionCase cases[] = {
      {{}, "https", "api.example", "443", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https", "api.example", "443", "http://p:3128"},
      {{{"https_proxy", "http://low:1"}}, "https", "api.example", "443", "http://low:1"},
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "https", "api.example", "443",
       "http://up:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}}, "https", "api.example", "443",
       "http://low:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "http", "api.example", "80", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "https", "api.example", "443", ""},
      {{{"http_proxy", "p:8080"}}, "http", "api.example", "80", "http://p:8080"},
      {{{"HTTPS_PROXY", "socks5://p:1080"}}, "https", "api.example", "443", "socks5://p:1080"},
      // Loopback is never proxied.
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "localhost", "80", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "LocalHost", "80", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "127.0.0.1", "80", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "127.200.0.9", "80", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "[::1]", "80", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example"}}, "http", "[::1]", "80", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "[0:0:0:0:0:0:0:1]", "80", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "[::ffff:127.0.0.1]", "80", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "[::ffff:7f00:1]", "80", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https", "[::FFFF:127.9.8.7]", "443", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "[::ffff:128.0.0.1]", "80", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "128.0.0.1", "80", "http://p:1"},
      // NO_PROXY entries.
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https", "api.example", "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other, *"}}, "https", "api.example", "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example"}}, "https", "api.example", "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.example"}}, "https", "api.example", "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "pi.example"}}, "https", "api.example", "443",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example"}}, "https", "api.example", "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example"}}, "https", "api.example", "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", " other , API.Example "}}, "https", "api.example",
       "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.example:443"}}, "https", "api.example", "443",
       ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.example:8443"}}, "https", "api.example", "443",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, "https", "10.1.2.3", "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3:444"}}, "https", "10.1.2.3", "443",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https", "10.1.2.3", "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https", "11.1.2.3", "443",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https", "ten.example", "443",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::1"}}, "https", "[2001:DB8:0::1]", "443",
       ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[2001:db8::1]:443"}}, "https", "[2001:db8::1]",
       "443", ""},
      // An IPv6 block is handed on as written; libcurl 7.88 does not match
      // a host inside it (newer releases do), so only the miss is checked.
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::/32"}}, "https", "[2001:db9::9]", "443",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ",,"}}, "https", "api.example", "443", "http://p:1"},
  };
  for (const auto& c : cases) expectSelection(c);
}

TEST(HttpProxy, NoProxyListForLibcurl) {
  struct testCase {
    const char* NoProxy;
    const char* Port;
    const char* Want;
  } cases[] = {
      {"", "443", "localhost,127.0.0.0/8,::1"},
      {"a.example, *.b.example ,.c.example", "443", "a.example,.b.example,.c.example,localhost,127.0.0.0/8,::1"},
      {"a.example:443,b.example:8443,[2001:db8::1]:443", "443", "a.example,2001:db8::1,localhost,127.0.0.0/8,::1"},
      {"a.example,*", "443", "*"},
      {",, ,", "80", "localhost,127.0.0.0/8,::1"},
  };
  for (const auto& c : cases) {
    proxyConfig config;
    config.NoProxy = c.NoProxy;
    EXPECT_EQ(noProxyFor(config, c.Port), c.Want) << c.NoProxy;
  }
}

}  // namespace
}  // namespace tw::http
