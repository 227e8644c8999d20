// The sign-in server's sockets on POSIX systems.
#include "server/loopback_server_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text/ascii.h"

namespace tw::server::sys {
namespace {

int fd(socketHandle s) { return static_cast<int>(s); }

// fd as a socketHandle, kept out of child processes.
socketHandle socketOf(int fd) {
  if (fd < 0) return kNoSocket;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return static_cast<socketHandle>(fd);
}

}  // namespace

// Reads errno, so it must run before another call can overwrite the failed call's code.
std::string lastError() { return ascii::lowerFirst(std::strerror(errno)); }

socketHandle listenLoopback(int& port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return kNoSocket;
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick; getsockname then writes the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may change errno, which the caller still needs for lastError.
    const int code = errno;
    ::close(s);
    errno = code;
    return kNoSocket;
  }
  // The long queue of waiting connections (the system's largest) costs no
  // threads, and keeps a flood of connections from turning the browser's
  // away before the server can make room for it.
  port = ntohs(addr.sin_port);
  return static_cast<socketHandle>(s);
}

socketHandle acceptFrom(socketHandle listener) {
  return socketOf(::accept(fd(listener), nullptr, nullptr));
}

void closeSocket(socketHandle s) { ::close(fd(s)); }

void shutdownSend(socketHandle s) { ::shutdown(fd(s), SHUT_WR); }

void shutdownBoth(socketHandle s) { ::shutdown(fd(s), SHUT_RDWR); }

bool sendAll(socketHandle s, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process. A send may also take only part of data, so the loop goes on
    // with the rest.
    const ssize_t n = ::send(fd(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long receive(socketHandle s, char* buf, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd(s), buf, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool waitReadable(socketHandle s, clock::time_point deadline, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop) return false;
    // Worked out afresh each round, so interrupted waits don't extend the deadline. Rounding up
    // turns 0.4 ms left into 1, not 0, which would give up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd(s), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    // A hangup or shutdownBoth also counts as readable; the receive that follows then reports the
    // end or the error.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

waker::waker() {
  if (::pipe(fds_) != 0) {
    // Two -1 values mark the failure for ok, wake and the destructor.
    fds_[0] = fds_[1] = -1;
    return;
  }
  for (int f : fds_) ::fcntl(f, F_SETFD, FD_CLOEXEC);
}

waker::~waker() {
  for (int f : fds_)
    if (f >= 0) ::close(f);
}

bool waker::ok() const { return fds_[0] >= 0; }

void waker::wake() {
  // The byte is never read back, so the pipe stays readable and every later waitAccept or pause
  // returns at once.
  if (fds_[1] >= 0) (void)!::write(fds_[1], "x", 1);
}

bool waker::waitAccept(socketHandle listener, const std::atomic<bool>& stop) {
  for (;;) {
    pollfd p[2] = {{fd(listener), POLLIN, 0}, {fds_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked before the listener, so stopping wins over a connection that is already waiting.
    if (stop || p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

void waker::pause(int ms) {
  // Only the pipe is watched: a connection still queued on the listener would otherwise end the
  // pause immediately.
  pollfd w{fds_[0], POLLIN, 0};
  ::poll(&w, 1, ms);
}

}  // namespace tw::server::sys
