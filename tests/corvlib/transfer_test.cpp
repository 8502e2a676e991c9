// The bi-directional transfer end to end between two library instances on
// their own threads: files both ways at once, through a clean and a lossy
// relay, the quick kind, stopping, and the sender's file handling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/message_box.h"
#include "tests/corvlib/corvlib_fixture.h"
#include "tests/corvlib/fast_forward_clock.h"
#include "tests/corvlib/two_sides.h"

namespace corvane::corvlib::testing {
namespace {

// Port numbers of the two sides, wired to each other in the fake world.
constexpr int32_t kA = 512;
constexpr int32_t kB = 99;

// Each side runs its own library instance on its own thread through run_two_sides. Only A's writes
// are recorded, so frame checks read written(kA).
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeWorld::get().reset();
    FakeWorld::get().set_logging(false);
    FakeWorld::get().wire(kA, kB);
    FakeWorld::get().set_record(kA, true);
    // The box presenter and the clock are global to the platform layer. TearDown clears both so
    // later tests do not use this fixture's objects after it is gone.
    platform::set_box_presenter(&boxes_);
    platform::set_clock(&clock_);
    a_.port = kA;
    b_.port = kB;
    a_.receive_dir = dir_a_.path();
    b_.receive_dir = dir_b_.path();
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    platform::set_box_presenter(nullptr);
  }
  // A file to send from side s (its own source folder).
  std::string source(TempDir& where, const std::string& name, const std::string& content) {
    write_file(where.file(name), content);
    return where.file(name);
  }
  // The length is checked apart from the digest so a size mismatch is reported plainly, for files
  // of up to several megabytes.
  void expect_arrived(const std::string& dir, const std::string& name, const std::string& content) {
    const std::string got = read_file(dir + "/" + name);
    EXPECT_EQ(got.size(), content.size()) << name;
    EXPECT_EQ(digest(got), digest(content)) << name;
  }

  FastForwardClock clock_{2};
  platform::CapturingPresenter boxes_;
  TempDir dir_a_, dir_b_, src_a_, src_b_;
  Side a_, b_;
};

class BothWays : public Transfer, public ::testing::WithParamInterface<size_t> {};

TEST_P(BothWays, FilesCrossIdenticalWithProgress) {
  const size_t size = GetParam();
  const std::string one = random_bytes(size, 1), two = random_bytes(size, 2);
  a_.send_file = source(src_a_, "alpha.bin", one);
  b_.send_file = source(src_b_, "beta.bin", two);
  // Both sides send and both expect to receive, so files cross in both directions at once.
  a_.expect_receive = b_.expect_receive = true;
  ASSERT_TRUE(run_two_sides(a_, b_));
  expect_arrived(dir_b_.path(), "alpha.bin", one);
  expect_arrived(dir_a_.path(), "beta.bin", two);
  for (Side* s : {&a_, &b_}) {
    ASSERT_FALSE(s->sent.empty());
    EXPECT_EQ(s->sent.front().position, 0);
    // The last send report names the whole file, both as position and as size.
    EXPECT_EQ(s->sent.back().position, int32_t(size));
    EXPECT_EQ(s->sent.back().size, int32_t(size));
    ASSERT_GE(s->received.size(), 2u);
    EXPECT_EQ(s->received.front().kind, 0);
    EXPECT_EQ(s->received.front().size, int32_t(size));
    EXPECT_EQ(s->received.front().position, 0);
    // The last receive report is the end; the one before it reaches the full size.
    EXPECT_EQ(s->received[s->received.size() - 2].position, int32_t(size));
    EXPECT_TRUE(s->receive_ended);
  }
  EXPECT_EQ(a_.received.front().name, "beta.bin");
  EXPECT_TRUE(boxes_.boxes().empty());
}

// 0 is an empty file, 251 is one full 250-byte block plus one byte, and 5 << 20 is 5 MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, BothWays, ::testing::Values(size_t{0}, size_t{251}, size_t{5} << 20));

