// Two processes meet over loopback TCP through libnetdrv.so: a server that
// arms port 512 and a client that connects to it exchange a megabyte each
// way; the server sees the client leave and its carrier drops after the hold.
// A server that greets its caller and ends at once still gets the greeting
// to it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "netdrv_support.h"

extern char** environ;

namespace corvane::netdrv {
namespace {

class Peer {
 public:
  explicit Peer(const char* role, const char* bytes) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {const_cast<char*>(NETDRV_PEER), const_cast<char*>(role), const_cast<char*>(bytes), nullptr};
    if (posix_spawn(&pid_, NETDRV_PEER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Peer() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }
  // Collects output until the line appears or ms pass.
  bool wait_line(const std::string& line, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (output_.find(line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (!read_some(50)) return output_.find(line + "\n") != std::string::npos;
    }
    return true;
  }
  // Waits for the exit (killing the process after ms); the exit code or -1.
  int finish(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      read_some(20);
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        ended_ = true;
        return -1;
      }
    }
    ended_ = true;
    while (read_some(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  bool read_some(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;
};

TEST(TwoProcesses, AMegabyteEachWayArrivesIntactAndTheServerSeesTheClientLeave) {
  // Each process has a configuration place (and log) of its own.
  testing::TempDir dir, client_dir;
  const uint16_t port = testing::free_tcp_port();
  testing::write_config(dir, port, dir.file("server.log"));
  Peer server("server", "1048576");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_line("listening", 20000)) << server.output();
  testing::write_config(client_dir, port, client_dir.file("client.log"));
  Peer client("client", "1048576");
  ASSERT_TRUE(client.started());
  const int client_code = client.finish(90000);
  const int server_code = server.finish(60000);
  EXPECT_EQ(client_code, 0) << client.output();
  EXPECT_EQ(client.output(), "connected\nexchanged\n");
  EXPECT_EQ(server_code, 0) << server.output();
  EXPECT_EQ(server.output(), "listening\naccepted\nexchanged\ncarrier-dropped\n");
  // The server's log shows the caller and its leaving.
  auto lines = testing::log_lines(dir.file("server.log"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Info: Port 100 connecting to incoming TCP/IP request.\r\n");
  EXPECT_EQ(lines[2], "Remote caller IP address: 127.  0.  0.  1\r\n");
  const std::string& left = lines[3];
  EXPECT_TRUE(left == "Info: Quillport port 100 disconnected.\r\n" ||
              left == "Info: Quillport port 100 disconnected normally \r\n")
      << left;
  lines = testing::log_lines(client_dir.file("client.log"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Info: Quillport port 99 connected.\r\n");
}

// The greeting is still held for the fresh caller when the program ends and
// the library is unloaded: it goes then, rather than never.
TEST(TwoProcesses, AGreetingWrittenJustBeforeTheProgramEndsReachesTheCaller) {
  testing::TempDir dir;
  const uint16_t port = testing::free_tcp_port();
  testing::write_config(dir, port, "");
  Peer greeter("greeter", "closed for the night\r\n");
  ASSERT_TRUE(greeter.started());
  ASSERT_TRUE(greeter.wait_line("listening", 20000)) << greeter.output();
  const int caller = testing::raw_connect(port);
  ASSERT_GE(caller, 0);
  EXPECT_EQ(greeter.finish(30000), 0) << greeter.output();
  EXPECT_EQ(greeter.output(), "listening\ngreeted\n");
  bool eof = false;
  EXPECT_EQ(testing::raw_read(caller, 5000, &eof), "closed for the night\r\n");
  EXPECT_TRUE(eof);
  close(caller);
}

}  // namespace
}  // namespace corvane::netdrv
