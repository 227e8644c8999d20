/*
 * Checks which connection a request ends up making under given proxy variables. A row's
 * environment is turned into a proxyConfig, proxyFor picks the proxy, and libcurl is then run with
 * that outcome until it asks for its first socket. The address it asks for is recorded and
 * compared with the one the row predicts, both written as the same kind of text. The NO_PROXY
 * table also puts each row to bypassesProxy directly, and the last test looks at the text of the
 * proxy URL alone.
 */
#include "net/proxy.h"
#include "support/fakes.h"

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
    {"sub.api.example", "192.0.2.12"}, {"x.b.example", "192.0.2.13"}, {"x.c.example", "192.0.2.14"},
    {"xn--bcher-kva.example", "192.0.2.15"},
};

std::string addressText(const curl_sockaddr* a) {
  // Sized for the longer of the two families, so it holds an IPv4 address as well.
  char text[INET6_ADDRSTRLEN] = {};
  if (a->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    // The port sits in the structure in network byte order; without ntohs, port 80 would read as
    // 20480 on a little-endian machine.
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Records the first address libcurl would connect to and opens nothing.
curl_socket_t refuseSocket(void* user, curlsocktype, curl_sockaddr* address) {
  // This is the string that firstConnection passes as CURLOPT_OPENSOCKETDATA, so it must live
  // until the transfer is over.
  auto& first = *static_cast<std::string*>(user);
  // After a refusal libcurl may go on to another address; keeping only the first one leaves the
  // answer independent of such retries.
  if (first.empty()) first = addressText(address);
  // Tells libcurl that no socket could be had, which ends the attempt before anything is sent.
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
  // libcurl keeps the pointer to the list, not a copy, so the list is released only when this
  // function returns, after the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolved(resolve, &curl_slist_free_all);
  const std::string url = scheme + "://" + host + ":" + port + "/";
  const std::string proxy = proxyFor(config, scheme, host, port);
  std::string first;
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_RESOLVE, resolve), CURLE_OK);
  // An empty text is not the same as leaving the option unset: it turns proxies off outright,
  // whereas without it libcurl would look at the proxy variables of the machine running the tests.
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_PROXY, proxy.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_NOPROXY, kLibcurlNoProxy), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETFUNCTION, &refuseSocket), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETDATA, &first), CURLE_OK);
  // The result is ignored because the refused socket makes the transfer fail by design. If libcurl
  // gives up before it asks for a socket, first stays empty, which no expected endpoint equals, so
  // the case still fails.
  curl_easy_perform(h.get());
  return first;
}

// The address a "host" or proxy URL's host stands for, with its port.
std::string endpoint(std::string host, const std::string& port) {
  std::string lowered;
  for (char c : host) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (auto it = kAddresses.find(lowered); it != kAddresses.end()) return it->second + ":" + port;
  // Brackets belong to the URL form; inet_pton takes the bare address.
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  // The port comes as a separate argument, so a colon left in the host can only belong to an IPv6
  // literal.
  if (host.find(':') != std::string::npos) {
    // The canonical form of an IPv6 literal.
    in6_addr a{};
    char text[INET6_ADDRSTRLEN] = {};
    // Reading the literal and printing it again gives the spelling that addressText produces:
    // "0:0:0:0:0:0:0:1" comes out as "::1", and upper-case digits come out in lower case.
    inet_pton(AF_INET6, host.c_str(), &a);
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return "[" + std::string(text) + "]:" + port;
  }
  // What remains is an IPv4 literal, whose text is already in the form inet_ntop prints.
  return host + ":" + port;
}

// One request together with the proxy variables it is made under. Host is written as in the URL,
// an IPv6 literal in brackets, since the same text goes both into the URL and to proxyFor. Port is
// spelled out even where it is the scheme's default.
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
  testing::mapEnvironment env(c.Env);
  std::string label = std::string(c.Scheme) + "://" + c.Host + ":" + c.Port;
  // The variables join the label so that a failure in a long table names its row.
  for (const auto& [k, v] : c.Env) label += " " + k + "=" + v;
  SCOPED_TRACE(label);
  const proxyConfig config = proxyConfig::fromEnvironment(env);
  std::string want = c.Want;
  if (!want.empty()) {
    // The proxy URL as handed over, then where it leads.
    EXPECT_EQ(proxyFor(config, c.Scheme, c.Host, c.Port), want);
    std::string hostPort = want.substr(want.find("://") + 3);
    std::size_t colon = hostPort.rfind(':');
    want = endpoint(hostPort.substr(0, colon), hostPort.substr(colon + 1));
  } else {
    // A direct request has no proxy text to compare, so the address libcurl asks for is the whole
    // check.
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
      // A host outside an IPv6 block (NoProxyEntries has the rest).
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::/32"}}, "https", "[2001:db9::9]", "443",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ",,"}}, "https", "api.example", "443", "http://p:1"},
  };
  for (const auto& c : cases) expectSelection(c);
}