TEST_F(Transfer, BlocksOnTheWireFollowTheFile) {
  a_.send_file = source(src_a_, "small.bin", random_bytes(251, 3));
  b_.expect_receive = true;
  ASSERT_TRUE(run_two_sides(a_, b_));
  std::vector<std::pair<int32_t, size_t>> blocks;
  std::vector<int32_t> commands;
  for (const auto& f : sent_frames(FakeWorld::get().written(kA))) {
    // Each block's length is the frame data minus its four position bytes. For 251 bytes that
    // gives 250 at 0 and 1 at 250.
    if (f.command == kFileData) blocks.push_back({position_in(f.data), f.data.size() - 4});
    if (f.command == kFileBegin) {
      EXPECT_EQ(f.data, "small.bin;251");
    }
    if (f.command != kFileData) commands.push_back(f.command);
  }
  EXPECT_EQ(blocks, (std::vector<std::pair<int32_t, size_t>>{{0, 250}, {250, 1}}));
  // Apart from data, A's own frames are just the begin and the end.
  EXPECT_EQ(commands, (std::vector<int32_t>{kFileBegin, kFileEnd}));
}

TEST_F(Transfer, AFullWindowWaitsOnlyUntilTheReceiverAnswers) {
  // 400 blocks of 250 bytes: 40 full windows of 2500 bytes. A window poll
  // that always ran its whole 100 ms would take at least 4 s of clock time;
  // one that ends at the receiver's answer takes a small part of that.
  const size_t size = 100000;
  a_.send_file = source(src_a_, "window.bin", random_bytes(size, 9));
  b_.expect_receive = true;
  uint32_t first = 0, last = 0;
  a_.on_send_progress = [&](Library&, const ProgressCall& p) {
    const uint32_t now = platform::clock().tick_ms();
    if (first == 0) first = now;
    // Records the first progress time and the time the full size is reached; 400 blocks span that
    // interval.
    if (p.position == int32_t(size) && last == 0) last = now;
  };
  ASSERT_TRUE(run_two_sides(a_, b_));
  expect_arrived(dir_b_.path(), "window.bin", read_file(src_a_.file("window.bin")));
  ASSERT_NE(last, 0u);
  EXPECT_LT(last - first, 2000u);
}

TEST_F(Transfer, EmptyFileIsAnnouncedAndEndedWithoutData) {
  a_.send_file = source(src_a_, "empty.txt", "");
  b_.expect_receive = true;
  ASSERT_TRUE(run_two_sides(a_, b_));
  std::vector<std::pair<int32_t, std::string>> frames;
  for (const auto& f : sent_frames(FakeWorld::get().written(kA))) frames.push_back({f.command, f.data});
  // An empty file sends no data frame at all: the begin announces size 0 and the end follows it
  // directly.
  EXPECT_EQ(frames, (std::vector<std::pair<int32_t, std::string>>{{kFileBegin, "empty.txt;0"}, {kFileEnd, ""}}));
  EXPECT_TRUE(std::filesystem::exists(dir_b_.file("empty.txt")));
}

TEST_F(Transfer, LossyRelayStillDeliversBothFilesIdentical) {
  // One byte in 10000 is lost or damaged, in both directions.
  FakeWorld::get().set_faults(kA, 50, 50, 11);
  FakeWorld::get().set_faults(kB, 50, 50, 12);
  const std::string one = random_bytes(size_t{5} << 20, 4), two = random_bytes(size_t{5} << 20, 5);
  a_.send_file = source(src_a_, "lossy1.bin", one);
  b_.send_file = source(src_b_, "lossy2.bin", two);
  // Neither side sets expect_receive, unlike the other two-sided tests.
  ASSERT_TRUE(run_two_sides(a_, b_));
  expect_arrived(dir_b_.path(), "lossy1.bin", one);
  expect_arrived(dir_a_.path(), "lossy2.bin", two);
  // More than 100 faults in each direction shows the relay did damage the traffic the files
  // crossed.
  EXPECT_GT(FakeWorld::get().faults(kA), 100u);
  EXPECT_GT(FakeWorld::get().faults(kB), 100u);
  EXPECT_EQ(a_.sent.back().position, int32_t(one.size()));
  EXPECT_EQ(b_.sent.back().position, int32_t(two.size()));
}

