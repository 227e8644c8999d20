#include "signals/interrupt_hold.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace tw::signals {
namespace {

std::atomic<int> handled{0};
extern "C" void countInterrupt(int) { ++handled; }

// Installs a counting handler for SIGINT and SIGTERM for one scope.
class countingHandler {
 public:
  countingHandler() {
    struct sigaction counting{};
    counting.sa_handler = countInterrupt;
    sigaction(SIGINT, &counting, &oldInt_);
    sigaction(SIGTERM, &counting, &oldTerm_);
    handled = 0;
  }
  ~countingHandler() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }

 private:
  struct sigaction oldInt_{}, oldTerm_{};
};

// A thread that sends itself sig when told to, started before any hold so
// that it does not inherit a blocked mask.
class selfSender {
 public:
  explicit selfSender(int sig)
      : thread_([this, sig] {
          while (!go_) std::this_thread::yield();
          pthread_kill(pthread_self(), sig);
        }) {}
  void send() {
    go_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> go_{false};
  std::thread thread_;
};

// An interrupt sent to the holding thread, or to another thread of the
// process, waits for the hold to end and is then handled as before, once.
TEST(InterruptHold, DefersInterruptsUntilReleased) {
  const countingHandler counting;
  selfSender other(SIGTERM);
  {
    const interruptHold hold;
    ASSERT_EQ(raise(SIGINT), 0);
    other.send();
    EXPECT_EQ(handled.load(), 0);
  }
  EXPECT_EQ(handled.load(), 2);

  // Afterwards the handling is the previous one again.
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(handled.load(), 3);
}

// Holds on two threads overlap: the handling comes back with the last.
TEST(InterruptHold, OverlappingHolds) {
  const countingHandler counting;
  selfSender other(SIGINT);
  std::atomic<bool> held{false}, release{false};
  std::thread second([&] {
    const interruptHold hold;
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  {
    const interruptHold first;
  }
  // The second hold still stands: a thread without a hold only notes it.
  other.send();
  EXPECT_EQ(handled.load(), 0);
  release = true;
  second.join();
  EXPECT_EQ(handled.load(), 1);
}

// An ignored interrupt stays ignored.
TEST(InterruptHold, IgnoredStaysIgnored) {
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old);
  {
    const interruptHold hold;
    ASSERT_EQ(raise(SIGHUP), 0);
  }
  struct sigaction now{};
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGHUP, &old, nullptr);
}

}  // namespace
}  // namespace tw::signals
#endif