// One table of NO_PROXY values and the requests they send directly (or
// not), each checked where libcurl goes first with the client's options.
TEST(HttpProxy, NoProxyEntries) {
  struct testCase {
    // The value as the variable would hold it. The row with "\xc3\xbc" is split into two literals
    // because a hexadecimal escape takes in every hex digit that follows, and the "c" of "cher" is
    // one.
    const char* NoProxy;
    const char* Host;
    // The request's port, which an entry's own port must equal. In "2001:db8::1:443" without
    // brackets, 443 is read as the last group of another address, so the entry does not match
    // 2001:db8::1.
    const char* Port;
    bool Direct;
  } cases[] = {
      // Every host.
      {"*", "api.example", "443", true},
      {"other.example, *", "10.1.2.3", "443", true},
      {"*:443", "api.example", "443", true},
      {"*:8443", "api.example", "443", false},
      // Exact addresses.
      {"10.1.2.3", "10.1.2.3", "443", true},
      {"10.1.2.3", "10.1.2.4", "443", false},
      {"10.1.2.3:443", "10.1.2.3", "443", true},
      {"10.1.2.3:444", "10.1.2.3", "443", false},
      {"2001:db8::1", "[2001:DB8:0::1]", "443", true},
      {"2001:DB8::1", "[2001:db8::1]", "443", true},
      {"[2001:db8::1]", "[2001:db8::1]", "443", true},
      {"[2001:db8::1]:443", "[2001:db8::1]", "443", true},
      {"[2001:db8::1]:444", "[2001:db8::1]", "443", false},
      {"2001:db8::1", "[2001:db8::2]", "443", false},
      // IPv4 blocks, prefix 0 included.
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"10.0.0.0/8", "ten.example", "443", false},
      {"10.0.0.0/8:443", "10.1.2.3", "443", true},
      {"10.0.0.0/8:8443", "10.1.2.3", "443", false},
      {"10.1.2.0/31", "10.1.2.1", "443", true},
      {"10.1.2.0/31", "10.1.2.2", "443", false},
      {"10.1.2.3/32", "10.1.2.3", "443", true},
      {"0.0.0.0/0", "10.1.2.3", "443", true},
      {"0.0.0.0/0", "203.0.113.9", "443", true},
      {"0.0.0.0/0", "[2001:db8::1]", "443", false},
      // IPv6 blocks, prefix 0 included.
      {"2001:db8::/32", "[2001:db8::1]", "443", true},
      {"2001:db8::/32", "[2001:db8:ffff::9]", "443", true},
      {"2001:db8::/32", "[2001:db9::9]", "443", false},
      {"2001:DB8::/32", "[2001:db8::1]", "443", true},
      {"[2001:db8::/32]:443", "[2001:db8::5]", "443", true},
      {"[2001:db8::/32]:443", "[2001:db8::5]", "8443", false},
      {"fe80::/10", "[fe80::1]", "443", true},
      {"fe80::/10", "[febf::1]", "443", true},
      {"fe80::/10", "[fec0::1]", "443", false},
      {"::/0", "[2001:db8::1]", "443", true},
      {"::/0", "[fe80::1]", "443", true},
      {"::/0", "10.1.2.3", "443", false},
      // IPv4-mapped IPv6, as host or in an entry, is IPv4.
      {"10.0.0.0/8", "[::ffff:10.20.0.1]", "443", true},
      {"10.20.0.1", "[::ffff:10.20.0.1]", "443", true},
      {"10.20.0.1", "[::ffff:a14:1]", "443", true},
      {"11.0.0.0/8", "[::ffff:10.20.0.1]", "443", false},
      {"::ffff:10.20.0.0/112", "10.20.3.4", "443", true},
      {"::ffff:0:0/96", "10.20.3.4", "443", true},
      {"::ffff:10.1.2.3", "10.1.2.3", "443", true},
      {"::/0", "[::ffff:10.20.0.1]", "443", true},
      {"ffff:10.20.0.1", "[::ffff:10.20.0.1]", "443", false},
      // Names: the host and its subdomains, in any case, with or without a
      // leading "." or "*.".
      {"example", "api.example", "443", true},
      {"api.example", "api.example", "443", true},
      {"API.Example", "api.example", "443", true},
      {"api.example", "API.EXAMPLE", "443", true},
      {"api.example.", "api.example", "443", true},
      {"pi.example", "api.example", "443", false},
      {".example", "api.example", "443", true},
      {"*.example", "api.example", "443", true},
      {".api.example", "api.example", "443", true},
      {"*.API.example", "api.example", "443", true},
      {"sub.api.example", "api.example", "443", false},
      {"api.example", "sub.api.example", "443", true},
      {".b.example", "x.b.example", "443", true},
      {"a.example, *.b.example ,.c.example", "x.c.example", "443", true},
      {"a.example, *.b.example ,.c.example", "x.b.example", "443", true},
      {"a.example, *.b.example ,.c.example", "api.example", "443", false},
      {"api.example:443", "api.example", "443", true},
      {"api.example:8443", "api.example", "443", false},
      {"b\xc3\xbc" "cher.example", "xn--bcher-kva.example", "443", true},
      {"10.1.2", "api.example", "443", false},
      // Blanks around entries; empty entries.
      {" other , API.Example ", "api.example", "443", true},
      {"\tapi.example\t", "api.example", "443", true},
      {",, ,", "api.example", "443", false},
      {"", "api.example", "443", false},
      // Malformed entries are ignored, the others still count.
      {"10.0.0.0/8:e", "10.1.2.3", "443", false},
      {"10.0.0.0/8x", "10.1.2.3", "443", false},
      {"10.0.0.0/8/8", "10.1.2.3", "443", false},
      {"10.0.0.0/", "10.1.2.3", "443", false},
      {"10.0.0.0/-8", "10.1.2.3", "443", false},
      {"10.0.0.0/+8", "10.1.2.3", "443", false},
      {"10.0.0.0/33", "10.1.2.3", "443", false},
      {"10.0.0.0/0008", "10.1.2.3", "443", false},
      {"10.0.0.0 /8", "10.1.2.3", "443", false},
      {"2001:db8::/129", "[2001:db8::1]", "443", false},
      {"2001:db8::/32e", "[2001:db8::1]", "443", false},
      {"[2001:db8::/32]x", "[2001:db8::1]", "443", false},
      {"[2001:db8::1", "[2001:db8::1]", "443", false},
      {"[10.1.2.3]", "10.1.2.3", "443", false},
      {"2001:db8::1:443", "[2001:db8::1]", "443", false},
      {"other.example api.example", "api.example", "443", false},
      {"api.example\t:443", "api.example", "443", false},
      {"api.example:", "api.example", "443", false},
      {"api.example:0x1bb", "api.example", "443", false},
      {"api.example:99999", "api.example", "443", false},
      {"api..example", "api.example", "443", false},
      {"a*.example", "api.example", "443", false},
      {"*.*.example", "api.example", "443", false},
      {"http://api.example", "api.example", "443", false},
      {"10.0.0.0/8:e, 10.1.2.3", "10.1.2.3", "443", true},
      {"10.0.0.0/8:e, *", "10.1.2.3", "443", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("NO_PROXY=") + c.NoProxy);
    // Asks the list matcher alone first, so that a failure here points at the reading of entries,
    // while a failure only in the check below points at the environment, proxyFor or the options
    // given to libcurl.
    EXPECT_EQ(bypassesProxy(c.NoProxy, c.Host, c.Port), c.Direct) << c.Host << ":" << c.Port;
    // The same row taken the whole way. The proxy is set in each of them, so a direct connection
    // can come only from the NO_PROXY value; the row with an empty value behaves as if the
    // variable were unset.
    expectSelection({{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", c.NoProxy}}, "https", c.Host, c.Port,
                     c.Direct ? "" : "http://p:1"});
  }
}

