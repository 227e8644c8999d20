#include "support/test_browser.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>

#include "platform/env.h"

namespace tw::testing {

std::optional<std::string> Page::header(const std::string& name) const {
  http::Response r;
  r.headers = headers;
  return r.header(name);
}

namespace {

#ifdef _WIN32

// A socket connected to 127.0.0.1:port, or INVALID_SOCKET.
SOCKET connectLoopback(int port) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return INVALID_SOCKET;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

#else

// A socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

#endif

}  // namespace

#ifdef _WIN32

bool acceptsConnections(int port) {
  const SOCKET s = connectLoopback(port);
  if (s == INVALID_SOCKET) return false;
  ::closesocket(s);
  return true;
}

std::optional<std::string> rawExchange(int port, const std::string& bytes,
                                       std::chrono::milliseconds bound) {
  const SOCKET s = connectLoopback(port);
  if (s == INVALID_SOCKET) return std::nullopt;
  // A bound on every wait, so a server that never closes fails the test
  // instead of hanging it.
  const DWORD wait = static_cast<DWORD>(bound.count());
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  (void)::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
  std::string got;
  char buf[4096];
  int n;
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::closesocket(s);
  if (n < 0) return std::nullopt;
  return got;
}

#else

bool acceptsConnections(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::string> rawExchange(int port, const std::string& bytes,
                                       std::chrono::milliseconds bound) {
  const int fd = connectLoopback(port);
  if (fd < 0) return std::nullopt;
  // A bound on every wait, so a server that never closes fails the test
  // instead of hanging it.
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(bound.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>(bound.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return got;
}

#endif

Page TestBrowser::fetch(const std::string& method, const std::string& url) {
  // No proxies: the pages are on 127.0.0.1.
  static const MapEnvironment env;
  http::Client client(env, http::ClientOptions{});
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
