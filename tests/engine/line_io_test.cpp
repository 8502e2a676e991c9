// The engine's timed line I/O on the manual clock: write limits and their
// reminders, partial writes, timed reads, waits, and discarding input.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "linedrv/engine/line_io.h"
#include "tests/engine/engine_test_support.h"

namespace corvane::linedrv::testing {
namespace {

// Idle hooks are plain functions: they reach the test through these.
PortPair* g_pair = nullptr;
int g_idle_calls = 0;
std::string g_read_by_b;

int32_t counting_idle(PortObject*) {
  ++g_idle_calls;
  return 0;
}

class LineIoTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_pair = &pair;
    g_idle_calls = 0;
    g_read_by_b.clear();
  }
  void TearDown() override {
    g_pair = nullptr;
    EngineTest::TearDown();
  }
  // What end B has received (read out of the line).
  std::string drain_b() {
    std::string out;
    int32_t c;
    while ((c = port_call(pair.b(), &PortOperations::read_char)) >= 0) out.push_back(static_cast<char>(c));
    return out;
  }
  PortPair pair{16};
};

std::vector<std::string> reminders(const char* format, std::initializer_list<int> seconds) {
  std::vector<std::string> out;
  for (int s : seconds) {
    char text[64];
    std::snprintf(text, sizeof text, format, s);
    out.emplace_back(text);
  }
  out.emplace_back(kTraceSendTimeout);
  return out;
}

TEST_F(LineIoTest, WriteCharGivesUpAfterThirtySecondsWithRemindersEveryFive) {
  set_idle_hook(counting_idle);
  pair.set_output_stuck(End::A, true);
  TransferJob job = job_on(pair.a());
  const uint32_t start = now();
  EXPECT_EQ(write_char(job, 'x'), kOutputFull);
  EXPECT_EQ(job.status, kCharSendFailed);
  EXPECT_EQ(TraceLog::take(), reminders(kTraceWriteCharLeft, {25, 20, 15, 10, 5, 0}));
  EXPECT_GE(now() - start, 30000u);
  EXPECT_LT(now() - start, 30000u + 2 * kIdleTickMs);
  // It slept between tries instead of spinning: about one try per tick.
  EXPECT_LE(g_idle_calls, 30000 / kIdleTickMs + 2);
  EXPECT_EQ(pair.offered(End::A), 0u);
}

TEST_F(LineIoTest, WriteBufferGivesUpAfterSixtySecondsWithRemindersEveryFive) {
  pair.set_output_stuck(End::A, true);
  TransferJob job = job_on(pair.a());
  const uint32_t start = now();
  EXPECT_EQ(write_buffer(job, "abc", 3), kBufferSendFailed);
  EXPECT_EQ(job.status, kBufferSendFailed);
  EXPECT_EQ(TraceLog::take(), reminders(kTraceWriteBufferLeft, {55, 50, 45, 40, 35, 30, 25, 20, 15, 10, 5, 0}));
  EXPECT_GE(now() - start, 60000u);
  EXPECT_LT(now() - start, 60000u + 2 * kIdleTickMs);
}

// The other end reads a few bytes each time the writer waits.
int32_t reading_idle(PortObject*) {
  char piece[7];
  port_call(g_pair->b(), &PortOperations::read_block, static_cast<void*>(piece), int32_t{7});
  g_read_by_b.append(piece, g_pair->b()->last_count);
  return 0;
}

TEST_F(LineIoTest, WriteBufferGoesOnWhereAShortWriteStopped) {
  set_idle_hook(reading_idle);
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>('A' + i % 26));
  TransferJob job = job_on(pair.a());
  pair.a()->status = kPortOk;
  EXPECT_EQ(write_buffer(job, data.data(), static_cast<int32_t>(data.size())), 0);
  EXPECT_EQ(job.status, 0);
  EXPECT_EQ(pair.a()->last_count, 100u);
  EXPECT_EQ(pair.a()->status, kPortOk);  // the full buffer on the way was no error
  EXPECT_EQ(g_read_by_b + drain_b(), data);
  // Room appearing woke the writer at once: no tick was slept away.
  EXPECT_EQ(now(), 0u);
  EXPECT_TRUE(TraceLog::take().empty());
}

