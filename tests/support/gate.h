// A one-shot signal between a test and its servers' threads. Waits are
// bounded, so that a broken program fails the test instead of hanging it,
// and a gate opens when it goes away, so that a server's thread still
// waiting is let go (declare it after the server).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>

namespace tw::testing {

class gate {
 public:
  gate() = default;
  gate(const gate&) = delete;
  gate& operator=(const gate&) = delete;
  ~gate() { open(); }

  void open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  // Whether the gate opened before the bound. The wait holds its own share
  // of the signal's state, so a gate may go away while a server's thread
  // is still returning from a wait it has just ended.
  bool wait() const {
    const std::shared_future<void> signal = future_;
    return signal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  // The wait as a function for a server's thread to call (a reply's
  // Before, say); it holds its own share of the signal's state.
  std::function<void()> waiter() const {
    return [signal = future_] { (void)signal.wait_for(std::chrono::seconds(30)); };
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

}  // namespace tw::testing