TEST_F(Transfer, QuickAndRegularRunTogether) {
  const std::string one = random_bytes(100000, 6), two = random_bytes(70000, 7);
  a_.send_file = source(src_a_, "quick.bin", one);
  a_.quick = true;
  b_.send_file = source(src_b_, "regular.bin", two);
  a_.expect_receive = true;
  ASSERT_TRUE(run_two_sides(a_, b_));
  expect_arrived(dir_b_.path(), "quick.bin", one);
  expect_arrived(dir_a_.path(), "regular.bin", two);
  // The quick receiver on B reports nothing either, so both progress lists stay empty.
  EXPECT_TRUE(a_.sent.empty());     // the quick sender reports no progress
  EXPECT_TRUE(b_.received.empty());
}

TEST_F(Transfer, AbortFromThePeerStopsTheSenderAndEndStillFollows) {
  const std::string one = random_bytes(400000, 8);
  a_.send_file = source(src_a_, "abort.bin", one);
  b_.expect_receive = true;
  b_.on_receive_progress = [](Library& lib, const ProgressCall& p) {
    // Regular blocks advance by 250 bytes, so this window of positions catches a single report,
    // and B sends the abort from inside its own progress callback.
    if (p.kind == 0 && p.position >= 5000 && p.position < 5250) lib.send_frame_fast(kB, kFileAbort, ShortString());
  };
  ASSERT_TRUE(run_two_sides(a_, b_));
  EXPECT_TRUE(b_.receive_ended);  // FILE_END arrived
  // A stopped early yet still sent FILE_END, leaving a shorter file at B.
  EXPECT_LT(read_file(dir_b_.file("abort.bin")).size(), one.size());
  EXPECT_LT(a_.sent.back().position, int32_t(one.size()));
}

TEST_F(Transfer, LocalStopEndsTheSend) {
  a_.send_file = source(src_a_, "stop.bin", random_bytes(400000, 9));
  b_.expect_receive = true;
  a_.on_send_progress = [](Library& lib, const ProgressCall& p) {
    // The stop is requested from inside A's own send progress callback once 10000 bytes have gone.
    if (p.position >= 10000) lib.stop_transfer(kA);
  };
  ASSERT_TRUE(run_two_sides(a_, b_));
  EXPECT_TRUE(b_.receive_ended);
  EXPECT_LT(a_.sent.back().position, 400000);
}

TEST_F(Transfer, SecondSendOnTheSamePortIsRefusedWhileOneRuns) {
  a_.send_file = source(src_a_, "first.bin", random_bytes(20000, 10));
  const std::string second = source(src_a_, "second.bin", "2");
  b_.expect_receive = true;
  bool busy_seen = false;
  a_.on_send_progress = [&](Library& lib, const ProgressCall&) {
    // The second send is tried from within every progress call of the first.
    busy_seen |= lib.transfer_in_progress(kA);
    lib.send_file(kA, ShortString(second), nullptr, nullptr, nullptr);
  };
  ASSERT_TRUE(run_two_sides(a_, b_));
  EXPECT_TRUE(busy_seen);
  EXPECT_FALSE(std::filesystem::exists(dir_b_.file("second.bin")));
  int begins = 0;
  for (const auto& f : sent_frames(FakeWorld::get().written(kA))) begins += f.command == kFileBegin;
  // Only one FILE_BEGIN appears on the wire, so each refused send wrote nothing.
  EXPECT_EQ(begins, 1);
}

