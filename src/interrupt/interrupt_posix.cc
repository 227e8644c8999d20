// Interrupts on POSIX systems: SIGINT and SIGTERM.
#include "interrupt/interrupt.h"

#include <signal.h>

#include <initializer_list>

namespace tw {
namespace {

interrupt* target = nullptr;

extern "C" void onSignal(int signal) {
  if (target->deliver(128 + signal) == interrupt::action::Recorded) return;
  // The default action, once the handler returns: the process ends by the
  // signal. Both calls are safe in a signal handler.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void watchProcessInterrupts(interrupt& interrupt) {
  target = &interrupt;
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Blocking calls carry on after the handler rather than failing with
  // EINTR; waits that poll return early by themselves.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction previous = {};
    // A signal the parent chose to ignore (nohup, a background job) stays
    // ignored.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

int endInterrupted(const interrupt& interrupt) {
  const int signal = interrupt.status() - 128;
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  return interrupt.status();
}

}  // namespace tw
