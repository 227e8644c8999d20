// The system's sockets as the sign-in server uses them. loopback_server.cc
// holds the server's logic; loopback_server_posix.cc and
// loopback_server_win32.cc each define this for their system.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw::server::sys {

// A socket: a descriptor or a Winsock SOCKET, both fit.
using socketHandle = std::uintptr_t;
inline constexpr socketHandle kNoSocket = ~socketHandle{0};

using clock = std::chrono::steady_clock;

// The reason for the last failed socket call, in lower case.
std::string lastError();

// Opens a listener on 127.0.0.1 with a port the system chooses, kept out
// of child processes. kNoSocket on failure (lastError says why).
socketHandle listenLoopback(int& port);

// The next connection waiting on listener, kept out of child processes;
// kNoSocket on failure.
socketHandle acceptFrom(socketHandle listener);

void closeSocket(socketHandle s);

// Ends sending (the peer sees the end of the reply).
void shutdownSend(socketHandle s);

// Ends both directions: a thread waiting to read from s wakes.
void shutdownBoth(socketHandle s);

// Sends all of data; false when the connection fails.
bool sendAll(socketHandle s, std::string_view data);

// Receives what has arrived, up to size bytes: the count, 0 at the end of
// the stream, negative on failure.
long receive(socketHandle s, char* buf, std::size_t size);

// Waits until s is readable (true), or the deadline passes, stop is set or
// the wait fails (false). shutdownBoth wakes it where the system allows;
// elsewhere it wakes regularly to look at stop.
bool waitReadable(socketHandle s, clock::time_point deadline, const std::atomic<bool>& stop);

// Wakes the thread that waits for connections.
class waker {
 public:
  waker();
  ~waker();
  waker(const waker&) = delete;
  waker& operator=(const waker&) = delete;

  // Whether the waker could be set up.
  bool ok() const;
  // Wakes waitAccept (stop must be set first).
  void wake();
  // Waits until listener has a connection waiting (true), or until woken
  // or the wait fails (false).
  bool waitAccept(socketHandle listener, const std::atomic<bool>& stop);
  // Waits about ms milliseconds, less when woken.
  void pause(int ms);

 private:
  int fds_[2] = {-1, -1};  // a pipe, where the system wakes waits that way
};

}  // namespace tw::server::sys
