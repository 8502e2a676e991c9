// Tests of the event log: time stamps, the error-name filling and the writer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/event_log.h"

namespace corvane::platform {
namespace {

// A local time and the exact stamp log_time_stamp must make of it.
struct StampCase {
  LocalTime time;
  const char* stamp;
};
// gtest names a failing case by its expected stamp.
std::ostream& operator<<(std::ostream& os, const StampCase& c) { return os << c.stamp; }


class TimeStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimeStamp, HasTheLogFormat) { EXPECT_EQ(log_time_stamp(GetParam().time), GetParam().stamp); }

// Year 100 prints whole rather than wrapped, single-digit month and hour are padded with a space,
// minutes keep their leading zero, and every stamp ends in one space.
INSTANTIATE_TEST_SUITE_P(Dates, TimeStamp,
                         ::testing::Values(StampCase{{99, 12, 31, 23, 59, 30, 0}, "12/31/99 23:59 "},
                                           StampCase{{100, 1, 1, 0, 0, 0, 0}, " 1/01/100  0:00 "},
                                           StampCase{{95, 7, 4, 9, 5, 0, 0}, " 7/04/95  9:05 "}));

// Only the first %s takes the name; %% becomes %, and later %s, %d and a lone trailing % stay as
// written.
TEST(FillName, FillsOnePlaceholderAndHalvesPercentSigns) {
  EXPECT_EQ(fill_name("    Failed Bind socket! %s\r\n", ""), "    Failed Bind socket! \r\n");
  EXPECT_EQ(fill_name("Error %s: Port 4 Failed on Bind.\r\n", "WSAEADDRINUSE"),
            "Error WSAEADDRINUSE: Port 4 Failed on Bind.\r\n");
  EXPECT_EQ(fill_name("100%% %s %s %d", "X"), "100% X %s %d");
  EXPECT_EQ(fill_name("no placeholder\r\n", "X"), "no placeholder\r\n");
  EXPECT_EQ(fill_name("trailing %", "X"), "trailing %");
}

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/corvane_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/IPLOG";
    // Every stamp comes from this fixed manual time; TearDown puts the default clock back.
    set_clock(&manual);
  }
  void TearDown() override {
    set_clock(nullptr);
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string contents() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ManualClock manual{LocalTime{95, 7, 4, 9, 5, 0, 0}};
  std::string dir, path;
};

// 10048 is filled in as WSAEADDRINUSE and 0 fills in nothing, while the two-text record gets one
// stamp before both texts.
TEST_F(EventLog, AppendsStampedRecordsWithTheErrorName) {
  log_socket_event(path, "    Failed Bind socket! %s\r\n", 10048);
  log_socket_event(path, "    Failed Bind socket! %s\r\n", 0);
  append_log_record(path, "Remote caller IP address: 127.  0.  0.  1\r\n", "    Connect to TELN3.\r\n");
  EXPECT_EQ(contents(),
            " 7/04/95  9:05     Failed Bind socket! WSAEADDRINUSE\r\n"
            " 7/04/95  9:05     Failed Bind socket! \r\n"
            " 7/04/95  9:05 Remote caller IP address: 127.  0.  0.  1\r\n    Connect to TELN3.\r\n");
}

// For this code not even an empty file is created, with or without a placeholder.
TEST_F(EventLog, WouldBlockWritesNothing) {
  log_socket_event(path, "anything %s\r\n", 10035);
  log_socket_event(path, "no placeholder\r\n", 10035);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

// Of 100 characters, 79 are kept after the stamp, and no line end is added.
TEST_F(EventLog, TextIsCutTo79Characters) {
  std::string text(100, 'a');
  append_log_record(path, text);
  EXPECT_EQ(contents(), " 7/04/95  9:05 " + std::string(79, 'a'));
}

// Each call returns without error, and no missing directory is created on the way.
TEST_F(EventLog, UnwritablePlacesAreSkippedSilently) {
  log_socket_event(dir + "/missing/dir/log", "x %s", 10054);
  append_log_record(dir, "a directory is no log");
  append_log_record("", "no log at all");
  append_log_record("/" + std::string(5000, 'x') + "/log", "path too long");
  EXPECT_EQ(access((dir + "/missing").c_str(), F_OK), -1);
}

// CORVANE_DRIVE_Q maps q: to the test directory and the lower-case iplog reaches the existing
// IPLOG, so both records share one file.
TEST_F(EventLog, WindowsFormPathReachesTheExistingFileInTheDriveDirectory) {
  append_log_record(path, "first\r\n");
  setenv("CORVANE_DRIVE_Q", dir.c_str(), 1);
  append_log_record("q:\\iplog", "second\r\n");
  unsetenv("CORVANE_DRIVE_Q");
  EXPECT_EQ(contents(), " 7/04/95  9:05 first\r\n 7/04/95  9:05 second\r\n");
}

}  // namespace
}  // namespace corvane::platform
