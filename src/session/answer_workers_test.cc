#include "session/answer_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tw::session {
namespace {

using clock = answerWorkers::clock;

TEST(AnswerWorkersTest, WorkersAndQueueStayBounded) {
  answerWorkers workers(2, 3);
  std::mutex mu;
  std::condition_variable changed;
  int started = 0, done = 0;
  // Tasks running at once, and the most that ever did.
  std::size_t running = 0, peak = 0;
  bool open = false;
  const auto task = [&] {
    std::unique_lock lock(mu);
    ++started;
    peak = std::max(peak, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    ++done;
    --running;
  };
  const auto far = clock::now() + std::chrono::minutes(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(workers.post(task, far));
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return started == 2; });
  }
  // Two tasks run and three wait: the queue is full, so a post waits, and
  // gives up at its deadline without running the task.
  EXPECT_FALSE(workers.post(task, clock::now()));
  EXPECT_FALSE(workers.drain(clock::now()));  // and drops what still waits
  {
    std::lock_guard lock(mu);
    open = true;
  }
  changed.notify_all();
  EXPECT_TRUE(workers.drain(far));
  EXPECT_EQ(done, 2);
  EXPECT_EQ(peak, 2u);

  // After a drain the same workers take new tasks; every one runs.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(workers.post(task, far));
  EXPECT_TRUE(workers.drain(far));
  EXPECT_EQ(done, 22);
  EXPECT_EQ(peak, 2u);
}

}  // namespace
}  // namespace tw::session
