// The receiving side of the bi-directional transfer, driven by scripted
// frames: position answers and their repeat counts, names kept inside the
// receive directory, the receive directory and its probe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "corvlib/transfer_files.h"
#include "platform/paths.h"
#include "tests/corvlib/corvlib_fixture.h"

namespace corvane::corvlib::testing {
namespace {

struct Progress {
  int kind;
  std::string name;
  int32_t size, position;
};

class TransferReceive : public CorvlibTest {
 protected:
  void SetUp() override {
    CorvlibTest::SetUp();
    lib_.set_receive_directory(ShortString(dir_.path()));
    lib_.set_receive_progress([this](uint8_t kind, const ShortString& name, int32_t size, int32_t pos) {
      progress_.push_back({kind, name.str(), size, pos});
    });
  }
  void feed(const std::vector<uint8_t>& b) {
    world().inject(kPort, b);
    lib_.receive_data(kPort);
  }
  void send(int32_t command, const std::string& data, bool good = true) {
    feed(frame_bytes(seq_, command, data, good));
    seq_ = uint8_t((seq_ + 1) % 10);
  }
  void block(int32_t command, int32_t position, const std::string& data, bool good = true) {
    send(command, le32(position) + data, good);
  }
  // The transfer frames this side answered with (acknowledgements left out).
  std::vector<std::pair<int32_t, int32_t>> answers() {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const auto& f : sent_frames(world().take_written(kPort)))
      out.push_back({f.command, f.data.size() >= 4 ? position_in(f.data) : -1});
    return out;
  }
  PortState& ps() { return *lib_.existing_port(kPort); }

  TempDir dir_;
  std::vector<Progress> progress_;
  uint8_t seq_ = 1;
};

using Answers = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(TransferReceive, FileArrivesWithProgressAndEnd) {
  send(kFileBegin, "DATA.BIN;300");
  block(kFileData, 0, std::string(250, 'a'));
  block(kFileData, 250, std::string(50, 'b'));
  send(kFileEnd, "");
  EXPECT_EQ(answers(), (Answers{{kFileAck, 250}, {kFileAck, 300}}));
  EXPECT_EQ(read_file(dir_.file("DATA.BIN")), std::string(250, 'a') + std::string(50, 'b'));
  ASSERT_EQ(progress_.size(), 4u);
  EXPECT_EQ(progress_[0].name, "DATA.BIN");
  EXPECT_EQ(progress_[0].size, 300);
  EXPECT_EQ(progress_[0].position, 0);
  EXPECT_EQ(progress_[2].position, 300);
  EXPECT_EQ(progress_[3].kind, 1);
  EXPECT_EQ(progress_[3].name, "");
  EXPECT_LT(ps().regular_receive.fd, 0);
}

TEST_F(TransferReceive, BlockAheadGetsRewindThenEightPositionsThenRewind) {
  send(kFileBegin, "R.BIN;1000");
  block(kFileData, 0, std::string(250, 'x'));
  answers();
  for (int i = 0; i < 10; ++i) block(kFileData, 500, std::string(250, 'y'));
  Answers expected = {{kFileRewind, 250}};
  for (int i = 0; i < 8; ++i) expected.push_back({kFilePosition, 250});
  expected.push_back({kFileRewind, 250});
  EXPECT_EQ(answers(), expected);
}

TEST_F(TransferReceive, RepeatedOldBlockIsNeverWrittenTwice) {
  send(kFileBegin, "O.BIN;500");
  block(kFileData, 0, std::string(250, 'x'));
  answers();
  for (int i = 0; i < 10; ++i) block(kFileData, 0, std::string(250, 'z'));
  Answers expected;  // the first repeat starts the count and gets no answer
  for (int i = 0; i < 8; ++i) expected.push_back({kFilePosition, 250});
  EXPECT_EQ(answers(), expected);
  EXPECT_EQ(read_file(dir_.file("O.BIN")), std::string(250, 'x'));
}

TEST_F(TransferReceive, DamagedBlockGetsThePositionReport) {
  send(kFileBegin, "D.BIN;500");
  block(kFileData, 0, std::string(250, 'x'), false);
  EXPECT_EQ(answers(), (Answers{{kFilePosition, 0}}));
  block(kQuickData, 0, "q", false);
  EXPECT_EQ(answers(), (Answers{{kQuickPosition, 0}}));
}

TEST_F(TransferReceive, NameWithoutSemicolonIsTheWholeDataWithSizeZero) {
  const std::string long_name = std::string(60, 'n');
  send(kFileBegin, long_name);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_[0].name, std::string(50, 'n'));
  EXPECT_EQ(progress_[0].size, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.file(std::string(50, 'n'))));
}

