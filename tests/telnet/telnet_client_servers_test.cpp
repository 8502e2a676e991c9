// The telnet client against real telnet servers: LINEDRV's own (a node
// rings, the host answers, text flows both ways with 255 intact) and
// busybox's telnetd, run without root on a port of the test's choice with a
// raw echo behind it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "corvane/linedrv_telnet.h"
#include "tests/support/free_port.h"
#include "tests/support/peer_process.h"
#include "tests/telnet/telnet_test_support.h"

namespace corvane::linedrv {
namespace {

using testing::bytes;
using testing::eventually;
using testing::Host;
using testing::ScratchDir;

// Reads the connection until `wanted` has come; everything read.
std::string receive_until(int32_t index, const std::string& wanted, int timeout_ms = 5000) {
  std::string all;
  eventually([&] {
    char buffer[512];
    const int32_t n = DRVCOM_TELNET_RECEIVE(index, buffer, sizeof buffer);
    if (n > 0) all.append(buffer, size_t(n));
    return all.find(wanted) != std::string::npos;
  }, timeout_ms);
  return all;
}

bool send_all(int32_t index, const std::string& data) {
  size_t sent = 0;
  eventually([&] {
    const int32_t n = DRVCOM_TELNET_SEND(index, data.data() + sent, int32_t(data.size() - sent));
    if (n > 0) sent += size_t(n);
    return sent == data.size();
  });
  return sent == data.size();
}

// Every byte value but CR, which a telnet server turns from CR LF or CR NUL
// into CR alone.
std::string all_bytes_but_cr() {
  std::string s;
  for (int b = 0; b < 256; ++b)
    if (b != '\r') s.push_back(char(b));
  return s;
}

class ClientMeetsLinedrvServer : public testing::TelnetServerFixture {};

TEST_F(ClientMeetsLinedrvServer, ANodeRingsAndTextFlowsBothWays) {
  open_nodes({0});
  const int32_t index = DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, port);
  ASSERT_EQ(index, 0);
  ASSERT_TRUE(eventually([] { return Host::ring(0) == 1; })) << "the node rings";
  char message[100] = {};
  ASSERT_EQ(Host::read(0, message, sizeof message), kConnectResult);
  EXPECT_STREQ(message, kConnectText);

  // The node's WILL ECHO is agreed to, and the client gives up its echo.
  ASSERT_TRUE(eventually([&] {
    char buffer[16];
    DRVCOM_TELNET_RECEIVE(index, buffer, sizeof buffer);
    return DRVCOM_TELNET_GET_OPTION(index) == 0;
  }));

  const std::string to_host = "from the client " + all_bytes_but_cr();
  ASSERT_TRUE(send_all(index, to_host));
  std::string at_host = Host::read_until(0, to_host.substr(to_host.size() - 4));
  EXPECT_TRUE(at_host == to_host) << "the host reads what the client sent, 255 once";
  EXPECT_EQ(at_host.size(), to_host.size());

  const std::string to_client = "from the host " + all_bytes_but_cr();
  ASSERT_TRUE(Host::write_all(0, to_client));
  const std::string at_client = receive_until(index, to_client.substr(to_client.size() - 4));
  EXPECT_TRUE(at_client == to_client) << "the client reads what the host wrote, 255 once";
  EXPECT_EQ(at_client.size(), to_client.size());

  EXPECT_EQ(DRVCOM_TELNET_DISCONNECT(index), 1);
  EXPECT_TRUE(eventually([] { return Host::carrier(0) == 0; })) << "the node sees the caller leave";
  EXPECT_TRUE(eventually([&] { return log_text().find("TELN1 disconnected normally \r\n") != std::string::npos; }))
      << log_text();
}

TEST_F(ClientMeetsLinedrvServer, TheHostHangingUpEndsTheClientsConnection) {
  open_nodes({0});
  const int32_t index = DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, port);
  ASSERT_EQ(index, 0);
  ASSERT_TRUE(eventually([] { return Host::ring(0) == 1; }));
  char message[100] = {};
  ASSERT_EQ(Host::read(0, message, sizeof message), kConnectResult);
  ASSERT_TRUE(Host::write_all(0, "Goodbye\r\n"));
  EXPECT_EQ(Host::write(0, "+++"), 3);
  EXPECT_EQ(receive_until(index, "Goodbye\r\n"), "Goodbye\r\n");
  EXPECT_TRUE(eventually([&] { return DRVCOM_TELNET_IS_CONNECTED(index) == 0; }));
  EXPECT_EQ(DRVCOM_TELNET_SEND(index, "x", 1), -1);
}

// busybox telnetd (Debian's busybox-static) in the foreground, on a free
// port, giving each caller a shell that turns its terminal raw and echoes.
class ClientMeetsBusyboxTelnetd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("DRVTCPIP.INI", "[SETUP]\r\nLogFile=" + dir.file("iplog") + "\r\nPort=0\r\n");
    env.set("CORVANE_CONFIG_DIR", dir.path());
    set_listener_starter([] { return 0; });
    ASSERT_TRUE(load_driver());
    dir.write("echo.sh", "#!/bin/sh\nstty raw -echo\nprintf READY\nexec cat\n");
    ASSERT_EQ(::chmod(dir.file("echo.sh").c_str(), 0755), 0);
    dir.write("issue", "");
    port = testing_support::free_tcp_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(telnetd.start({"busybox", "telnetd", "-F", "-p", std::to_string(port), "-l", dir.file("echo.sh"),
                               "-f", dir.file("issue")},
                              {dir.path(), -1, dir.file("telnetd.err")}));
  }
  void TearDown() override {
    unload_driver();
    set_listener_starter(nullptr);
  }

  // Connects once telnetd listens.
  int32_t connect() {
    int32_t index = -3;
    eventually([&] {
      index = DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, port);
      return index != -3 || !telnetd.running();
    }, 10000);
    return index;
  }

  ScratchDir dir;
  testing::ScopedEnv env;
  uint16_t port = 0;
  testing_support::PeerProcess telnetd;
};

TEST_F(ClientMeetsBusyboxTelnetd, NegotiatesAndEchoesEveryByte) {
  const int32_t index = connect();
  ASSERT_EQ(index, 0) << "busybox telnetd did not take the connection: " << dir.read("telnetd.err");
  // telnetd asks DO ECHO, DO NAWS and offers WILL ECHO, WILL SUPPRESS-GO-AHEAD;
  // reading answers them, and the shell says it is ready.
  const std::string greeting = receive_until(index, "READY");
  ASSERT_NE(greeting.find("READY"), std::string::npos) << greeting;
  EXPECT_EQ(greeting.find('\xff'), std::string::npos) << "no telnet byte is delivered as data";
  EXPECT_EQ(DRVCOM_TELNET_GET_OPTION(index), 0) << "the server echoes, the client does not";

  const std::string data = all_bytes_but_cr() + all_bytes_but_cr() + "END";
  ASSERT_TRUE(send_all(index, data));
  const std::string echoed = receive_until(index, "END");
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data) << "every byte, 255 among them, comes back as it went";

  EXPECT_EQ(DRVCOM_TELNET_DISCONNECT(index), 1);
  EXPECT_EQ(DRVCOM_TELNET_IS_CONNECTED(index), 0);
  EXPECT_EQ(dir.read("iplog"), "") << "nothing went wrong on the way";
}

}  // namespace
}  // namespace corvane::linedrv
