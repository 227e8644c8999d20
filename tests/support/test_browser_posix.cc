// The raw loopback socket calls of the test browser on POSIX systems.
#include "support/test_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tw::testing {
namespace {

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

}  // namespace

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

}  // namespace tw::testing