TEST_F(TransferReceive, DigitsAfterTheSemicolonAreTheSize) {
  send(kFileBegin, "S.TXT;1x2y3");
  EXPECT_EQ(progress_.at(0).size, 123);
}

TEST_F(TransferReceive, FileThatCannotBeCreatedWarnsAndAbortsTheSender) {
  lib_.set_receive_directory(ShortString(dir_.path()));
  std::filesystem::remove_all(dir_.path());
  send(kFileBegin, "LOST.BIN;10");
  const auto b = boxes();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].text, "Warning: Could not create File [" + dir_.path() + "\\LOST.BIN]");
  EXPECT_EQ(b[0].caption, "Warning");
  EXPECT_EQ(b[0].icon, platform::BoxIcon::Warning);
  EXPECT_EQ(answers(), (Answers{{kFileAbort, -1}}));
  // Data that arrives anyway advances the position without being stored.
  block(kFileData, 0, "0123456789");
  EXPECT_EQ(answers(), (Answers{{kFileAbort, -1}, {kFileAck, 10}}));
}

struct NameCase {
  std::string received;
  std::string stored;  // empty: refused
};

class ReceivedName : public TransferReceive, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ReceivedName, NeverLeavesTheReceiveDirectory) {
  TempDir outside;
  const std::string escape = std::filesystem::relative(outside.path(), dir_.path()).string();
  std::string received = GetParam().received;
  const size_t at = received.find("OUT");
  if (at != std::string::npos) received.replace(at, 3, escape);
  send(kFileBegin, received + ";4");
  block(kFileData, 0, "data");
  send(kFileEnd, "");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) made.push_back(e.path().filename().string());
  if (GetParam().stored.empty()) {
    EXPECT_TRUE(made.empty());
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].caption, "Warning");
  } else {
    EXPECT_EQ(made, std::vector<std::string>{GetParam().stored});
    EXPECT_EQ(read_file(dir_.file(GetParam().stored)), "data");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReceivedName,
    ::testing::Values(NameCase{"PLAIN.TXT", "PLAIN.TXT"}, NameCase{"OUT/evil.txt", "evil.txt"},
                      NameCase{"..\\..\\evil.txt", "evil.txt"}, NameCase{"/etc/evil.txt", "evil.txt"},
                      NameCase{"C:\\WINDOWS\\evil.txt", "evil.txt"}, NameCase{"C:evil.txt", "evil.txt"},
                      NameCase{"trail.txt  ", "trail.txt"}, NameCase{"..", ""}, NameCase{"OUT/..", ""},
                      NameCase{"sub/", ""}, NameCase{std::string("zero\0/../x", 10), "zero"}));

TEST_F(TransferReceive, QuickReceiverNamesTheFileWithoutSemicolonAndSize) {
  send(kQuickBegin, "QUICK.TXT;5");
  block(kQuickData, 0, "hello");
  send(kQuickEnd, "");
  EXPECT_EQ(read_file(dir_.file("QUICK.TXT")), "hello");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("QUICK.TXT;5")));
  EXPECT_TRUE(progress_.empty());  // the quick kind reports nothing
  EXPECT_LT(ps().quick_receive.fd, 0);
}

TEST_F(TransferReceive, QuickReceiverAnswersRewindAndPositionOrPositionAlone) {
  send(kQuickBegin, "Q.BIN;1000");
  block(kQuickData, 0, std::string(250, 'x'));
  EXPECT_EQ(answers(), (Answers{{kQuickAck, 250}}));
  for (int i = 0; i < 10; ++i) block(kQuickData, 500, "y");
  Answers expected = {{kQuickRewind, 250}, {kQuickPosition, 250}};
  for (int i = 0; i < 8; ++i) expected.push_back({kQuickPosition, 250});
  expected.push_back({kQuickRewind, 250});
  expected.push_back({kQuickPosition, 250});
  EXPECT_EQ(answers(), expected);
}

