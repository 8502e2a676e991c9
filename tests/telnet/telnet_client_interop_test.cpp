// A real telnet client (Debian's telnet, driven through a pty) calls a host
// that serves telnet nodes as modem lines: the host sees RING, answers,
// echoes what is typed, and hangs up with "+++".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/telnet/telnet_test_support.h"

namespace corvane::linedrv {
namespace {

using testing::eventually;
using testing::Host;

// The telnet program on a pty of its own.
class TelnetClient {
 public:
  bool start(uint16_t port) {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return false;
    const std::string port_text = std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (slave > 2) ::close(slave);
      ::close(master_);
      ::execlp("telnet", "telnet", "127.0.0.1", port_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(slave);
    return pid_ > 0;
  }
  ~TelnetClient() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  void type(const std::string& text) { (void)::write(master_, text.data(), text.size()); }
  // Screen output until `wanted` shows (or the time is up); all of it is kept.
  bool wait_for(const std::string& wanted, int timeout_ms = 5000) {
    return eventually([&] {
      pollfd p{master_, POLLIN, 0};
      while (::poll(&p, 1, 0) > 0) {
        char buffer[512];
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        screen_.append(buffer, size_t(n));
      }
      return screen_.find(wanted) != std::string::npos;
    }, timeout_ms);
  }
  bool wait_exit(int timeout_ms) {
    return eventually([&] {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
      return exited_;
    }, timeout_ms);
  }
  const std::string& screen() const { return screen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
};

class TelnetClientInterop : public testing::TelnetServerFixture {};

TEST_F(TelnetClientInterop, HostAnswersATelnetCallerEchoesAndHangsUp) {
  open_nodes({0, 1, 2, 3});
  TelnetClient telnet;
  ASSERT_TRUE(telnet.start(port));
  ASSERT_TRUE(telnet.wait_for("Escape character")) << telnet.screen();

  ASSERT_TRUE(eventually([] { return Host::ring(0) == 1; }));
  std::string ring;
  while (Host::ready(0) == 1) ring.push_back(char(Host::read_char(0)));
  EXPECT_EQ(ring, "\r\nRING\r\n") << "character reads show RING first";
  char message[64] = {};
  ASSERT_EQ(Host::read(0, message, sizeof message), 17);
  EXPECT_STREQ(message, "\r\nCONNECT 57600\r\n");
  ASSERT_TRUE(Host::write_all(0, "Welcome, caller\r\n"));
  ASSERT_TRUE(telnet.wait_for("Welcome, caller")) << telnet.screen();

  // The client agreed to the server's echo, so what is typed shows once the
  // host has echoed it.
  telnet.type("hello there\r");
  std::string typed = Host::read_until(0, "\r", 5000);
  EXPECT_EQ(typed.substr(0, 11), "hello there") << typed;
  ASSERT_TRUE(Host::write_all(0, "[" + typed.substr(0, 11) + "]\r\n"));
  ASSERT_TRUE(telnet.wait_for("[hello there]")) << telnet.screen();

  EXPECT_EQ(Host::write(0, "+++"), 3);
  EXPECT_TRUE(telnet.wait_for("Connection closed by foreign host")) << telnet.screen();
  EXPECT_TRUE(telnet.wait_exit(5000));
  EXPECT_EQ(Host::carrier(0), 0);
  EXPECT_EQ(Host::drain(0), "\nOK\r\n");
  EXPECT_NE(log_text().find("    Connect to TELN1.\r\n"), std::string::npos);
  EXPECT_NE(log_text().find("TELN1 Logged off and disconnected\r\n"), std::string::npos);
}

TEST_F(TelnetClientInterop, ATelnetCallerLeavingFreesTheNode) {
  open_nodes({0});
  TelnetClient telnet;
  ASSERT_TRUE(telnet.start(port));
  ASSERT_TRUE(telnet.wait_for("Escape character")) << telnet.screen();
  ASSERT_TRUE(eventually([] { return Host::ring(0) == 1; }));
  char message[64];
  ASSERT_EQ(Host::read(0, message, sizeof message), 17);
  ASSERT_TRUE(Host::write_all(0, "hi\r\n"));
  ASSERT_TRUE(telnet.wait_for("hi"));
  telnet.type("\x1d");  // the escape character, then the client's quit command
  ASSERT_TRUE(telnet.wait_for("telnet>")) << telnet.screen();
  telnet.type("quit\r");
  EXPECT_TRUE(telnet.wait_exit(5000));
  ASSERT_TRUE(eventually([] { return Host::carrier(0) == 0; }));
  ASSERT_TRUE(eventually([this] { return log_text().find("TELN1 disconnected normally \r\n") != std::string::npos; }))
      << log_text();
}

}  // namespace
}  // namespace corvane::linedrv
