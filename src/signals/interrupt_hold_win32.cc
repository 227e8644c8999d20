// Holding off interrupts on Windows.
#include "signals/interrupt_hold.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace tw::signals {
namespace {

// Held shared by every hold. The console control handler, which the
// system runs on a thread of its own, takes it exclusively: Ctrl-C,
// Ctrl-Break or closing the console waits until no hold is left and then
// goes on to the handlers registered before this one (in the end the
// system's, which ends the process).
SRWLOCK holds = SRWLOCK_INIT;
// The note of the hold that has one, and whether it was written.
std::atomic<const char*> heldNote{nullptr};
std::atomic<bool> noted{false};

BOOL WINAPI waitForHolds(DWORD) {
  if (!TryAcquireSRWLockExclusive(&holds)) {
    const char* note = heldNote.load();
    if (note && !noted.exchange(true)) {
      DWORD written = 0;
      (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), note, static_cast<DWORD>(std::strlen(note)),
                      &written, nullptr);
    }
    AcquireSRWLockExclusive(&holds);
  }
  ReleaseSRWLockExclusive(&holds);
  return FALSE;
}

}  // namespace

interruptHold::interruptHold(const char* note) {
  // Registered once, on first use, so that it runs before any handler
  // registered earlier.
  static const bool registered = SetConsoleCtrlHandler(waitForHolds, TRUE) != 0;
  (void)registered;
  AcquireSRWLockShared(&holds);
  if (note) {
    const char* none = nullptr;
    ownsNote_ = heldNote.compare_exchange_strong(none, note);
  }
}

interruptHold::~interruptHold() {
  if (ownsNote_) heldNote.store(nullptr);
  ReleaseSRWLockShared(&holds);
}

}  // namespace tw::signals
