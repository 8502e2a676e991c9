// Load and unload, the telnet start-up's configuration and listener start,
// and the telnet log writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "corvane/linedrv.h"
#include "linedrv/line/bridge.h"
#include "linedrv/front/driver_lifecycle.h"
#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/telnet_log.h"
#include "linedrv/telnet/telnet_startup.h"
#include "platform/clock.h"
#include "platform/library_loader.h"
#include "platform/message_box.h"
#include "tests/linedrv/test_support.h"
#include "tests/support/exact_paths.h"
#include "tests/support/linedrv_seams.h"

namespace corvane::linedrv {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

// Base fixture for the load tests. Every test ends by clearing library faults and then unloading
// the driver, so a failing library or hidden entry set up by one test cannot refuse the next
// test's load.
class LoadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // This must run before the unload, so the next SetUp or `load_driver` sees the real bridge
    // library again.
    platform::clear_library_faults();
    unload_driver();
  }
  // Captures every message box shown while the fixture lives. Tests can then check that a load was
  // quiet, or that exactly one box appeared with the expected text, caption, icon and owner.
  platform::ScopedCapture boxes;
};

// A good load shows no box and fills all three bridge entries. A `MappedBuffer` reads back the
// mapped value and counts as one held mapping only while it is in scope. Unload clears the loaded
// flag and the bridge entries.
TEST_F(LoadTest, LoadBindsTheBridgeQuietly) {
  ASSERT_TRUE(load_driver());
  EXPECT_TRUE(driver_loaded());
  EXPECT_TRUE(boxes.capture.boxes().empty());
  EXPECT_NE(bridge().map, nullptr);
  EXPECT_NE(bridge().release, nullptr);
  EXPECT_NE(bridge().handle32, nullptr);
  // The value 42 is mapped through the bridge and read back through the mapping, so the test
  // proves the address round-trips and is not just non-null.
  int value = 42;
  {
    MappedBuffer mapped(&value, sizeof value);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*static_cast<int*>(mapped.get()), 42);
    EXPECT_EQ(platform::bridge_mappings_held(), 1);
  }
  EXPECT_EQ(platform::bridge_mappings_held(), 0);
  // A null address gives a buffer that tests false, so callers can check a mapping before using
  // it.
  EXPECT_FALSE(MappedBuffer(nullptr, 10));
  unload_driver();
  EXPECT_FALSE(driver_loaded());
  EXPECT_EQ(bridge().map, nullptr);
}

// When the bridge library fails to load, the load is refused with one Stop box that has no owner.
// A later open of port 512 returns 0. Elsewhere, a no-device port like 512 opens at once with 1,
// so this 0 shows the exports do nothing after a refused load.
TEST_F(LoadTest, AMissingBridgeLibraryRefusesTheLoad) {
  platform::fail_library_load("WOW32");
  EXPECT_FALSE(load_driver());
  EXPECT_FALSE(driver_loaded());
  auto shown = boxes.capture.boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Could not connect to WOW32");
  EXPECT_EQ(shown[0].caption, "LINEDRV.DLL");
  EXPECT_EQ(shown[0].icon, platform::BoxIcon::Stop);
  EXPECT_EQ(shown[0].owner, nullptr);
  EXPECT_EQ(DRVCOM_OPENPORT(512, 9600), 0) << "a refused library serves nothing";
}

// Runs once for each bridge entry name given by `INSTANTIATE_TEST_SUITE_P` below, with that one
// entry hidden.
class MissingEntryTest : public LoadTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MissingEntryTest, NamesTheFirstMissingEntry) {
  platform::hide_library_symbol("WOW32", GetParam());
  EXPECT_FALSE(load_driver());
  auto shown = boxes.capture.boxes();
  ASSERT_EQ(shown.size(), 1u);
  // The box text names the missing entry after " - ". A missing library (test above) gives the
  // same text without that suffix.
  EXPECT_EQ(shown[0].text, std::string("Could not connect to WOW32 - ") + GetParam());
  EXPECT_EQ(shown[0].caption, "LINEDRV.DLL");
  EXPECT_EQ(shown[0].icon, platform::BoxIcon::Stop);
  // A refused load keeps no library handle, so nothing is left for unload to release.
  EXPECT_EQ(bridge().library, nullptr);
}

