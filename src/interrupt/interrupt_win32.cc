// Interrupts on Windows: Ctrl-C and Ctrl-Break at the console, delivered on
// a thread of their own.
#include "interrupt/interrupt.h"

#include <windows.h>

namespace tw {
namespace {

interrupt* target = nullptr;

BOOL WINAPI onControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // FALSE passes the event on to the default handler, which ends the
  // process at once.
  return target->deliver(interrupt::kInterrupted) == interrupt::action::Recorded ? TRUE : FALSE;
}

}  // namespace

void watchProcessInterrupts(interrupt& interrupt) {
  target = &interrupt;
  SetConsoleCtrlHandler(onControl, TRUE);
}

int endInterrupted(const interrupt& interrupt) { return interrupt.status(); }

}  // namespace tw
