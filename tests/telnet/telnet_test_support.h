// Helpers of the telnet tests: the host side (a node driven through the
// port operations), plain TCP callers, a server fixture that starts the
// listener on a free port with its own DRVTCPIP.INI, and waiting helpers.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/linedrv.h"
#include "linedrv/front/driver_lifecycle.h"
#include "linedrv/line/port_table.h"
#include "linedrv/telnet/telnet_startup.h"
#include "linedrv/telnet/modem_ports.h"
#include "linedrv/telnet/telnet_service.h"
#include "tests/linedrv/test_support.h"
#include "tests/support/linedrv_seams.h"

namespace corvane::linedrv::testing {

using Clock = std::chrono::steady_clock;

// Polls cond every millisecond until it holds or the time is up.
inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(char(v));
  return s;
}

// The host's side of a telnet node, through the driver's port operations.
struct Host {
  static int32_t port(int node) { return kTelnetFlag + node; }
  static int32_t open(int node) { return DRVCOM_OPENPORT(port(node), 57600); }
  static void shutdown(int node) { DRVCOM_SHUTDOWNNODE(port(node)); }
  static int32_t carrier(int node) { return DRVCOM_CARRIER(port(node)); }
  static int32_t ring(int node) { return DRVCOM_RING(port(node)); }
  static int32_t ready(int node) { return DRVCOM_RECEIVE_READY(port(node)); }
  static int32_t read_char(int node) { return DRVCOM_READCHAR(port(node)); }
  static int32_t read(int node, void* buffer, int32_t count) { return DRVCOM_READBLOCK(port(node), count, buffer); }
  static int32_t write(int node, const void* buffer, int32_t count) {
    return DRVCOM_WRITEBLOCK(port(node), count, buffer);
  }
  static int32_t write(int node, const std::string& text) { return write(node, text.data(), int32_t(text.size())); }
  static int32_t tx_free(int node) { return TRANSMIT_BYTES_AVAILABLE(port(node)); }

  // Everything readable now, in blocks of `block` bytes.
  static std::string drain(int node, int32_t block = 256) {
    std::string all;
    std::vector<char> buffer(size_t(block > 0 ? block : 1));
    for (;;) {
      int32_t n = read(node, buffer.data(), block);
      if (n <= 0) break;
      all.append(buffer.data(), size_t(n));
    }
    return all;
  }
  // Reads until the text holds `wanted` or the time is up.
  static std::string read_until(int node, const std::string& wanted, int timeout_ms = 5000, int32_t block = 256) {
    std::string all;
    eventually([&] {
      all += drain(node, block);
      return all.find(wanted) != std::string::npos;
    }, timeout_ms);
    return all;
  }
  // Writes all of a text, waiting for room.
  static bool write_all(int node, const std::string& text, int timeout_ms = 5000) {
    size_t done = 0;
    eventually([&] {
      int32_t n = write(node, text.data() + done, int32_t(text.size() - done));
      if (n > 0) done += size_t(n);
      return done == text.size();
    }, timeout_ms);
    return done == text.size();
  }
};

// A plain TCP caller.
class Caller {
 public:
  Caller() = default;
  explicit Caller(uint16_t port) { connect(port); }
  // Takes over a connected socket (one a listener accepted).
  static Caller adopt(int fd) {
    Caller c;
    c.fd_ = fd;
    return c;
  }
  ~Caller() { close(); }
  Caller(Caller&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Caller& operator=(Caller&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  bool connect(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return false;
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly close.
  void abort() {
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close();
  }
  bool send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // What arrives within timeout_ms; stops early once `wanted` (if given) is
  // there or the connection ends.
  std::string receive(int timeout_ms, const std::string& wanted = {}) {
    std::string all;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (!wanted.empty() && all.find(wanted) != std::string::npos) break;
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended_ = true;
        end_error_ = n < 0 ? errno : 0;
        break;
      }
      all.append(buffer, size_t(n));
    }
    return all;
  }
  // Reads until the far end closes; true when it did within the time.
  bool wait_closed(int timeout_ms, std::string* rest = nullptr) {
    std::string got = receive(timeout_ms);
    if (rest) *rest += got;
    return ended_;
  }
  bool ended() const { return ended_; }
  // How the connection ended: 0 for an orderly close, else the error (a
  // reset gives ECONNRESET).
  int end_error() const { return end_error_; }

 private:
  int fd_ = -1;
  bool ended_ = false;
  int end_error_ = 0;
};

// A loopback listener on a port of the system's choice, for a far side
// that a test scripts.
class TcpListener {
 public:
  TcpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  uint16_t port() const { return port_; }
  // The next caller, or an unconnected Caller when none came in time.
  Caller accept(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return Caller();
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? Caller::adopt(fd) : Caller();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline int count_dir_entries(const char* path) {
  int n = 0;
  if (DIR* d = ::opendir(path)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}
inline int thread_count() { return count_dir_entries("/proc/self/task"); }
inline int fd_count() { return count_dir_entries("/proc/self/fd"); }

// The driver loaded with its telnet listener on a free port; DRVTCPIP.INI
// and the telnet log in a scratch directory.
class TelnetServerFixture : public ::testing::Test {
 protected:
  static constexpr char kSignon[] = "Corvane Test BBS";

  void SetUp() override {
    write_config();
    env.set("CORVANE_CONFIG_DIR", dir.path());
    set_listener_starter(nullptr);
    ASSERT_TRUE(load_driver());
  }
  void TearDown() override {
    for (int n : opened) Host::shutdown(n);
    stop_telnet_service();
    unload_driver();
  }
  virtual void write_config() {
    dir.write("DRVTCPIP.INI", "[SETUP]\r\nLogFile=" + log_path() + "\r\nPort=0\r\n[Welcome]\r\nSignon=" +
                                  std::string(kSignon) + "\r\n");
  }
  std::string log_path() const { return dir.file("iplog"); }
  std::string log_text() const { return dir.read("iplog"); }

  // Opens the nodes and waits for the listener.
  void open_nodes(std::initializer_list<int> nodes) {
    for (int n : nodes) {
      ASSERT_EQ(Host::open(n), 1) << "node " << n;
      opened.push_back(n);
    }
    ASSERT_TRUE(eventually([] { return telnet_listening_port() != 0; })) << "listener not listening";
    port = telnet_listening_port();
  }
  void open_node_range(int first, int last) {
    for (int n = first; n <= last; ++n) {
      ASSERT_EQ(Host::open(n), 1) << "node " << n;
      opened.push_back(n);
    }
    ASSERT_TRUE(eventually([] { return telnet_listening_port() != 0; })) << "listener not listening";
    port = telnet_listening_port();
  }

  // A caller that the host has answered on node n: returns the caller after
  // it has seen IAC WILL ECHO.
  Caller answered_caller(int n) {
    Caller c(port);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(eventually([&] { return Host::ring(n) == 1; })) << "node " << n << " never rang";
    char buffer[100] = {};
    EXPECT_EQ(Host::read(n, buffer, 100), kConnectResult);
    EXPECT_EQ(std::string(buffer), kConnectText);
    EXPECT_EQ(c.receive(2000, bytes({255, 251, 1})), bytes({255, 251, 1}));
    return c;
  }

  ScratchDir dir;
  ScopedEnv env;
  std::vector<int> opened;
  uint16_t port = 0;
};

}  // namespace corvane::linedrv::testing
