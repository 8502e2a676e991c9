// Tests of the link driver's start-up when the socket library cannot be
// loaded, lacks an entry point, or the control window cannot be made.
#include <gtest/gtest.h>

#include "corvane/netdrv.h"
#include "netdrv/link_state.h"
#include "netdrv_support.h"
#include "platform/library_loader.h"
#include "platform/message_box.h"

namespace corvane::netdrv {
namespace {

// Fixture giving each test its own config with a free TCP port and a log file, and a freshly reset
// driver both before and after the test.
class StartupFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_config(dir, testing::free_tcp_port(), dir.file("net.log"));
    testing::fresh_driver();
  }
  void TearDown() override {
    // Injected library faults are cleared before the reset, so a later test can load the socket
    // library normally.
    platform::clear_library_faults();
    testing::fresh_driver();
  }
  // Returns the captured message boxes by value, so each call sees every box shown so far.
  std::vector<platform::BoxRequest> boxes() const { return capture.capture.boxes(); }

  testing::TempDir dir;
  platform::ScopedCapture capture;
};

// When the socket library fails to load, two boxes are expected: a "Debug" notice and an error box
// with the "Quillport" caption.
TEST_F(StartupFaults, AMissingSocketLibraryIsReportedAndLeavesOnlyLoopBackLinks) {
  platform::fail_library_load("WSOCK32.DLL");
  DRVCOM_SETIPADDRESS("127.0.0.1");
  EXPECT_EQ(REQUEST_LOCAL_CONNECT(512), -1);
  ASSERT_EQ(boxes().size(), 2u);
  EXPECT_EQ(boxes()[0].text, "Failed loading WSOCK32.DLL");
  EXPECT_EQ(boxes()[0].caption, "Debug");
  EXPECT_EQ(boxes()[1].text,
            "The requested network (TCP/IP) connection require the use of WINSOCK which is not installed on "
            "this computer.");
  EXPECT_EQ(boxes()[1].caption, "Quillport");
  EXPECT_EQ(boxes()[1].icon, platform::BoxIcon::Error);
  EXPECT_EQ(address_text(), "");
  EXPECT_FALSE(state().library_available);
  // The control window is still made even though the library is unavailable.
  EXPECT_NE(state().control_window, nullptr);

  // Server ports are never armed; the loop-back link still works.
  DRVCOM_NETWORK_ON(512);
  MARLOW_READY(512);
  EXPECT_EQ(MARLOW_LOCAL_REQUEST(512), 0);
  EXPECT_EQ(state().pending_port, kNoPort);
  EXPECT_EQ(NETWORK_LISTENER_STATUS(), NETWORK_LISTENER_CANNOT_START);
  // A local connect now succeeds and returns link 99, which port 512 then sees as a request and as
  // accepted.
  EXPECT_EQ(REQUEST_LOCAL_CONNECT(512), 99);
  EXPECT_EQ(MARLOW_LOCAL_REQUEST(512), 1);
  EXPECT_EQ(HAS_MARLOW_ACCEPTED(99), 1);
  // No further boxes appear, so the failure is reported only during the first start-up.
  EXPECT_EQ(boxes().size(), 2u);
}

TEST_F(StartupFaults, ALibraryWithoutOneOfItsEntriesCountsAsMissing) {
  // Each entry point is hidden in turn; the driver, the capture and the faults are reset every
  // pass, so only one symbol is missing at a time and earlier boxes are not counted.
  for (const char* name : {"WSAStartup", "recvfrom", "gethostbyname"}) {
    SCOPED_TRACE(name);
    testing::fresh_driver();
    capture.capture.clear();
    platform::clear_library_faults();
    platform::hide_library_symbol("WSOCK32.DLL", name);
    DRVCOM_NETWORK_ON(512);
    MARLOW_READY(512);
    EXPECT_EQ(MARLOW_LOCAL_REQUEST(512), 0);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, "Failed loading WSOCK32.DLL");
    EXPECT_EQ(boxes()[0].caption, "Debug");
    EXPECT_FALSE(state().library_available);
    EXPECT_EQ(state().listener, kInvalidSocket);
  }
}

TEST_F(StartupFaults, AControlWindowThatCannotBeMadeUnloadsTheLibrary) {
  DRVCOM_NETWORK_ON(512);
  MARLOW_READY(512);
  MARLOW_LOCAL_REQUEST(512);  // the first start-up registers the class
  ASSERT_TRUE(state().library_available);
  DRVCOM_SHUTDOWNNODE(511);   // unloads and destroys the window
  // Removing the registered class makes the next attempt to create the window fail, while the
  // library itself still loads.
  ASSERT_TRUE(platform::unregister_window_class("MRLW_TCP_CONNECT"));
  capture.capture.clear();
  DRVCOM_SETIPADDRESS("127.0.0.1");
  EXPECT_EQ(REQUEST_LOCAL_CONNECT(512), -1);
  ASSERT_EQ(boxes().size(), 2u);
  EXPECT_EQ(boxes()[0].text, "Failed loading WSOCK32.DLL or creating control window");
  EXPECT_EQ(boxes()[0].caption, "Debug");
  EXPECT_FALSE(state().library_available);
  EXPECT_EQ(boxes()[1].caption, "Quillport");
}

// The log must hold exactly two initialization lines: one from the first start-up and one from the
// restart after shutdown.
TEST_F(StartupFaults, EveryStartUpIsLogged) {
  DRVCOM_NETWORK_ON(512);
  MARLOW_READY(512);
  MARLOW_LOCAL_REQUEST(512);
  DRVCOM_SHUTDOWNNODE(511);
  MARLOW_LOCAL_REQUEST(512);  // skipped once
  MARLOW_LOCAL_REQUEST(512);
  EXPECT_EQ(testing::log_lines(dir.file("net.log")),
            (std::vector<std::string>(2, "Info: DRVCOM3 initializing, LoadINIInfo called\r\n")));
}

}  // namespace
}  // namespace corvane::netdrv
