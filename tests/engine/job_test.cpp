// Job start, the progress check's order, clean-up with its cancel sequence,
// and the trace.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "linedrv/engine/file_walker.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/linedrv_seams.h"
#include "tests/support/scratch_dir.h"

namespace corvane::linedrv::testing {
namespace {

std::vector<std::string> g_calls;

class JobTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_calls.clear();
  }
  void TearDown() override {
    fail_allocation_after(-1);
    EngineTest::TearDown();
  }
  PortPair pair{4096};
};

void recording_status_hook(TransferJob* job) { g_calls.push_back("status " + std::to_string(job->status)); }
int32_t recording_abort_check(TransferJob*) {
  g_calls.push_back("abort check");
  return 0;
}

TEST_F(JobTest, StartJobSetsTheRunUpAndSizesTheBufferByKind) {
  struct Case {
    uint8_t kind;
    int32_t block_size;
    int32_t first_block;
  };
  for (const Case c : {Case{kKindKermit, 128, 0}, Case{kKindXmodem, 1024, 1}, Case{kKindYmodemG, 1024, 1},
                       Case{kKindZmodem, 1024, 1}}) {
    TransferJob job = job_on(pair.a(), c.kind);
    job.status = kFileSkipped;
    job.errors = job.consecutive_errors = 4;
    job.position = 77;
    pair.a()->status = kReadShort;
    job.status_hook = recording_status_hook;
    g_calls.clear();
    ASSERT_TRUE(start_job(job));
    EXPECT_EQ(job.status, 0);
    EXPECT_EQ(job.errors + job.consecutive_errors, 0);
    EXPECT_EQ(job.position, -1);
    EXPECT_EQ(job.block_length, -1);
    EXPECT_EQ(job.block_number, c.first_block);
    EXPECT_NE(job.block.get(), nullptr);
    EXPECT_EQ(job.block.capacity(), c.block_size);
    EXPECT_EQ(pair.a()->status, kPortOk);
    EXPECT_EQ(g_calls, std::vector<std::string>{"status 0"});  // one progress check
    // A copy of the job has no buffer of its own until it starts.
    TransferJob copy = job;
    EXPECT_EQ(copy.block.get(), nullptr);
    job.block[c.block_size - 1] = 7;
    EXPECT_EQ(job.block.get()[c.block_size - 1], 7);
    cleanup(job);
    EXPECT_EQ(job.block.get(), nullptr);
  }
}

TEST_F(JobTest, StartJobWithoutMemoryEndsTheRunWithItsTrace) {
  TransferJob job = job_on(pair.a(), kKindXmodem);
  fail_allocation_after(0);
  EXPECT_FALSE(start_job(job));
  EXPECT_EQ(job.status, kNoTransferMemory);
  EXPECT_EQ(job.block.get(), nullptr);
  EXPECT_EQ(TraceLog::take().front(), kTraceNoBuffer);
}

TEST_F(JobTest, ProgressCheckCallsTheStatusHookFirstAndStopsOnlyForAnAbortWhenTheStatusIsSet) {
  set_user_abort_check(recording_abort_check);
  TransferJob job = job_on(pair.a());
  job.status_hook = recording_status_hook;

  EXPECT_FALSE(progress_check(job));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"status 0", "abort check"}));

  g_calls.clear();
  job.status = kAbortedByUser;
  EXPECT_TRUE(progress_check(job));  // the run unwinds; its own path cleans up
  job.status = kErrorLimit;
  EXPECT_FALSE(progress_check(job));  // already failing: goes on to its end
  EXPECT_EQ(g_calls, (std::vector<std::string>{"status -605", "status -610"}));
  EXPECT_TRUE(TraceLog::take().empty());
}