TEST_F(TransferReceive, PositionReportsAndAbortsSetTheSendersFlags) {
  feed(frame_bytes(3, kFileAck, le32(750)));
  feed(frame_bytes(4, kFileRewind, le32(500)));
  feed(frame_bytes(5, kFilePosition, le32(250)));
  EXPECT_EQ(ps().file_ack_flag[3], 1);
  EXPECT_EQ(ps().file_report_position[3], 750);
  EXPECT_EQ(ps().file_rewind_flag[4], 1);
  EXPECT_EQ(ps().file_report_position[4], 500);
  EXPECT_EQ(ps().file_position_flag, 1);
  EXPECT_EQ(ps().file_position_position, 250);
  feed(frame_bytes(0, kQuickRewind, le32(99)));
  EXPECT_EQ(ps().sequence, 2);  // raised to 2
  EXPECT_EQ(ps().quick_rewind_flag[2], 1);
  EXPECT_EQ(ps().quick_rewind_position[2], 99);
  feed(frame_bytes(1, kQuickAck, le32(77)));
  EXPECT_EQ(ps().quick_flag, 1);
  EXPECT_EQ(ps().quick_position, 77);
  feed(frame_bytes(6, kFileAbort, ""));
  feed(frame_bytes(7, kQuickAbort, ""));
  EXPECT_EQ(ps().stop_regular, 1);
  EXPECT_EQ(ps().stop_quick, 1);
}

class ReceiveDirectory : public CorvlibTest {};

TEST_F(ReceiveDirectory, GetsItsBackslashIsMadeAndProbed) {
  TempDir base;
  const std::string dir = base.file("Download");
  lib_.set_receive_directory(ShortString(dir));
  EXPECT_EQ(lib_.receive_directory().str(), dir + "\\");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_FALSE(std::filesystem::exists(dir + "/ABC"));  // the probe is removed
  EXPECT_TRUE(boxes().empty());
}

TEST_F(ReceiveDirectory, ExistingProbeFileIsLeftAlone) {
  TempDir dir;
  write_file(dir.file("ABC"), "mine");
  lib_.set_receive_directory(ShortString(dir.path() + "\\"));
  EXPECT_EQ(read_file(dir.file("ABC")), "mine");
}

TEST_F(ReceiveDirectory, EmptyTextIsRefusedWithItsBox) {
  lib_.set_receive_directory(ShortString(""));
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "No Directory");
  EXPECT_EQ(boxes()[0].caption, "No Receive Directory Specified");
  EXPECT_EQ(lib_.receive_directory().str(), "");
}

TEST_F(ReceiveDirectory, UnusableDirectoryIsReported) {
  TempDir base;
  lib_.set_receive_directory(ShortString(base.file("no/such/deep")));
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "Directory");
  EXPECT_EQ(boxes()[0].caption, "Could not create receive directory!");
}

TEST_F(ReceiveDirectory, DriveLettersMapThroughThePlatform) {
  TempDir drive;
  ::setenv("CORVANE_DRIVE_Q", drive.path().c_str(), 1);
  lib_.set_receive_directory(ShortString("Q:\\DownLoad"));
  EXPECT_TRUE(std::filesystem::is_directory(drive.file("DownLoad")));
  EXPECT_TRUE(boxes().empty());
  ::unsetenv("CORVANE_DRIVE_Q");
}

TEST_F(ReceiveDirectory, ReceiveFilesMakesItTheCurrentDirectory) {
  TempDir dir;
  const auto before = std::filesystem::current_path();
  lib_.set_receive_directory(ShortString(dir.path()));
  lib_.receive_files(1, 4, ShortString(""), nullptr);
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(dir.path()));
  std::filesystem::current_path(before);
  bool called = false;
  for (const auto& c : world().calls()) called |= c.entry == "DRVCOM_RECEIVE_FILES";
  EXPECT_TRUE(called);
}

struct BaseCase {
  std::string file, announced;
};
class BaseName : public ::testing::TestWithParam<BaseCase> {};

TEST_P(BaseName, IsCutToEightPlusThree) { EXPECT_EQ(files::base_name(GetParam().file), GetParam().announced); }

INSTANTIATE_TEST_SUITE_P(Files, BaseName,
                         ::testing::Values(BaseCase{"C:\\DATA\\REPORTFILE.TEXT", "REPORTFI.TEX"},
                                           BaseCase{"/home/u/reportfile.text", "reportfi.tex"},
                                           BaseCase{"C:TESTSEND.ZIP", "TESTSEND.ZIP"},
                                           BaseCase{"NOEXTENSIONNAME", "NOEXTENS"},
                                           BaseCase{"A .B  ", "A.B"}, BaseCase{"LPT1:", "LPT1:"},
                                           BaseCase{"x.tar.gz", "x.tar"}));

}  // namespace
}  // namespace corvane::corvlib::testing
