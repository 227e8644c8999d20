/*
 * Records the first status delivered while something watches; any other delivery gets the default
 * action.
 */
#include "interrupt/interrupt.h"

namespace tw {

Interrupt::Action Interrupt::deliver(int status) noexcept {
  if (watching_.load() == 0) return Action::Default;
  int none = 0;
  if (status_.compare_exchange_strong(none, status)) return Action::Recorded;
  return Action::Default;
}

}  // namespace tw
