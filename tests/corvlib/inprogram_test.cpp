// The in-program form: a failed start-up ends the program, the send-frame
// routine answers whether the frame was acknowledged, and SetReceiveProgress
// reports received files.
#include <gtest/gtest.h>

#include "corvlib/inprogram.h"
#include "platform/library_loader.h"
#include "tests/corvlib/corvlib_fixture.h"

namespace corvane::corvlib::testing {
namespace {

namespace ip = corvane::corvlib::inprogram;

// StartLibrary ends the process on failure, so it runs in a death-test child that must exit with
// code 1 and print the driver's message. The closing std::_Exit(0) turns a start-up that returns
// instead of exiting into a wrong exit code.
TEST(InProgramStartUp, MissingDriverEndsTheProgramWithItsMessage) {
  // The threadsafe style runs the child by re-executing the test binary rather than forking this
  // process as it stands.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeWorld::get().reset();
        platform::fail_library_load("LINEDRV.DLL");
        ip::StartLibrary();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "Error: Cannot load or locate LINEDRV.DLL");
}

class InProgram : public ::testing::Test {
 protected:
  // The library is started once for the whole suite, through TryStartLibrary, which answers
  // instead of ending the process.
  static void SetUpTestSuite() {
    FakeWorld::get().reset();
    ASSERT_TRUE(ip::TryStartLibrary());
  }
  void SetUp() override {
    FakeWorld::get().reset();
    // Each test gets a fresh fake world and the manual clock, so the unanswered send's timed waits
    // run on the test clock. TearDown puts the real clock back.
    platform::set_clock(&clock_);
  }
  void TearDown() override { platform::set_clock(nullptr); }
  platform::ManualClock clock_;
};

TEST_F(InProgram, SendFrameAnswersWhetherItWasAcknowledged) {
  FakeWorld::get().add_port(4);
  FakeWorld::get().inject(4, answer_bytes('A', 1));
  // Only the first frame finds the injected 'A' answer for sequence 1. Nothing is injected for the
  // second, so it is never acknowledged and returns false.
  EXPECT_TRUE(ip::COM_SENDFRAME(4, 500, "Testing Frame Send!"));
  EXPECT_FALSE(ip::COM_SENDFRAME(4, 500, "nobody answers"));
  // The in-program form sends any byte, zero included.
  FakeWorld::get().take_written(4);
  // The explicit length 3 keeps the embedded zero that a C string would stop at.
  ip::COM_SENDFRAME_FAST(4, 3, std::string("a\0b", 3));
  EXPECT_EQ(sent_frames(FakeWorld::get().written(4)).at(0).data, std::string("a\0b", 3));
}

TEST_F(InProgram, ReceiveProgressReportsAFileFromStartToEnd) {
  FakeWorld::get().wire(12, 12);  // the port receives its own file
  TempDir src, dst;
  write_file(src.file("prog.bin"), random_bytes(600, 41));
  ip::COM_SETRECEIVEDIRECTORY(dst.path());
  std::vector<std::pair<int, int32_t>> seen;
  // The expected list shows kind 0 reports at 0, at each 250 bytes and at the file's end (600),
  // then a single kind 1 report.
  ip::SetReceiveProgress([&](uint8_t kind, const ShortString&, int32_t, int32_t pos) { seen.push_back({kind, pos}); });
  ip::COM_SENDFILE(12, src.file("prog.bin"), nullptr, nullptr, nullptr);
  // The callback holds `seen` by reference, so it is cleared before `seen` goes out of scope.
  ip::SetReceiveProgress(nullptr);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int32_t>>{{0, 0}, {0, 250}, {0, 500}, {0, 600}, {1, 0}}));
  EXPECT_EQ(read_file(dst.file("prog.bin")), read_file(src.file("prog.bin")));
}

TEST_F(InProgram, FrameDataIsALengthPrefixedString) {
  FakeWorld::get().add_port(6);
  FakeWorld::get().inject(6, frame_bytes(1, 88, "payload"));
  ASSERT_TRUE(ip::COM_FRAMEREADY(6));
  FrameRecord r{};
  ip::COM_REMOVEFRAME(r, 6);
  EXPECT_EQ(ip::frame_data(r).str(), "payload");
}

}  // namespace
}  // namespace corvane::corvlib::testing