// These are the three entries the load looks up in the bridge library. Each one, hidden alone,
// must refuse the load.
INSTANTIATE_TEST_SUITE_P(Entries, MissingEntryTest,
                         ::testing::Values("WOWHandle32", "WOWGetVDMPointerFix", "WOWGetVDMPointerUnfix"));

// Hiding the second and third entries together still shows one box, and it names the second. So
// lookup goes in the order Handle32, Fix, Unfix and stops at the first miss.
TEST_F(LoadTest, OnlyTheFirstMissingEntryInLookUpOrderIsShown) {
  platform::hide_library_symbol("WOW32", "WOWGetVDMPointerUnfix");
  platform::hide_library_symbol("WOW32", "WOWGetVDMPointerFix");
  EXPECT_FALSE(load_driver());
  auto shown = boxes.capture.boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Could not connect to WOW32 - WOWGetVDMPointerFix");
}

TEST_F(LoadTest, UnloadClosesEverySocket) {
  ASSERT_TRUE(load_driver());
  int node[2], other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, node), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  // A duplicate gives the listener its own descriptor. Checking that it was closed therefore does
  // not depend on `other[1]`, which the test closes itself.
  int listening = ::dup(other[1]);
  // Puts sockets into a server slot, a client slot and the listener slot. These are the three
  // kinds of socket that unload must close.
  server_socket(3) = node[0];
  client_socket(200) = other[0];
  listener_socket() = listening;
  unload_driver();
  EXPECT_EQ(server_socket(3).load(), kNoSocket);
  EXPECT_EQ(client_socket(200).load(), kNoSocket);
  EXPECT_EQ(listener_socket().load(), kNoSocket);
  char byte;
  // A read returning 0 is end of stream. That shows unload closed `node[0]` rather than only
  // clearing the slot.
  EXPECT_EQ(::read(node[1], &byte, 1), 0) << "the node's caller was disconnected";
  // `F_GETFD` returns -1 only for a descriptor that is no longer open, so both planted descriptors
  // were closed by the unload.
  for (int fd : {other[0], listening}) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << fd;
  // These ends were never handed to the driver, so the test closes them itself.
  for (int fd : {node[0], node[1], other[1]}) ::close(fd);
}

// The telnet start-up with DRVTCPIP.INI in a directory of the test's own.
class TelnetStartupTest : public ::testing::Test {
 protected:
  // The config directory is set before the load, so the start-up looks for DRVTCPIP.INI in the
  // scratch directory. The counters are static and would otherwise carry over from the previous
  // test.
  void SetUp() override {
    env.set("CORVANE_CONFIG_DIR", dir.path());
    starts = 0;
    start_error = 0;
    set_listener_starter(starter);
    ASSERT_TRUE(load_driver());
  }
  // Unload comes before the starter is cleared, so nothing can start a listener through a null
  // starter while the driver is still loaded.
  void TearDown() override {
    unload_driver();
    set_listener_starter(nullptr);
  }
  // Static so it can be passed to `set_listener_starter` as a plain function. It counts the starts
  // and returns `start_error` as the start result; a nonzero result is reported as a failed start.
  static int starter() {
    ++starts;
    return start_error;
  }
  static inline int starts = 0;
  static inline int start_error = 0;
  ScratchDir dir;
  ScopedEnv env;
  platform::ScopedCapture boxes;
};

// Before any start-up, the config path is empty and no listener runs. A start-up with no INI file
// fills in the defaults, starts the listener once and shows no box.
TEST_F(TelnetStartupTest, DefaultsWithoutAFile) {
  EXPECT_EQ(telnet_config_path(), "");
  EXPECT_FALSE(telnet_started());
  run_telnet_startup();
  EXPECT_EQ(telnet_config_path(), dir.path() + "/DRVTCPIP.INI");
  EXPECT_EQ(telnet_log_file(), "C:\\IPLOG");
  EXPECT_FALSE(telnet_compatibility());
  EXPECT_EQ(telnet_signon(), "Welcome to Marlow Telnet");
  EXPECT_TRUE(telnet_started());
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(boxes.capture.boxes().empty());
}

