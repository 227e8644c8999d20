// Holding off the interrupts that end a process from outside while a step
// that must not be cut in half runs.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

namespace tw::signals {

// While an interruptHold lives, the signals that end a process from a
// terminal or a service manager (SIGINT, SIGTERM, SIGHUP; on Windows
// Ctrl-C, Ctrl-Break and closing the console) do not act: on POSIX they
// are noted instead of handled, on whichever thread the system hands them
// to (calls under way carry on); on Windows the console's control handler
// waits. When the last hold ends, the handling from before comes back and
// an interrupt that came meanwhile takes effect as it would have (an
// ignored one stays ignored). Holds of several threads may overlap; one
// thread holds once at a time.
class interruptHold {
 public:
  // note, when given, is a text that must outlive the hold: written to
  // standard error, once in the process's life, when an interrupt comes
  // while this hold lives, to tell the user why the program does not stop
  // at once.
  explicit interruptHold(const char* note = nullptr);
  ~interruptHold();
  interruptHold(const interruptHold&) = delete;
  interruptHold& operator=(const interruptHold&) = delete;

 private:
#ifndef _WIN32
  sigset_t mask_;
#endif
  bool ownsNote_ = false;
};

}  // namespace tw::signals
