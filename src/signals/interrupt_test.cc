#include "signals/interrupt.h"

#include <gtest/gtest.h>

#include <optional>

namespace tw::signals {
namespace {

TEST(Interrupt, RecordsTheFirstWhileWatched) {
  using action = interrupt::action;
  interrupt interrupt;
  // Nothing watches: the system's default, nothing recorded.
  EXPECT_EQ(interrupt.deliver(interrupt::kTerminated), action::Default);
  EXPECT_FALSE(interrupt.raised());
  {
    interrupt::watch watch(&interrupt);
    interrupt::watch nested(&interrupt);
    EXPECT_EQ(interrupt.deliver(interrupt::kTerminated), action::Recorded);
    EXPECT_TRUE(interrupt.raised());
    EXPECT_EQ(interrupt.status(), interrupt::kTerminated);
    // A second one ends the process at once; the first one's status stays.
    EXPECT_EQ(interrupt.deliver(interrupt::kInterrupted), action::Default);
    EXPECT_EQ(interrupt.status(), interrupt::kTerminated);
  }
  EXPECT_TRUE(interrupt.raised());
  interrupt::watch none(nullptr);
}

}  // namespace
}  // namespace tw::signals
