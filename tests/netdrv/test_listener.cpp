// Tests of what a server learns about its listener: NETWORK_LISTENER_STATUS
// through arming, Chameleon mode and shutdown; a Port setting that names no
// TCP port, logged with its value and refused for listening and calling
// out; a port in use, logged once and tried again.
#include <gtest/gtest.h>

#include <string>

#include "corvane/netdrv.h"
#include "netdrv/link_state.h"
#include "netdrv_support.h"
#include "platform/socket_errors.h"

namespace corvane::netdrv {
namespace {

using testing::pump_until;

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::free_tcp_port();
    log = dir.file("net.log");
    testing::fresh_driver();
  }
  void TearDown() override {
    if (blocker >= 0) ::close(blocker);
    testing::fresh_driver();
  }
  // Port p switched on, ready and asked for a caller once.
  int32_t request(int32_t p) {
    DRVCOM_NETWORK_ON(p);
    MARLOW_READY(p);
    return MARLOW_LOCAL_REQUEST(p);
  }
  std::vector<std::string> lines() { return testing::log_lines(log); }

  testing::TempDir dir;
  uint16_t port = 0;
  std::string log;
  int blocker = -1;
};

TEST_F(Listener, TellsItsPortFromTheFirstArmingToTheLastShutdown) {
  testing::write_config(dir, port, log);
  EXPECT_EQ(NETWORK_LISTENER_STATUS(), NETWORK_LISTENER_NOT_LISTENING);  // nothing armed yet
  EXPECT_EQ(request(512), 0);
  EXPECT_EQ(NETWORK_LISTENER_STATUS(), port);
  int caller = testing::raw_connect(port);
  ASSERT_GE(caller, 0);
  ASSERT_TRUE(pump_until([] { return state().slots[100].in_use != 0; }));
  EXPECT_EQ(NETWORK_LISTENER_STATUS(), port);  // it stays for the next callers
  ::close(caller);
  DRVCOM_SHUTDOWNNODE(511);
  EXPECT_EQ(NETWORK_LISTENER_STATUS(), NETWORK_LISTENER_NOT_LISTENING);
}

TEST_F(Listener, InChameleonModeListensOnlyWhileAPortIsArmed) {
  testing::write_config(dir, port, log, "YES");
  EXPECT_EQ(request(512), 0);
  EXPECT_EQ(NETWORK_LISTENER_STATUS(), port);
  int caller = testing::raw_connect(port);
  ASSERT_GE(caller, 0);
  ASSERT_TRUE(pump_until([] { return state().slots[100].in_use != 0; }));
  EXPECT_EQ(NETWORK_LISTENER_STATUS(), NETWORK_LISTENER_NOT_LISTENING);
  EXPECT_EQ(request(513), 0);
  EXPECT_EQ(NETWORK_LISTENER_STATUS(), port);
  ::close(caller);
}

// A Port that is no TCP port is logged with its value at the start-up; no
// listener is made on another port instead, and no call goes out.
struct BadPort {
  const char* name;
  const char* value;
};

void PrintTo(const BadPort& b, std::ostream* os) { *os << b.name; }

class BadPortSetting : public Listener, public ::testing::WithParamInterface<BadPort> {};

TEST_P(BadPortSetting, IsLoggedAndNeitherListensNorCalls) {
  testing::write_config_text(dir, std::string("Port=") + GetParam().value + "\r\n", log);
  EXPECT_EQ(request(512), 0);
  EXPECT_EQ(NETWORK_LISTENER_STATUS(), NETWORK_LISTENER_BAD_SETTING);
  EXPECT_EQ(state().listener, kInvalidSocket);
  EXPECT_EQ(request(512), 0);  // asked again: still refused, not logged again
  DRVCOM_SETIPADDRESS("127.0.0.1");
  EXPECT_EQ(REQUEST_LOCAL_CONNECT(512), -1);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Info: DRVCOM3 initializing, LoadINIInfo called\r\n",
                         std::string("Error: LOCALTCP.INI Port=") + GetParam().value +
                             " is no TCP port: no listener, no connection.\r\n",
                         "Error: Port 512 Failed on Connect, no TCP port set.\r\n"}));
}

INSTANTIATE_TEST_SUITE_P(Values, BadPortSetting,
                         ::testing::Values(BadPort{"Letters", "abc"}, BadPort{"Negative", "-1"},
                                           BadPort{"TooLarge", "99999"}, BadPort{"Zero", "0"},
                                           BadPort{"DigitsThenLetters", "4895x"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Listener, APortInUseIsToldLoggedOnceAndTriedAgain) {
  blocker = testing::raw_listen(port);  // a listening socket holds the port
  ASSERT_GE(blocker, 0);
  testing::write_config(dir, port, log);
  for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(request(512), 0);
  EXPECT_EQ(NETWORK_LISTENER_STATUS(), -platform::kWSAEADDRINUSE);
  EXPECT_EQ(state().pending_port, kNoPort);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Info: DRVCOM3 initializing, LoadINIInfo called\r\n",
                                               "Error WSAEADDRINUSE: Port 100 Failed on Bind.\r\n"}));
  ::close(blocker);
  blocker = -1;
  EXPECT_EQ(request(512), 0);
  EXPECT_EQ(NETWORK_LISTENER_STATUS(), port);
  EXPECT_EQ(state().pending_port, 100);
}

}  // namespace
}  // namespace corvane::netdrv
