// A one-shot signal between a test and its servers' threads. Waits are
// bounded, so that a broken program fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <future>
#include <mutex>

namespace tw::testing {

class gate {
 public:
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

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

}  // namespace tw::testing
