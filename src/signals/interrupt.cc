/*
 * Decides with two atomics, without locking, whether an interrupt is recorded or takes its
 * default.
 */
#include "signals/interrupt.h"

namespace tw::signals {

interrupt::action interrupt::deliver(int status) noexcept {
  if (watching_.load() == 0) return action::Default;
  int none = 0;
  // Zero means none recorded, so status must be nonzero; a failed exchange keeps the earlier one.
  if (status_.compare_exchange_strong(none, status)) return action::Recorded;
  return action::Default;
}

}  // namespace tw::signals
