// Holding off interrupts on POSIX systems.
#include "interrupt/interrupt_hold.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <iterator>
#include <mutex>

namespace tw {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kCount = std::size(kInterrupts);

// The handling of the process changes with the first hold and comes back
// with the last; the threads' holds share it.
std::mutex heldMutex;
int heldDepth = 0;
struct sigaction previous[kCount];
volatile std::sig_atomic_t caught[kCount];

extern "C" void noteInterrupt(int sig) {
  for (std::size_t i = 0; i < kCount; ++i)
    if (kInterrupts[i] == sig) caught[i] = 1;
}

}  // namespace

interruptHold::interruptHold() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterrupts) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &mask_);
  const std::lock_guard lock(heldMutex);
  if (heldDepth++ > 0) return;
  struct sigaction noting{};
  noting.sa_handler = noteInterrupt;
  noting.sa_mask = set;
  for (std::size_t i = 0; i < kCount; ++i) {
    caught[i] = 0;
    ::sigaction(kInterrupts[i], nullptr, &previous[i]);
    if (previous[i].sa_handler != SIG_IGN) ::sigaction(kInterrupts[i], &noting, nullptr);
  }
}

interruptHold::~interruptHold() {
  bool again[kCount] = {};
  {
    const std::lock_guard lock(heldMutex);
    if (--heldDepth == 0) {
      for (std::size_t i = 0; i < kCount; ++i) {
        ::sigaction(kInterrupts[i], &previous[i], nullptr);
        again[i] = caught[i] != 0;
      }
    }
  }
  // An interrupt that the block kept pending arrives here, handled as
  // before the hold; one that another thread noted is sent again, to the
  // process, so that whichever thread takes such signals gets it.
  pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  for (std::size_t i = 0; i < kCount; ++i)
    if (again[i]) ::kill(::getpid(), kInterrupts[i]);
}

}  // namespace tw
