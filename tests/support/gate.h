// A one-shot signal between a test and its servers' threads. Waits are
// bounded, so that a broken program fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <future>
#include <mutex>

namespace tw::testing {

class Gate {
 public:
  void open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  // Whether the gate opened before the bound.
  bool wait() const { return future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

}  // namespace tw::testing
