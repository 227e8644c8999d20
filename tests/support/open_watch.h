// Knowing, without waiting a guessed time, that another process has got as
// far as opening a given file (Linux inotify).
#pragma once

#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace tw::testing {

// Counts the openings of the file name in folder from its construction on.
class openWatch {
 public:
  openWatch(const std::string& folder, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0)
      throw std::runtime_error("inotify on " + folder);
  }
  ~openWatch() { close(fd_); }
  openWatch(const openWatch&) = delete;
  openWatch& operator=(const openWatch&) = delete;

  // Waits until the file has been opened count times in all, or until
  // something can be read from stop (which ends the wait early, say when
  // the process watched for has ended). Gives up after a minute, far beyond
  // any wait the tests expect, so a broken program fails instead of hanging.
  // Returns whether the count was reached.
  bool waitFor(int count, int stop) {
    while (opens_ < count) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(fds, 2, 60000) <= 0) return false;
      if (fds[0].revents & POLLIN) drain();
      if (opens_ < count && (fds[1].revents & (POLLIN | POLLHUP))) return false;
    }
    return true;
  }

 private:
  void drain() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) ++opens_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  std::string name_;
  int fd_ = -1;
  int opens_ = 0;
};

}  // namespace tw::testing
#endif