struct CompatibilityCase {
  const char* value;
  bool flag;
};

class CompatibilityTest : public TelnetStartupTest, public ::testing::WithParamInterface<CompatibilityCase> {};

// Writes a one-key INI file with the case's value and expects the compatibility flag to match the
// case's `flag`.
TEST_P(CompatibilityTest, OnlyYesInAnyCaseSetsTheFlag) {
  dir.write("DRVTCPIP.INI", std::string("[setup]\ncompatibility=") + GetParam().value + "\n");
  run_telnet_startup();
  EXPECT_EQ(telnet_compatibility(), GetParam().flag);
}

// Only "yes", in any mix of case, sets the flag. Near misses such as "YESS" and "Y", and an empty
// value, leave it clear.
INSTANTIATE_TEST_SUITE_P(Values, CompatibilityTest,
                         ::testing::Values(CompatibilityCase{"yes", true}, CompatibilityCase{"YES", true},
                                           CompatibilityCase{"yEs", true}, CompatibilityCase{"YESS", false},
                                           CompatibilityCase{"NO", false}, CompatibilityCase{"", false},
                                           CompatibilityCase{"Y", false}));

// Section and key names match whatever their case: this file uses "[SETUP]" and "Compatibility",
// while the cases above use "[setup]" and "compatibility". Every start-up rereads the file, but
// the listener starts only once per load. It starts again after an unload and a new load.
TEST_F(TelnetStartupTest, EveryStartupRereadsTheFileButStartsTheListenerOnce) {
  dir.write("DRVTCPIP.INI", "[SETUP]\nLogFile=/tmp/first.log\n[Welcome]\nSignon=Hello there\n");
  run_telnet_startup();
  EXPECT_EQ(telnet_log_file(), "/tmp/first.log");
  EXPECT_EQ(telnet_signon(), "Hello there");
  dir.write("DRVTCPIP.INI", "[SETUP]\nLogFile=/tmp/second.log\nCompatibility=Yes\n");
  run_telnet_startup();
  EXPECT_EQ(telnet_log_file(), "/tmp/second.log");
  EXPECT_TRUE(telnet_compatibility());
  EXPECT_EQ(starts, 1);
  // A new load starts it again.
  unload_driver();
  ASSERT_TRUE(load_driver());
  run_telnet_startup();
  EXPECT_EQ(starts, 2);
}

// Six 34-character directory names push the config directory past 200 characters, and the INI is
// still found there. The 200-character log name is kept whole, while the 300-character sign-on is
// cut to its first 79 characters.
TEST_F(TelnetStartupTest, TheLogPathIsTakenWholeTheSignonCutAndALongDirectoryStillFound) {
  std::string deep = dir.path();
  for (int i = 0; i < 6; ++i) deep += "/a-directory-name-of-some-length-" + std::to_string(i);
  std::filesystem::create_directories(deep);
  ASSERT_GT(deep.size(), 200u);
  env.set("CORVANE_CONFIG_DIR", deep);
  std::string name(200, 'L');
  std::string signon(300, 'S');
  std::ofstream(deep + "/DRVTCPIP.INI") << "[SETUP]\nLogFile=" << name << "\n[Welcome]\nSignon=" << signon << "\n";
  run_telnet_startup();
  EXPECT_EQ(telnet_config_path(), deep + "/DRVTCPIP.INI");
  EXPECT_EQ(telnet_log_file(), name);
  EXPECT_EQ(telnet_signon(), std::string(79, 'S'));
}