TEST_F(LineIoTest, WritesReportOtherPortErrorsAtOnce) {
  pair.a()->ops.put_char = [](PortObject* p, int32_t) { return fail(p, kDeviceFailure); };
  pair.a()->ops.write_block = [](PortObject* p, const void*, int32_t) { return fail(p, kDeviceFailure); };
  TransferJob job = job_on(pair.a());
  EXPECT_EQ(write_char(job, 'x'), kDeviceFailure);
  EXPECT_EQ(job.status, kCharSendFailed);
  job.status = 0;
  EXPECT_EQ(write_buffer(job, "xy", 2), kDeviceFailure);
  EXPECT_EQ(job.status, kBufferSendFailed);
  EXPECT_EQ(TraceLog::take(), (std::vector<std::string>{"Error -1 sending buffer", "Error -1 sending buffer"}));
  EXPECT_EQ(now(), 0u);
}

TEST_F(LineIoTest, AWaitingWriteStopsForAnAbortOrAnIdleHookThatSaysSo) {
  pair.set_output_stuck(End::A, true);
  TransferJob job = job_on(pair.a());
  job.status_hook = [](TransferJob* j) {
    if (++g_idle_calls == 5) j->status = kAbortedByUser;
  };
  EXPECT_EQ(write_char(job, 'x'), kAbortedByUser);
  EXPECT_EQ(g_idle_calls, 5);

  job.status = 0;
  job.status_hook = nullptr;
  set_idle_hook([](PortObject*) { return ++g_idle_calls == 8 ? int32_t{-1} : int32_t{0}; });
  EXPECT_EQ(write_buffer(job, "x", 1), kCharSendFailed);
  EXPECT_EQ(job.status, kCharSendFailed);
  EXPECT_LT(now(), 1000u);
}

// A stop the port object's user asks for (a batch's abort or its line's
// close) ends every wait of the run on the line within one look, whatever
// it waits for and however long it would: a read, a pause, a write the line
// does not take. A write ends as the abort it is, never as a failed write.
TEST_F(LineIoTest, AStopAskedForEndsEveryWaitAtOnce) {
  struct Case {
    const char* name;
    int32_t (*wait)(TransferJob& job);
    int32_t result;
  };
  const Case cases[] = {
      {"read", [](TransferJob& j) { return read_char_timed(j.port, 60000); }, kAbortedByUser},
      {"pause", [](TransferJob& j) { return wait_line(j.port, 60000); }, kAbortedByUser},
      {"char", [](TransferJob& j) { return write_char(j, 'x'); }, kAbortedByUser},
      {"buffer", [](TransferJob& j) { return write_buffer(j, "abc", 3); }, kAbortedByUser},
      {"chars", [](TransferJob& j) { return write_chars(j, "abc", 3, nullptr); }, kAbortedByUser},
      {"room", [](TransferJob& j) { return wait_output_room(j.port, 60000); }, kAbortedByUser},
  };
  set_idle_hook(counting_idle);
  pair.set_output_stuck(End::A, true);
  for (const uint8_t level : {kStopAbort, kStopClose}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (level == kStopAbort ? " (abort)" : " (close)"));
      std::atomic<uint8_t> stop{level};
      pair.a()->stop_request = &stop;
      TransferJob job = job_on(pair.a());
      g_idle_calls = 0;
      const uint32_t start = now();
      EXPECT_EQ(c.wait(job), c.result);
      EXPECT_LE(now() - start, static_cast<uint32_t>(kIdleTickMs));
      EXPECT_EQ(g_idle_calls, 0) << "the host's idle hook is not called once a stop is asked for";
      if (job.status != 0) {
        EXPECT_EQ(job.status, kAbortedByUser);
      }
      pair.a()->stop_request = nullptr;
      pair.a()->status = kPortOk;
    }
  }
  // Without a stop the same read waits its minute out.
  std::atomic<uint8_t> none{kStopNone};
  pair.a()->stop_request = &none;
  const uint32_t start = now();
  EXPECT_EQ(read_char_timed(pair.a(), 60000), kReadTimeout);
  EXPECT_GE(now() - start, 60000u);
  pair.a()->stop_request = nullptr;
}

TEST_F(LineIoTest, ReadCharTimedTimesOutSleepingInTicks) {
  set_idle_hook(counting_idle);
  const uint32_t start = now();
  EXPECT_EQ(read_char_timed(pair.a(), 1000), kReadTimeout);
  EXPECT_GE(now() - start, 1000u);
  EXPECT_LT(now() - start, 1000u + kIdleTickMs);
  EXPECT_GE(g_idle_calls, 1000 / kIdleTickMs);
  EXPECT_LE(g_idle_calls, 1000 / kIdleTickMs + 2);
  // No limit of 0: one look, no wait.
  EXPECT_EQ(read_char_timed(pair.a(), 0), kReadTimeout);
}

