// Holding off interrupts on Windows.
#include "interrupt/interrupt_hold.h"

#include <windows.h>

namespace tw {
namespace {

// Held shared by every hold. The console control handler, which the
// system runs on a thread of its own, takes it exclusively: Ctrl-C,
// Ctrl-Break or closing the console waits until no hold is left and then
// goes on to the handlers registered before this one (in the end the
// system's, which ends the process).
SRWLOCK holds = SRWLOCK_INIT;

BOOL WINAPI waitForHolds(DWORD) {
  AcquireSRWLockExclusive(&holds);
  ReleaseSRWLockExclusive(&holds);
  return FALSE;
}

}  // namespace

interruptHold::interruptHold() {
  // Registered once, on first use, so that it runs before any handler
  // registered earlier.
  static const bool registered = SetConsoleCtrlHandler(waitForHolds, TRUE) != 0;
  (void)registered;
  AcquireSRWLockShared(&holds);
}

interruptHold::~interruptHold() { ReleaseSRWLockShared(&holds); }

}  // namespace tw