// A starter returning 11 shows one box with the code in parentheses and no icon. A telnet node
// open (256 + 1) still succeeds and shows no second box, so the failed start is not retried within
// this load.
TEST_F(TelnetStartupTest, AListenerThatCannotStartIsShownAndFailsNothing) {
  start_error = 11;
  run_telnet_startup();
  auto shown = boxes.capture.boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Failed to create main listen function (11)");
  EXPECT_EQ(shown[0].caption, "LINEDRV.DLL");
  EXPECT_EQ(shown[0].icon, platform::BoxIcon::None);
  EXPECT_EQ(DRVCOM_OPENPORT(256 + 1, 0), 1);
  EXPECT_EQ(boxes.capture.boxes().size(), 1u) << "not tried again in this load";
}

TEST_F(TelnetStartupTest, TheLogGoesToTheConfiguredFile) {
  // Fixes local time at year field 99, December 31, 23:59, so every line's timestamp is known.
  platform::ManualClock clock({99, 12, 31, 23, 59, 0, 0});
  platform::set_clock(&clock);
  std::string log = dir.file("telnet.log");
  dir.write("DRVTCPIP.INI", "[SETUP]\nLogFile=" + log + "\n");
  run_telnet_startup();
  // With error code 0, nothing follows the message where `%s` stands, as the first expected line
  // shows.
  log_telnet_event("    Failed Bind socket! %s\r\n", 0, false);
  // Error code 10035 writes no line at all; the expected file has no "never written" text.
  log_telnet_event("never written %s\r\n", 10035, false);
  errno = ECONNRESET;
  // With the last argument true, `errno` supplies the text, and ECONNRESET is written as
  // "WSAECONNRESET". The format is expanded once, so "%%d" reaches the file as "%d".
  log_telnet_event("TELN%%d gone: %s\r\n", 0, true);
  // Both parts follow a single timestamp, as the third expected line shows.
  log_telnet_record("Remote caller IP address: 127.  0.  0.  1\r\n", "    Connect to TELN1.\r\n");
  // The year field is written as given, so 100 prints as "100" and not as two digits. The month
  // and hour are padded with a space, the day and minute with a zero.
  clock.set_local_time({100, 1, 1, 0, 0, 0, 0});
  log_telnet_record("TELN1 Logged off and disconnected\r\n");
  platform::set_clock(nullptr);
  EXPECT_EQ(dir.read("telnet.log"),
            "12/31/99 23:59     Failed Bind socket! \r\n"
            "12/31/99 23:59 TELN%d gone: WSAECONNRESET\r\n"
            "12/31/99 23:59 Remote caller IP address: 127.  0.  0.  1\r\n    Connect to TELN1.\r\n"
            " 1/01/100  0:00 TELN1 Logged off and disconnected\r\n");
}

// A long LogFile is used whole: cut, it would name another file in the
// same folder (or a folder above).
class TelnetLogPathTest : public TelnetStartupTest, public ::testing::WithParamInterface<size_t> {};

// `exact_length_path` builds a path under "logs" in the scratch directory of exactly the
// parameter's length (79 and 200). The listing of every file under the directory shows that only
// the INI file and that exact log exist, so no cut-off name was created.
TEST_P(TelnetLogPathTest, TheLogIsWrittenAtTheNamedFileAndNowhereElse) {
  const std::string log = corvane::testing_support::exact_length_path(dir.file("logs"), GetParam());
  ASSERT_EQ(log.size(), GetParam());
  dir.write("DRVTCPIP.INI", "[SETUP]\nLogFile=" + log + "\n");
  run_telnet_startup();
  EXPECT_EQ(telnet_log_file(), log);
  log_telnet_record("TELN1 Logged off and disconnected\r\n");
  EXPECT_EQ(corvane::testing_support::files_under(dir.path()),
            (std::set<std::string>{dir.file("DRVTCPIP.INI"), log}));
  // The prefix and the slash after it are removed, so `dir.read` gets the log's path relative to
  // the scratch directory.
  EXPECT_NE(dir.read(log.substr(dir.path().size() + 1)).find("TELN1 Logged off"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TelnetLogPathTest, ::testing::Values(size_t{79}, size_t{200}));

}  // namespace
}  // namespace corvane::linedrv
