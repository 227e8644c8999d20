// Holding off interrupts on POSIX systems.
#include "signals/interrupt_hold.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>

namespace tw::signals {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kCount = std::size(kInterrupts);

// The handling of the process changes with the first hold and comes back
// with the last; the threads' holds share it.
std::mutex heldMutex;
int heldDepth = 0;
struct sigaction previous[kCount];
volatile std::sig_atomic_t caught[kCount];
// The note of the hold that has one, and whether it was written.
std::atomic<const char*> heldNote{nullptr};
std::atomic<bool> noted{false};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void noteInterrupt(int sig) {
  for (std::size_t i = 0; i < kCount; ++i)
    if (kInterrupts[i] == sig) caught[i] = 1;
  const char* note = heldNote.load();
  if (note && !noted.exchange(true)) (void)!::write(STDERR_FILENO, note, std::strlen(note));
}

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterrupts) sigaddset(&set, sig);
  return set;
}

}  // namespace

interruptHold::interruptHold(const char* note) {
  // Blocked while the handling changes, so that none comes in between;
  // from then on the noting handler takes them on every thread.
  const sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, &mask_);
  {
    const std::lock_guard lock(heldMutex);
    if (note) {
      const char* none = nullptr;
      ownsNote_ = heldNote.compare_exchange_strong(none, note);
    }
    if (heldDepth++ == 0) {
      struct sigaction noting{};
      noting.sa_handler = noteInterrupt;
      noting.sa_mask = set;
      // Calls under way carry on after the note.
      noting.sa_flags = SA_RESTART;
      for (std::size_t i = 0; i < kCount; ++i) {
        caught[i] = 0;
        ::sigaction(kInterrupts[i], nullptr, &previous[i]);
        if (previous[i].sa_handler != SIG_IGN) ::sigaction(kInterrupts[i], &noting, nullptr);
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
}

interruptHold::~interruptHold() {
  const sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  bool again[kCount] = {};
  {
    const std::lock_guard lock(heldMutex);
    if (ownsNote_) heldNote.store(nullptr);
    if (--heldDepth == 0) {
      for (std::size_t i = 0; i < kCount; ++i) {
        ::sigaction(kInterrupts[i], &previous[i], nullptr);
        again[i] = caught[i] != 0;
      }
    }
  }
  // An interrupt that came while the handling changed back arrives here,
  // handled as before the hold; one that was noted is sent again, to the
  // process, so that whichever thread takes such signals gets it.
  pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  for (std::size_t i = 0; i < kCount; ++i)
    if (again[i]) ::kill(::getpid(), kInterrupts[i]);
}

}  // namespace tw::signals