// A proxy is taken as http:// unless it starts with a scheme: letters
// (then digits, "+", "-", ".") and "://", not "://" somewhere inside.
TEST(HttpProxy, SchemeOfTheProxy) {
  struct testCase {
    const char *Value, *Want;
  } cases[] = {
      {"p:8080", "http://p:8080"},
      {"http://p:8080", "http://p:8080"},
      {"HTTP://p:8080", "HTTP://p:8080"},
      {"socks5h://p:1080", "socks5h://p:1080"},
      {"x-y.z+1://p:1", "x-y.z+1://p:1"},
      {" http://p:1 ", "http://p:1"},
      {"user:pa://ss@p:1", "http://user:pa://ss@p:1"},
      {"user@p://x@p:1", "http://user@p://x@p:1"},
      {"1http://p:1", "http://1http://p:1"},
      {"://p:1", "http://://p:1"},
  };
  for (const auto& c : cases) {
    proxyConfig config;
    config.HTTPSProxy = c.Value;
    // Only the text is compared, because a scheme such as "x-y.z+1" is well formed but no proxy
    // type that libcurl could connect with.
    EXPECT_EQ(proxyFor(config, "https", "api.example", "443"), c.Want) << c.Value;
  }
}

}  // namespace
}  // namespace tw::http
