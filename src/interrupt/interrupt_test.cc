#include "interrupt/interrupt.h"

#include <gtest/gtest.h>

#include <optional>

namespace tw {
namespace {

TEST(Interrupt, RecordsTheFirstWhileWatched) {
  using Action = Interrupt::Action;
  Interrupt interrupt;
  // Nothing watches: the system's default, nothing recorded.
  EXPECT_EQ(interrupt.deliver(Interrupt::kTerminated), Action::Default);
  EXPECT_FALSE(interrupt.raised());
  {
    Interrupt::Watch watch(&interrupt);
    Interrupt::Watch nested(&interrupt);
    EXPECT_EQ(interrupt.deliver(Interrupt::kTerminated), Action::Recorded);
    EXPECT_TRUE(interrupt.raised());
    EXPECT_EQ(interrupt.status(), Interrupt::kTerminated);
    // A second one ends the process at once; the first one's status stays.
    EXPECT_EQ(interrupt.deliver(Interrupt::kInterrupted), Action::Default);
    EXPECT_EQ(interrupt.status(), Interrupt::kTerminated);
  }
  EXPECT_TRUE(interrupt.raised());
  Interrupt::Watch none(nullptr);
}

}  // namespace
}  // namespace tw
