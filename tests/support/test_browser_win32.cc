// The raw loopback socket calls of the test browser on Windows (Winsock).
#include "support/test_browser.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

namespace tw::testing {
namespace {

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

}  // namespace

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

}  // namespace tw::testing
