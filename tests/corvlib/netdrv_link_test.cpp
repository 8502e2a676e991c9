// The interface library over the real NETDRV: frames and a file over the
// driver's loop-back link inside one process, and files both ways at once
// between two processes on loopback TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/library_loader.h"
#include "platform/message_loop.h"
#include "tests/corvlib/corvlib_fixture.h"
#include "tests/support/free_port.h"

extern char** environ;

namespace corvane::corvlib::testing {
namespace {

using corvane::testing_support::free_tcp_port;

// LOCALTCP.INI with a port of the test's own, found through CORVANE_CONFIG_DIR.
uint16_t configure(const TempDir& dir) {
  const uint16_t port = free_tcp_port();
  write_file(dir.file("LOCALTCP.INI"), "[Common]\r\nPort=" + std::to_string(port) + "\r\n");
  ::setenv("CORVANE_CONFIG_DIR", dir.path().c_str(), 1);
  return port;
}

// --- loop-back link inside one process ---------------------------------------

// The drivers from the build's library folder, by full path: the test
// program does not lie beside them.
class BuildLoader : public DriverLoader {
 public:
  void* load(const std::string& name, const void*) override {
    return platform::load_library(std::string(CORVLIB_DRIVER_DIR) + "/" + platform::library_file_name(name));
  }
  void* find(void* library, const char* symbol) override { return platform::find_symbol(library, symbol); }
  void release(void* library) override { platform::free_library(library); }
};

Library* g_lib = nullptr;
int32_t g_served = 0;
std::vector<int32_t> g_commands;

// The other side of the link runs from a timer while the library waits.
platform::LResult serve_proc(platform::Hwnd w, uint32_t m, platform::WParam wp, platform::LParam lp) {
  if (m == platform::kMsgTimer && g_lib) {
    g_lib->receive_data(g_served);
    FrameRecord r{};
    while (g_lib->existing_port(g_served)->queue_count > 0) {
      g_lib->remove_frame(&r, g_served);
      g_commands.push_back(int32_t(r.command));
    }
  }
  return platform::default_window_proc(w, m, wp, lp);
}

class LoopbackLink : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp_port_ = configure(config_);
    const bool started = lib_.start(nullptr, loader_);
    std::string shown;
    for (const auto& b : boxes_.capture.boxes()) shown += b.caption + ": " + b.text + "\n";
    ASSERT_TRUE(started) << shown;
    g_lib = &lib_;
    g_commands.clear();
    platform::register_window_class("CorvlibServe", &serve_proc);
    window_ = platform::create_window("CorvlibServe");
  }
  void TearDown() override {
    platform::destroy_window(window_);
    g_lib = nullptr;
  }
  void serve(int32_t port) {
    g_served = port;
    platform::set_timer(window_, 1, 1);
  }

  TempDir config_;
  uint16_t tcp_port_ = 0;
  platform::ScopedCapture boxes_;  // LINEDRV may still lack its transfer entries
  BuildLoader loader_;              // releases the drivers when lib_ ends
  Library lib_;
  platform::Hwnd window_ = nullptr;
};

TEST_F(LoopbackLink, FramesAndAFileCrossInsideOneProcess) {
  lib_.select_netdrv();
  EXPECT_EQ(lib_.open_port(512, 38400), 1);
  lib_.network(512, 1);
  EXPECT_EQ(lib_.client_request(512), 0);  // nobody has asked yet
  lib_.set_ip_address(ShortString(""));
  const int32_t client = lib_.request_server_connect(512);
  ASSERT_EQ(client, 99);
  EXPECT_EQ(lib_.client_request(512), 1);
  EXPECT_EQ(lib_.has_server_accepted(client), 1);
  EXPECT_EQ(lib_.open_port(client, 38400), 1);
  EXPECT_EQ(lib_.carrier_detect(client), 1);

  serve(512);
  EXPECT_TRUE(lib_.send_frame(client, 500, ShortString("Testing Frame Send!")));
  Library::pump_delay(100);
  EXPECT_EQ(g_commands, std::vector<int32_t>{500});

  serve(client);
  EXPECT_TRUE(lib_.send_frame(512, 105, ShortString("Welcome!")));
  Library::pump_delay(100);
  EXPECT_EQ(g_commands, (std::vector<int32_t>{500, 105}));

  TempDir src, dst;
  const std::string content = random_bytes(20000, 21);
  write_file(src.file("loop.bin"), content);
  lib_.set_receive_directory(ShortString(dst.path()));
  int32_t last = -1;
  serve(512);
  lib_.send_file(client, ShortString(src.file("loop.bin")), nullptr, nullptr,
                 [&](uint8_t, const ShortString&, int32_t, int32_t pos) { last = pos; });
  EXPECT_EQ(last, int32_t(content.size()));
  Library::pump_delay(200);
  EXPECT_EQ(digest(read_file(dst.file("loop.bin"))), digest(content));
}

