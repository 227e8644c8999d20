// Interrupts on POSIX systems: SIGINT, SIGTERM and SIGHUP.
#include "signals/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <initializer_list>

namespace tw::signals {
namespace {

interrupt* target = nullptr;

// How long a recorded interrupt waits for the work in progress to stop by
// itself before it takes its default action anyway: the work's own bound
// (the closing DELETE's 2 s) and a little more. It reaches a run blocked
// where nothing looks at the interrupt (opening a FIFO, writing to a full
// pipe), since blocking calls carry on after the handler.
constexpr suseconds_t kLateMicroseconds = 500000;
constexpr time_t kLateSeconds = 2;

// Ends the process by sig with the system's default action. Only calls
// that are safe in a signal handler.
void endBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Taken by this thread before raise returns.
  ::raise(sig);
}

extern "C" void onLate(int) { endBy(target->status() - 128); }

extern "C" void onSignal(int signal) {
  if (target->deliver(128 + signal) == interrupt::action::Recorded) {
    struct itimerval late = {};
    late.it_value.tv_sec = kLateSeconds;
    late.it_value.tv_usec = kLateMicroseconds;
    setitimer(ITIMER_REAL, &late, nullptr);
    return;
  }
  // The default action, once the handler returns: the process ends by the
  // signal.
  endBy(signal);
}

}  // namespace

void watchProcessInterrupts(interrupt& interrupt) {
  target = &interrupt;
  struct sigaction late = {};
  late.sa_handler = onLate;
  sigemptyset(&late.sa_mask);
  sigaction(SIGALRM, &late, nullptr);

  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Blocking calls carry on after the handler rather than failing with
  // EINTR; waits that poll return early by themselves.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous = {};
    // A signal the parent chose to ignore (nohup, a background job) stays
    // ignored.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

int endInterrupted(const interrupt& interrupt) {
  endBy(interrupt.status() - 128);
  return interrupt.status();
}

}  // namespace tw::signals
