// Ending a test server's open connections on POSIX systems.
#include "support/mcp_server_system.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace tw::testing::sys {

void shutDownConnections(int port) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  // Bounds the scan below: a limit of 1024 tries descriptors 0 to 1023, an unlimited one stops at
  // 65535.
  const int last = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > 65536
                       ? 65536
                       : static_cast<int>(files.rlim_cur);
  for (int fd = 0; fd < last; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
    if (local.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port) continue;
    // The listening socket has the same local port but no peer, so it is passed over here.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) continue;
    // The descriptor itself stays open for its owner to close.
    shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace tw::testing::sys
