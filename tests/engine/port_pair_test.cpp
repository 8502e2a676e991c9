// Two engines on two threads over the in-memory port pair, on the lockstep
// clock: bytes cross with the faults asked for, a busy peer is never timed
// out, a silent one's timeouts pass at once, a hang-up ends a watched run.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "linedrv/engine/job_control.h"
#include "linedrv/engine/line_io.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/lockstep_clock.h"

namespace corvane::linedrv::testing {
namespace {

using corvane::testing::LockstepClock;

// Every test runs on the lockstep clock. TearDown removes it, so no later test reaches a clock
// that no longer exists.
class PortPairTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock(&clock); }
  void TearDown() override { platform::set_clock(nullptr); }

  // Reads until `quiet_ms` pass without a byte.
  static std::string read_all(PortObject* port, int32_t quiet_ms) {
    std::string got;
    int32_t c;
    while ((c = read_char_timed(port, quiet_ms)) >= 0) got.push_back(static_cast<char>(c));
    return got;
  }

  LockstepClock clock;
};

// Byte i is (i*7 + i/251) & 0xFF. For example, i=37 gives 259 & 0xFF = 3, and i=251 gives 1758 &
// 0xFF = 222. The i/251 term keeps the data from repeating exactly every 256 bytes.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
  return s;
}

TEST_F(PortPairTest, BytesCrossTheLineWithTheFaultsAskedFor) {
  // A 256-byte line forces the 20000-byte send to wait on the reader many times.
  PortPair pair(256);
  pair.drop_at(End::A, 10);
  pair.corrupt_at(End::A, 20, 0xFF);
  pair.repeat_at(End::A, 30);
  const std::string data = pattern(20000);
  std::string expected = data;
  // The expected bytes are edited from the highest offset down: corrupt at 20, repeat at 30, then
  // drop at 10. Fault offsets count the sent stream, so doing the erase last keeps 20 and 30
  // pointing at the bytes the faults hit.
  expected[20] = static_cast<char>(expected[20] ^ 0xFF);
  expected.insert(30, 1, expected[30]);
  expected.erase(10, 1);

  int32_t sent = -1;
  std::string received;
  // Two threads take part, and each joins through a Participant that lasts for the life of its
  // thread.
  clock.expect_participants(2);
  std::thread sender([&] {
    LockstepClock::Participant in(clock);
    TransferJob job;
    job.port = pair.a();
    sent = 0;
    // The data goes in 1000-byte calls, and sending stops at the first nonzero result.
    for (size_t at = 0; at < data.size() && sent == 0; at += 1000) sent = write_buffer(job, data.data() + at, 1000);
  });
  std::thread receiver([&] {
    LockstepClock::Participant in(clock);
    received = read_all(pair.b(), 2000);
  });
  sender.join();
  receiver.join();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(received, expected);
  // offered counts what the sender handed over, all 20000 bytes, before any fault changed the
  // stream.
  EXPECT_EQ(pair.offered(End::A), data.size());
}

TEST_F(PortPairTest, ABusyPeerIsNeverTimedOutAndASilentOnesTimeoutsPassAtOnce) {
  PortPair pair;
  std::string received;
  int timeouts = 0;
  uint32_t silent_start = 0, silent_end = 0;
  clock.expect_participants(2);
  std::thread talker([&] {
    LockstepClock::Participant in(clock);
    TransferJob job;
    job.port = pair.a();
    for (int i = 0; i < 20; ++i) {
      // Each 900 ms pause is shorter than the listener's 1000 ms quiet limit, so the busy talker
      // is never taken for a silent one.
      wait_line(pair.a(), 900);
      write_char(job, 'a' + i);
    }
  });
  std::thread listener([&] {
    LockstepClock::Participant in(clock);
    received = read_all(pair.b(), 1000);
    silent_start = platform::clock().tick_ms();
    for (int i = 0; i < 10; ++i) timeouts += read_char_timed(pair.b(), 10000) == kReadTimeout ? 1 : 0;
    silent_end = platform::clock().tick_ms();
  });
  talker.join();
  listener.join();
  EXPECT_EQ(received, "abcdefghijklmnopqrst");
  EXPECT_EQ(timeouts, 10);
  // Ten timeouts of 10000 ms each must add up to at least 100000 ms on the clock.
  EXPECT_GE(silent_end - silent_start, 100000u);
}

TEST_F(PortPairTest, AHangUpEndsARunThatWatchesCarrier) {
  PortPair pair;
  pair.hang_up_after(End::A, 100);
  const std::string data = pattern(300);
  TransferJob sender;
  sender.port = pair.a();
  // write_buffer still reports success after the hang-up at byte 100. Only the first 100 bytes
  // reach B.
  EXPECT_EQ(write_buffer(sender, data.data(), 300), 0);  // the line takes it; most of it goes nowhere
  EXPECT_EQ(read_all(pair.b(), 1000), data.substr(0, 100));
  TransferJob watcher;
  watcher.port = pair.b();
  watcher.kind = kKindKermit;
  watcher.carrier_watch = 1;
  // The stop happens only because carrier_watch is set.
  EXPECT_TRUE(progress_check(watcher));
  EXPECT_EQ(watcher.status, kCarrierLost);
}

TEST_F(PortPairTest, RandomFaultsFollowTheirSeed) {
  const std::string data = pattern(5000);
  std::string transcripts[2];
  for (std::string& t : transcripts) {
    PortPair pair(8192);
    // The same seed gives the same faults, so both runs must produce identical transcripts.
    pair.random_faults(End::A, 42, 0.01, 0.01, 0.01);
    TransferJob job;
    job.port = pair.a();
    ASSERT_EQ(write_buffer(job, data.data(), 5000), 0);
    t = pair.transcript(End::A);
  }
  EXPECT_EQ(transcripts[0], transcripts[1]);
  EXPECT_NE(transcripts[0], data);
  // The faults change the length by no more than 150 bytes either way.
  EXPECT_NEAR(static_cast<double>(transcripts[0].size()), 5000.0, 150.0);
}

TEST_F(PortPairTest, ASilentEndSendsNothingAndAStuckOneTakesNothing) {
  PortPair pair;
  // A silent end takes the bytes, counts them as offered, and delivers nothing.
  pair.set_silent(End::A, true);
  TransferJob job;
  job.port = pair.a();
  EXPECT_EQ(write_buffer(job, "hello", 5), 0);
  EXPECT_EQ(pair.waiting(End::B), 0u);
  EXPECT_EQ(pair.offered(End::A), 5u);
  pair.set_output_stuck(End::B, true);
  EXPECT_EQ(port_call(pair.b(), &PortOperations::put_char, int32_t{'x'}), kWriteShort);
  EXPECT_EQ(port_call(pair.b(), &PortOperations::tx_free), 0);
  // hold_input is refused until support is switched on. After that, hold_calls counts the calls
  // made with argument 1.
  EXPECT_EQ(port_call(pair.b(), &PortOperations::hold_input, int32_t{1}), kNotSupported);
  pair.support_hold_input(End::B, true);
  EXPECT_EQ(port_call(pair.b(), &PortOperations::hold_input, int32_t{1}), 0);
  EXPECT_EQ(pair.hold_calls(End::B, 1), 1);
}

}  // namespace
}  // namespace corvane::linedrv::testing