// A caller on TCP that sends bytes as a peer library would and reads what
// comes back.
int tcp_caller(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  const timeval patience{5, 0};  // a reply that never comes fails the test, not hangs it
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return s;
}

// Three callers in a row on one server port each log in with the frame a
// fresh client sends first (sequence 1, command 500, the same text): each is
// acknowledged and each reaches the server program, not only the first.
// The acknowledgement is the port's first write to its caller: it waits in
// the driver for the hold on a fresh caller, not in the library, and leaves
// while the server only waits (its waits dispatch the driver's messages).
// On the test clock, which those waits move on.
TEST_F(LoopbackLink, EveryCallerInARowLogsIn) {
  platform::ManualClock manual;
  platform::set_clock(&manual);
  struct Restore {
    ~Restore() { platform::set_clock(nullptr); }
  } restore;
  lib_.select_netdrv();
  ASSERT_EQ(lib_.open_port(512, 38400), 1);
  lib_.network(512, 1);
  const std::vector<uint8_t> login = frame_bytes(1, 500, "LOGIN alice");
  const std::vector<uint8_t> ack = answer_bytes('A', 1);
  for (int caller = 0; caller < 3; ++caller) {
    SCOPED_TRACE(caller);
    EXPECT_EQ(lib_.client_request(512), 0);  // armed, nobody there yet
    const int s = tcp_caller(tcp_port_);
    ASSERT_GE(s, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!lib_.client_request(512) && std::chrono::steady_clock::now() < limit) Library::pump_delay(10);
    ASSERT_EQ(lib_.carrier_detect(512), 1);
    ASSERT_EQ(::send(s, login.data(), login.size(), 0), ssize_t(login.size()));
    while (!lib_.frame_ready(512) && std::chrono::steady_clock::now() < limit) Library::pump_delay(10);
    ASSERT_TRUE(lib_.frame_ready(512)) << "the login never reached the server";
    FrameRecord r{};
    lib_.remove_frame(&r, 512);
    EXPECT_EQ(int32_t(r.command), 500);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data), r.length), "LOGIN alice");
    std::vector<uint8_t> got(ack.size());
    size_t have = 0;
    const auto take = [&] {
      ssize_t n;
      while (have < got.size() && (n = ::recv(s, got.data() + have, got.size() - have, MSG_DONTWAIT)) > 0)
        have += size_t(n);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    take();
    EXPECT_EQ(have, 0u) << "acknowledged before the hold on a fresh caller was over";
    while (have < got.size() && std::chrono::steady_clock::now() < limit) {
      Library::pump_delay(100);  // waits, and so moves the test clock on
      take();
    }
    EXPECT_EQ(got, ack);
    ::close(s);  // the caller leaves; the server sees the carrier go
    while (lib_.carrier_detect(512) && std::chrono::steady_clock::now() < limit) Library::pump_delay(100);
    ASSERT_EQ(lib_.carrier_detect(512), 0);
  }
}

// --- two processes -------------------------------------------------------------

class Peer {
 public:
  Peer(const std::vector<std::string>& args, bool wait_ready) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<char*> argv;
    std::vector<std::string> all = {CORVLIB_PEER};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&pid_, CORVLIB_PEER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (wait_ready) read_line();
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // The exit code, or -1 when it did not end in time.
  int wait(int seconds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < limit) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class TwoProcesses : public ::testing::TestWithParam<size_t> {};

TEST_P(TwoProcesses, FilesCrossBothWaysAtOnceOverTcp) {
  TempDir config, src, server_dir, client_dir;
  configure(config);
  const size_t size = GetParam();
  const std::string from_server = random_bytes(size, 31), from_client = random_bytes(size, 32);
  write_file(src.file("server.bin"), from_server);
  write_file(src.file("client.bin"), from_client);
  const std::string n = std::to_string(size);
  Peer server({"server", src.file("server.bin"), "client.bin", n, server_dir.path()}, true);
  Peer client({"client", src.file("client.bin"), "server.bin", n, client_dir.path()}, false);
  EXPECT_EQ(client.wait(150), 0);
  EXPECT_EQ(server.wait(30), 0);
  EXPECT_EQ(digest(read_file(server_dir.file("client.bin"))), digest(from_client));
  EXPECT_EQ(digest(read_file(client_dir.file("server.bin"))), digest(from_server));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TwoProcesses, ::testing::Values(size_t{0}, size_t{251}, size_t{5} << 20));

}  // namespace
}  // namespace corvane::corvlib::testing