TEST_F(LineIoTest, ReadCharTimedWakesWhenAByteArrives) {
  // The peer sends while the reader sleeps: the reader wakes on the line, not
  // at the end of a tick.
  set_idle_hook([](PortObject*) {
    if (++g_idle_calls == 3) port_call(g_pair->b(), &PortOperations::put_char, int32_t{0xC3});
    return int32_t{0};
  });
  EXPECT_EQ(read_char_timed(pair.a(), 5000), 0xC3);
  EXPECT_EQ(now(), 2u * kIdleTickMs);
}

TEST_F(LineIoTest, ReadCharTimedStopsWithTheIdleHooksAnswer) {
  set_idle_hook([](PortObject*) { return ++g_idle_calls == 4 ? int32_t{-615} : int32_t{0}; });
  EXPECT_EQ(read_char_timed(pair.a(), -1), -615);
  EXPECT_EQ(pair.a()->status, -615);
  EXPECT_EQ(g_idle_calls, 4);
}

TEST_F(LineIoTest, WaitLetsTheTimePassUnlessTheIdleHookStopsIt) {
  set_idle_hook(counting_idle);
  EXPECT_EQ(wait_line(pair.a(), 2500), 0);
  EXPECT_EQ(now(), 2500u);
  set_idle_hook([](PortObject*) { return ++g_idle_calls > 300 ? int32_t{-3} : int32_t{0}; });
  EXPECT_EQ(wait_line(pair.a(), 60000), -3);
  EXPECT_LT(now(), 2500u + 1000u);
}

TEST_F(LineIoTest, DrainInputDiscardsWhatArrived) {
  PortPair big(4096);
  std::string noise(150, 'n');
  port_call(big.b(), &PortOperations::write_block, static_cast<const void*>(noise.data()), int32_t{150});
  big.a()->status = kPortOk;
  EXPECT_EQ(drain_input(big.a()), 0);
  EXPECT_EQ(big.waiting(End::A), 0u);
  EXPECT_EQ(big.a()->status, kPortOk);
  big.a()->ops.read_block = [](PortObject* p, void*, int32_t) { return fail(p, kNotSupported); };
  EXPECT_EQ(drain_input(big.a()), kNotSupported);
}

TEST_F(LineIoTest, PurgeUntilQuietWaitsForOneSecondOfSilence) {
  // Noise goes on for a while: a byte every 300 ms, twelve times.
  set_idle_hook([](PortObject*) {
    if (++g_idle_calls % 30 == 0 && g_idle_calls <= 360) {
      port_call(g_pair->b(), &PortOperations::put_char, int32_t{'~'});
      g_read_by_b = std::to_string(platform::clock().tick_ms());  // when the last noise came
    }
    return int32_t{0};
  });
  port_call(pair.b(), &PortOperations::write_block, static_cast<const void*>("garbage"), int32_t{7});
  TransferJob job = job_on(pair.a());
  pair.a()->status = kPortOk;
  EXPECT_EQ(purge_until_quiet(job), 1);
  EXPECT_EQ(pair.waiting(End::A), 0u);
  EXPECT_EQ(pair.a()->status, kPortOk);
  const uint32_t last_noise = static_cast<uint32_t>(std::stoul(g_read_by_b));
  EXPECT_GE(now() - last_noise, static_cast<uint32_t>(kQuietMs));
  EXPECT_LT(now() - last_noise, static_cast<uint32_t>(kQuietMs + 2 * kIdleTickMs));

  // A progress check that says stop ends it with 0.
  job.status_hook = [](TransferJob* j) { j->status = kAbortedByUser; };
  EXPECT_EQ(purge_until_quiet(job), 0);
}

TEST_F(LineIoTest, PurgeUntilQuietTakesNulBytesForDataNotSilence) {
  // The rest of a block padded with NULs keeps coming, a byte every 50 ms.
  g_idle_calls = 0;
  set_idle_hook([](PortObject*) {
    if (++g_idle_calls % 5 == 0 && g_idle_calls <= 200) {
      port_call(g_pair->b(), &PortOperations::put_char, int32_t{0});
      g_read_by_b = std::to_string(platform::clock().tick_ms());
    }
    return int32_t{0};
  });
  TransferJob job = job_on(pair.a());
  const uint32_t start = now();
  EXPECT_EQ(purge_until_quiet(job, 200), 1);
  const uint32_t last_noise = static_cast<uint32_t>(std::stoul(g_read_by_b));
  EXPECT_GE(last_noise - start, 1000u) << "NULs kept coming: the purge went on through them";
  EXPECT_GE(now() - last_noise, 200u) << "a shorter silence when asked";
  EXPECT_LT(now() - last_noise, 200u + 2 * kIdleTickMs);
}

}  // namespace
}  // namespace corvane::linedrv::testing