TEST_F(JobTest, TheUserAbortCheckAndTheCarrierWatchStopTheRun) {
  // A replaced check's own code becomes the status.
  set_user_abort_check([](TransferJob*) { return int32_t{-650}; });
  TransferJob job = job_on(pair.a(), kKindKermit);
  ASSERT_FALSE(start_job(job));  // its own progress check already stops it
  EXPECT_EQ(job.status, -650);
  EXPECT_EQ(job.block.get(), nullptr);  // cleaned up
  EXPECT_EQ(TraceLog::take(), std::vector<std::string>{kTraceAborted});

  // The default check watches carrier when asked to.
  set_user_abort_check(nullptr);
  pair.set_carrier(End::A, false);
  TransferJob unwatched = job_on(pair.a(), kKindKermit);
  EXPECT_FALSE(progress_check(unwatched));
  TransferJob watched = job_on(pair.a(), kKindKermit);
  watched.carrier_watch = 1;
  EXPECT_TRUE(progress_check(watched));
  EXPECT_EQ(watched.status, kCarrierLost);

  // A check that answers 0 still leaves the carrier watch to the engine.
  set_user_abort_check([](TransferJob*) { return int32_t{0}; });
  TransferJob again = job_on(pair.a(), kKindKermit);
  again.carrier_watch = 1;
  EXPECT_TRUE(progress_check(again));
  EXPECT_EQ(again.status, kCarrierLost);

  // A port that cannot tell its modem status counts as having carrier, and
  // keeps its status.
  pair.a()->ops.modem_status = nullptr;
  pair.a()->status = kPortOk;
  TransferJob unknown = job_on(pair.a(), kKindKermit);
  unknown.carrier_watch = 1;
  EXPECT_FALSE(progress_check(unknown));
  EXPECT_EQ(pair.a()->status, kPortOk);
}

TEST_F(JobTest, CleanupSendsTheCancelSequenceByKindOnceAndDiscardsTheAnswer) {
  const std::string cancel(reinterpret_cast<const char*>(kCancelSequence), kCancelSequenceLength);
  EXPECT_EQ(cancel, std::string(10, '\x18') + std::string(10, '\x08'));
  struct Case {
    uint8_t kind;
    bool with_block;
    bool cancels;
  };
  for (const Case c : {Case{kKindXmodem, false, true}, Case{kKindXmodem1k, true, true}, Case{kKindYmodem, false, true},
                       Case{kKindXmodem1kG, false, true}, Case{kKindYmodemG, true, true},
                       Case{kKindKermit, true, false}, Case{kKindZmodem, true, true}, Case{kKindZmodem, false, false}}) {
    SCOPED_TRACE(int(c.kind));
    PortPair line(4096);
    TransferJob job = job_on(line.a(), c.kind);
    ASSERT_TRUE(start_job(job));
    if (!c.with_block) job.block.reset();
    port_call(line.b(), &PortOperations::write_block, static_cast<const void*>("late answer"), int32_t{11});
    job.status = kErrorLimit;
    const uint32_t start = now();
    cleanup(job);
    EXPECT_EQ(line.transcript(End::A), c.cancels ? cancel : std::string());
    EXPECT_EQ(line.waiting(End::A), 0u);  // what came was discarded
    EXPECT_GE(now() - start, static_cast<uint32_t>(kCleanupQuietMs));
    EXPECT_EQ(job.block.get(), nullptr);
    // Again: nothing more is sent, no second wait.
    const uint32_t again = now();
    cleanup(job);
    EXPECT_EQ(line.transcript(End::A), c.cancels ? cancel : std::string());
    EXPECT_EQ(now(), again);
  }
}

// After a run that was stopped, the clean-up still sends the cancel; an
// abort keeps the quiet second that discards the other end's last bytes
// (the line stays in use), a close (the line goes) listens for nothing.
TEST_F(JobTest, AfterAStopTheQuietSecondIsKeptForAnAbortAndLeftOutForAClose) {
  const std::string cancel(reinterpret_cast<const char*>(kCancelSequence), kCancelSequenceLength);
  for (const uint8_t level : {kStopAbort, kStopClose}) {
    SCOPED_TRACE(int(level));
    PortPair line(4096);
    std::atomic<uint8_t> stop{kStopNone};
    line.a()->stop_request = &stop;
    TransferJob job = job_on(line.a(), kKindZmodem);
    ASSERT_TRUE(start_job(job));
    port_call(line.b(), &PortOperations::write_block, static_cast<const void*>("late answer"), int32_t{11});
    stop = level;
    job.status = kAbortedByUser;
    const uint32_t start = now();
    cleanup(job);
    EXPECT_EQ(line.transcript(End::A), cancel);
    if (level == kStopAbort) {
      EXPECT_GE(now() - start, static_cast<uint32_t>(kCleanupQuietMs));
      EXPECT_EQ(line.waiting(End::A), 0u) << "what came was discarded";
    } else {
      EXPECT_EQ(now(), start);
    }
    line.a()->stop_request = nullptr;
  }
}

