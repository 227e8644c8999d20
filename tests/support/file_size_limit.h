// A stand-in for a disk that fills up: while a fileSizeLimit lives, writes
// that would make a file grow past the limit fail (even for root), as
// writes to a full disk do.
#pragma once

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>

namespace tw::testing {

class fileSizeLimit {
 public:
  explicit fileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~fileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  fileSizeLimit(const fileSizeLimit&) = delete;
  fileSizeLimit& operator=(const fileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

}  // namespace tw::testing
#endif
