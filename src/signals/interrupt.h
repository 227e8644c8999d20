// The user's request to stop (Ctrl-C, SIGINT, SIGTERM, SIGHUP; on Windows
// Ctrl-C and Ctrl-Break), seen by the work in progress while it watches for one,
// so that it can end tidily instead of the process dying in the middle.
#pragma once

#include <atomic>

namespace tw::signals {

class interrupt {
 public:
  // The exit statuses of an interrupt, as a shell reports a process ended
  // by SIGINT or SIGTERM (SIGHUP's is 129).
  static constexpr int kInterrupted = 130;
  static constexpr int kTerminated = 143;

  // What the receiver of an interrupt does with it.
  enum class action {
    Recorded,  // the work in progress stops by itself
    Default,   // the system's own action: the process ends at once
  };

  // Takes one interrupt that would end the process with status. While a
  // Watch lives the first one is recorded; any later one, and every one
  // while nothing watches, gets the system's default. Uses atomics only:
  // safe in a signal handler and from any thread.
  action deliver(int status) noexcept;

  // Whether an interrupt was recorded, and the exit status it asks for.
  bool raised() const noexcept { return status_.load() != 0; }
  int status() const noexcept { return status_.load(); }

  // The span in which the work in progress (a tool session) stops by
  // itself when interrupted: it checks raised() and ends its exchanges.
  class watch {
   public:
    explicit watch(interrupt* interrupt) : interrupt_(interrupt) {
      if (interrupt_) interrupt_->watching_.fetch_add(1);
    }
    ~watch() {
      if (interrupt_) interrupt_->watching_.fetch_sub(1);
    }
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;

   private:
    interrupt* interrupt_;
  };

 private:
  static_assert(std::atomic<int>::is_always_lock_free);
  std::atomic<int> watching_{0};
  std::atomic<int> status_{0};
};

// Routes this process's SIGINT, SIGTERM and SIGHUP (Windows: Ctrl-C and
// Ctrl-Break at the console) to interrupt, which must live until the
// process ends. A recorded interrupt whose work has not ended the process
// 2.5 s later takes its default action then, wherever the process is
// blocked. Each system's variant is in interrupt_posix.cc and
// interrupt_win32.cc.
void watchProcessInterrupts(interrupt& interrupt);

// Ends the process as the recorded interrupt asks: on POSIX by its signal,
// with the system's default action, so that a calling shell or script sees
// the process stopped by it; where that cannot be done, returns the exit
// status for the entry to return.
int endInterrupted(const interrupt& interrupt);

}  // namespace tw::signals