// The access mode of the descriptor open on path, from /proc.
int open_mode_of(const std::string& path) {
  // Scans this process's descriptors for one whose link resolves to the file. It reads the octal
  // "flags:" field from its fdinfo entry and keeps only the access-mode bits. It returns -1 when
  // no descriptor is open on the path.
  const auto target = std::filesystem::canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) != target) continue;
    const std::string info = read_file("/proc/self/fdinfo/" + e.path().filename().string());
    const size_t at = info.find("flags:");
    return int(std::stoul(info.substr(at + 6), nullptr, 8) & O_ACCMODE);
  }
  return -1;
}

TEST_F(Transfer, FileToSendIsOpenedForReadingOnly) {
  a_.send_file = source(src_a_, "readonly.bin", random_bytes(3000, 11));
  ::chmod(a_.send_file.c_str(), 0444);
  b_.expect_receive = true;
  int mode = -2;
  a_.on_send_progress = [&](Library&, const ProgressCall& p) {
    // -2 marks "not yet measured", so the mode is read once, at the first report after data has
    // moved.
    if (p.position > 0 && mode == -2) mode = open_mode_of(a_.send_file);
  };
  ASSERT_TRUE(run_two_sides(a_, b_));
  EXPECT_EQ(mode, O_RDONLY);
  expect_arrived(dir_b_.path(), "readonly.bin", read_file(a_.send_file));
}

TEST_F(Transfer, LongPathsAreUsedWhole) {
  // Far beyond 70 characters on both sides.
  const std::string deep_src = src_a_.path() + "/" + std::string(60, 's') + "/" + std::string(60, 't');
  const std::string deep_dst = dir_b_.path() + "/" + std::string(60, 'r') + "/" + std::string(60, 'u');
  std::filesystem::create_directories(deep_src);
  std::filesystem::create_directories(deep_dst);
  const std::string content = random_bytes(1000, 12);
  a_.send_file = deep_src + "/longpath.bin";
  write_file(a_.send_file, content);
  b_.receive_dir = deep_dst;
  b_.expect_receive = true;
  ASSERT_TRUE(run_two_sides(a_, b_));
  expect_arrived(deep_dst, "longpath.bin", content);
}

class SenderAlone : public CorvlibTest {};

TEST_F(SenderAlone, NoCarrierOrNoFileSendsNothing) {
  TempDir src;
  write_file(src.file("x.bin"), "abc");
  int calls = 0;
  auto count = [&](uint8_t, const ShortString&, int32_t, int32_t) { ++calls; };
  // Without carrier, send_file writes nothing and reports nothing.
  world().set_carrier(kPort, false);
  lib_.send_file(kPort, ShortString(src.file("x.bin")), nullptr, nullptr, count);
  world().set_carrier(kPort, true);
  // With carrier back, a file that does not exist is refused the same way.
  lib_.send_file(kPort, ShortString(src.file("missing.bin")), nullptr, nullptr, count);
  EXPECT_TRUE(world().written(kPort).empty());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(lib_.transfer_in_progress(kPort));
}

TEST_F(SenderAlone, SilentPeerMakesTheSenderGiveUpAndHangUp) {
  TempDir src;
  write_file(src.file("s.bin"), random_bytes(5000, 13));
  // No peer answers on this port, so send_file runs until it gives up.
  lib_.send_file(kPort, ShortString(src.file("s.bin")), nullptr, nullptr, nullptr);
  const auto w = world().written(kPort);
  const std::string text(w.begin(), w.end());
  // "+++" is looked for in the raw bytes, outside any frame.
  EXPECT_NE(text.find("+++"), std::string::npos);
  auto frames = sent_frames(w);
  ASSERT_FALSE(frames.empty());
  // Even after giving up, the last frame sent is FILE_END.
  EXPECT_EQ(frames.back().command, kFileEnd);
  // It went back to the acknowledged position and sent the first blocks again.
  int from_start = 0;
  for (const auto& f : frames) from_start += f.command == kFileData && position_in(f.data) == 0;
  EXPECT_GT(from_start, 1);
}

}  // namespace
}  // namespace corvane::corvlib::testing
