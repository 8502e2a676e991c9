// Tests of the counting semaphore with its maximum.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace corvane::platform {
namespace {

// Releases of 19 and then 1 take the count from 0 up to the maximum of 20. A third release of 1
// would make 21, so it returns false, still reports the previous count of 20 and leaves the count
// at 20. Counts of zero or below are refused too.
TEST(Semaphore, ReleasePastTheMaximumIsRefusedAndChangesNothing) {
  Semaphore s(0, 20);
  int32_t previous = -1;
  EXPECT_TRUE(s.release(19, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_TRUE(s.release(1, &previous));
  EXPECT_EQ(previous, 19);
  EXPECT_FALSE(s.release(1, &previous));
  EXPECT_EQ(previous, 20);
  EXPECT_EQ(s.count(), 20);
  EXPECT_FALSE(s.release(0));
  EXPECT_FALSE(s.release(-3));
  // Each of the 20 units is taken by one wait with timeout 0. The 21st such wait fails at once,
  // and a wait with timeout 10 also fails because nothing releases.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(s.wait(0));
  EXPECT_FALSE(s.wait(0));
  EXPECT_FALSE(s.wait(10));
  EXPECT_EQ(s.count(), 0);
}

TEST(Semaphore, InitialCountIsKeptWithinTheMaximum) {
  // The initial count is clamped into 0..maximum: 30 with a maximum of 20 gives 20, and -4 gives
  // 0.
  Semaphore s(30, 20);
  EXPECT_EQ(s.count(), 20);
  Semaphore z(-4, 5);
  EXPECT_EQ(z.count(), 0);
}

TEST(Semaphore, UnlimitedWaitWakesOnRelease) {
  Semaphore s(0, 20);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // A timeout of -1 waits without limit, so each waiter returns true only once a unit is there
      // for it.
      if (s.wait(-1)) ++woken;
    });
  // Releases of 2 and 1 give exactly three units for three waiters, whether they come before or
  // after the waits begin. So all three wake and the count ends at 0.
  EXPECT_TRUE(s.release(2));
  EXPECT_TRUE(s.release(1));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(s.count(), 0);
}

TEST(Semaphore, ManyProducersNeverPassTheMaximum) {
  Semaphore s(0, 20);
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < 4; ++i)
    producers.emplace_back([&] {
      for (int j = 0; j < 100; ++j)
        if (s.release(1)) ++accepted;
    });
  for (auto& t : producers) t.join();
  // Four threads make 400 attempts, yet exactly 20 are accepted. The test/compare with the maximum
  // and the increment must therefore act as one step.
  EXPECT_EQ(accepted.load(), 20);
  EXPECT_EQ(s.count(), 20);
}

}  // namespace
}  // namespace corvane::platform