// The end of a received file is reported with the file closed: the status
// hook hears of a file that is stored whole, or of one that is not (a full
// disk shows in the flush of the last buffered piece) with -607, and the run
// stops then.
struct FlushRefused {
  static ssize_t write(void*, const char*, size_t) {
    errno = ENOSPC;
    return -1;
  }
  static int close(void*) { return 0; }
  static std::FILE* open() { return ::fopencookie(nullptr, "wb", cookie_io_functions_t{nullptr, write, nullptr, close}); }
};

TEST_F(JobTest, AReceivedFileIsClosedAsItsEndIsReportedAndOneNotStoredStopsTheRun) {
  corvane::linedrv::testing::ScratchDir dir;
  struct Seen {
    int32_t event = -1, status = 1;
    bool open = true;
  };
  static Seen seen;
  for (const bool disk_full : {false, true}) {
    SCOPED_TRACE(disk_full ? "disk full" : "stored");
    TransferJob job = job_on(pair.a(), kKindKermit);
    job.file_name = "in.bin";
    ASSERT_TRUE(start_job(job));
    job.file = disk_full ? FlushRefused::open() : std::fopen(dir.file("in.bin").c_str(), "wb");
    ASSERT_NE(job.file, nullptr);
    ASSERT_EQ(std::fwrite("kept in the buffer", 1, 18, job.file), 18u);
    seen = Seen{};
    job.status_hook = [](TransferJob* j) {
      seen = Seen{j->event, j->status, j->file != nullptr};
      j->event = kEventProgress;
    };
    job.event = kEventFileEnd;
    TraceLog::take();
    EXPECT_EQ(progress_check(job), disk_full);
    EXPECT_EQ(seen.event, kEventFileEnd);
    EXPECT_FALSE(seen.open) << "closed before the hook heard of the end";
    EXPECT_EQ(seen.status, disk_full ? kFileWriteFailed : 0);
    EXPECT_EQ(job.status, disk_full ? kFileWriteFailed : 0);
    EXPECT_EQ(job.file, nullptr);
    if (disk_full) {
      EXPECT_EQ(job.block.get(), nullptr) << "cleaned up";
      EXPECT_EQ(TraceLog::take().at(0), "File could not be stored whole: in.bin");
    } else {
      EXPECT_EQ(dir.read("in.bin"), "kept in the buffer");
    }
    cleanup(job);
  }
  // A file being sent stays open through its end's report: the sender
  // closes it.
  dir.write("out.bin", "x");
  TransferJob sender = job_on(pair.a(), kKindZmodem);
  ASSERT_TRUE(start_job(sender));
  sender.sending = 1;
  sender.file = std::fopen(dir.file("out.bin").c_str(), "rb");
  sender.event = kEventFileEnd;
  EXPECT_FALSE(progress_check(sender));
  EXPECT_NE(sender.file, nullptr);
  cleanup(sender);
}

TEST_F(JobTest, CleanupAfterASuccessfulRunOnlyReleasesWhatIsHeld) {
  corvane::linedrv::testing::ScratchDir dir;
  dir.write("a.txt", "abc");
  TransferJob job = job_on(pair.a(), kKindXmodem);
  ASSERT_TRUE(start_job(job));
  job.file_list = make_walker((dir.path() + "/*.txt").c_str(), false);
  job.file = std::fopen(dir.file("a.txt").c_str(), "rb");
  job.sending = 1;
  cleanup(job);
  EXPECT_EQ(job.file, nullptr);
  EXPECT_EQ(job.file_list, nullptr);
  EXPECT_EQ(job.block.get(), nullptr);
  EXPECT_EQ(pair.offered(End::A), 0u);
  EXPECT_EQ(now(), 0u);
}

TEST_F(JobTest, TraceCutsAtEightyThreeCharactersAndNeedsAHook) {
  TransferJob job = job_on(pair.a());
  const std::string long_name(200, 'n');
  trace(job, "Opening file %s", long_name.c_str());
  const std::vector<std::string> got = TraceLog::take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ("Opening file " + long_name).substr(0, kTraceBufferSize - 1));
  job.trace = nullptr;
  trace(job, "nobody hears this");
  EXPECT_TRUE(TraceLog::take().empty());
}

}  // namespace
}  // namespace corvane::linedrv::testing
