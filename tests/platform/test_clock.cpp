// Tests of the replaceable clock: the manual clock's waits and the system clock.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <thread>

#include "platform/clock.h"

namespace corvane::platform {
namespace {

// Fixture that installs a manual clock for each test and puts back the system clock (nullptr)
// afterwards; it starts 1.5 s before a year ends.
class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(&manual); }
  void TearDown() override { set_clock(nullptr); }
  ManualClock manual{LocalTime{99, 12, 31, 23, 59, 58, 500}};
};

TEST_F(ManualClockTest, WaitOnNothingReadyAdvancesByTheWholeTimeout) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pollfd p{fds[0], POLLIN, 0};
  uint32_t before = clock().tick_ms();
  // Nothing was written to the pipe, so the wait returns 0 and the manual clock moves forward by
  // the full 90000 ms.
  EXPECT_EQ(clock().wait(&p, 1, 90000), 0);
  EXPECT_EQ(clock().tick_ms() - before, 90000u);
  // A 1000 ms timeout is not expired after 999 ms (remaining 1) and expires at exactly 1000 ms.
  Timeout t(1000);
  clock().sleep_ms(999);
  EXPECT_FALSE(t.expired());
  EXPECT_EQ(t.remaining(), 1);
  clock().sleep_ms(1);
  EXPECT_TRUE(t.expired());
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ManualClockTest, ReadyDescriptorReturnsAtOnceWithoutTimePassing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  pollfd p{fds[0], POLLIN, 0};
  uint32_t before = clock().tick_ms();
  // The pipe already holds a byte, so the wait returns 1 and the tick stays unchanged.
  EXPECT_EQ(clock().wait(&p, 1, 5000), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  EXPECT_EQ(clock().tick_ms(), before);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ManualClockTest, UnlimitedWaitSleepsUntilADescriptorTurnsReady) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    usleep(20000);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
  });
  pollfd p{fds[0], POLLIN, 0};
  // A timeout of -1 waits with no limit, until the writer thread's byte arrives about 20 ms later.
  EXPECT_EQ(clock().wait(&p, 1, -1), 1);
  writer.join();
  EXPECT_EQ(clock().wait(nullptr, 0, -1), 0);  // nothing could end it: returns
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ManualClockTest, LocalTimeMovesWithTheTickAcrossTheYear) {
  LocalTime t = clock().local_time();
  EXPECT_EQ(t.year, 99);
  EXPECT_EQ(t.second, 58);
  EXPECT_EQ(t.millisecond, 500);
  // 58.500 s plus 1.600 s gives 60.100 s, which carries through minute, hour, day, month and year
  // to year 100, January 1, 00:00:00.100.
  manual.advance(1600);
  t = clock().local_time();
  EXPECT_EQ(t.year, 100);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.minute, 0);
  EXPECT_EQ(t.second, 0);
  EXPECT_EQ(t.millisecond, 100);
  // The 100 ms are dropped, so the count since midnight is 0.
  EXPECT_EQ(seconds_since_midnight(t), 0);
}

TEST_F(ManualClockTest, YieldAdvancesByTheStepSoSpinWaitsEnd) {
  // Each yield advances the clock by 5 ms, so the 100 ms timeout expires after 100 / 5 = 20 turns.
  manual.set_yield_step(5);
  Timeout t(100);
  int turns = 0;
  while (!t.expired()) {
    clock().yield();
    ++turns;
  }
  EXPECT_EQ(turns, 20);
}

TEST_F(ManualClockTest, TickWrapsLikeA32BitCounter) {
  manual.advance(0xFFFFFFF0u);
  Timeout t(100);
  manual.advance(0x20);
  // The tick wraps past 2^32, yet elapsed is 32 ms rather than a huge value, because the
  // difference wraps with the 32-bit counter.
  EXPECT_EQ(t.elapsed(), 0x20u);
  EXPECT_FALSE(t.expired());
}

TEST(SystemClock, TickAndLocalTimeAreLive) {
  set_clock(nullptr);
  uint32_t a = clock().tick_ms();
  clock().sleep_ms(20);
  uint32_t b = clock().tick_ms();
  // A 20 ms sleep is checked against at least 19 ms, to allow for tick granularity.
  EXPECT_GE(b - a, 19u);
  EXPECT_LT(b - a, 5000u);
  time_t now = time(nullptr);
  tm expect{};
  localtime_r(&now, &expect);
  LocalTime t = clock().local_time();
  EXPECT_EQ(t.year, expect.tm_year);
  // The month is 1-based, while tm_mon counts from 0.
  EXPECT_EQ(t.month, expect.tm_mon + 1);
  EXPECT_GE(t.millisecond, 0);
  EXPECT_LE(t.millisecond, 999);
}

// The wait on an epoll set that hands back its ready events: the system
// clock's own, and the one every other clock has from its wait().
TEST(ClockWaitEpoll, TakesTheReadyEventsOrLetsTheTimePass) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int set = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(set, 0);
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.u64 = 42;
  ASSERT_EQ(epoll_ctl(set, EPOLL_CTL_ADD, fds[0], &watch), 0);
  ManualClock manual;
  // The same checks run first on the system clock (nullptr) and then on the manual clock.
  for (Clock* c : {static_cast<Clock*>(nullptr), static_cast<Clock*>(&manual)}) {
    set_clock(c);
    epoll_event got[4];
    const uint32_t before = clock().tick_ms();
    EXPECT_EQ(clock().wait_epoll(set, got, 4, 30), 0);
    EXPECT_GE(clock().tick_ms() - before, 29u);  // the manual clock: exactly 30
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    const uint32_t ready_at = clock().tick_ms();
    ASSERT_EQ(clock().wait_epoll(set, got, 4, 60000), 1);
    EXPECT_EQ(got[0].data.u64, 42u);
    EXPECT_TRUE(got[0].events & EPOLLIN);
    // Only the manual clock is certain not to move while a descriptor is already ready; real time
    // passes on the system clock.
    if (c) EXPECT_EQ(clock().tick_ms(), ready_at);
    char byte;
    // The byte is read back so the pipe is empty, and the next clock's first wait times out
    // instead of reporting it ready.
    ASSERT_EQ(read(fds[0], &byte, 1), 1);
  }
  // The system clock is put back before the descriptors are closed.
  set_clock(nullptr);
  close(set);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace corvane::platform
