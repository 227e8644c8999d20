// Interrupts on Windows: Ctrl-C and Ctrl-Break at the console, delivered on
// a thread of their own.
#include "signals/interrupt.h"

#include <windows.h>

namespace tw::signals {
namespace {

interrupt* target = nullptr;

// How long a recorded interrupt waits for the work in progress to end the
// process by itself: the closing DELETE's bound and a little more.
constexpr DWORD kLateMilliseconds = 2500;

BOOL WINAPI onControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // FALSE passes the event on to the default handler, which ends the
  // process at once.
  if (target->deliver(interrupt::kInterrupted) != interrupt::action::Recorded) return FALSE;
  // The handler runs on a thread of its own: should the work be blocked
  // where it does not look at the interrupt, the process ends from here.
  Sleep(kLateMilliseconds);
  ExitProcess(static_cast<UINT>(interrupt::kInterrupted));
}

}  // namespace

void watchProcessInterrupts(interrupt& interrupt) {
  target = &interrupt;
  SetConsoleCtrlHandler(onControl, TRUE);
}

int endInterrupted(const interrupt& interrupt) { return interrupt.status(); }

}  // namespace tw::signals
