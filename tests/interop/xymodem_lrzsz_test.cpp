// The engine's Xmodem and Ymodem against lrzsz's sx, rx, sb and rb on the
// other end of a pty pair: protocol 2 (checksum) and 3 (1K, CRC-16) each
// way, a Ymodem batch each way with exact sizes and times (the time zone
// away from UTC), Ymodem-G from sb, and the streaming kinds between two of
// the engine's own runs on the two ends of a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/line/port_object.h"
#include "linedrv/line/port_rings.h"
#include "linedrv/line/serial_port.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/xymodem/xymodem.h"
#include "tests/linedrv/test_support.h"

namespace corvane::linedrv {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

constexpr int32_t kChecksum = 1008, kStreaming = 1011, kCarrier = 1006;

// No run may take longer than this; past it the abort check stops it.
constexpr auto kRunLimit = std::chrono::seconds(60);
std::atomic<int64_t> g_deadline_ms{0};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t deadline_check(TransferJob* job) {
  const int32_t carrier = default_user_abort_check(job);
  if (carrier != 0) return carrier;
  return now_ms() > g_deadline_ms.load() ? kAbortedByUser : 0;
}

void show_trace(const char* text) {
  if (::getenv("XYTRACE")) std::fprintf(stderr, "%lld %s\n", static_cast<long long>(now_ms() % 100000), text);
}

// An lrzsz program in a folder of its own, joined to the slave side of the
// pty through a relay thread. lrzsz flushes its terminal as it exits; on a
// pty that throws away what it wrote last if the kernel has not handed it to
// the master yet (the answer to the last EOT, Ymodem-G's termination block),
// which a serial line never does. On a socket of the relay nothing is
// flushed, and the engine still sees a pty.
class LrzszPeer {
 public:
  ~LrzszPeer() { end(); }
  // Kills the program if it still runs and stops the relay, before the pty
  // closes.
  void end() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
    stop_relay();
  }
  bool start(int slave, int master, const std::string& folder, const std::vector<std::string>& args) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(sv[1], 0);
      ::dup2(sv[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(master);
      ::close(slave);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(sv[1]);
    socket_ = sv[0];
    relay_ = std::thread([this, slave] { relay(slave); });
    return pid_ > 0;
  }
  // The exit status, or -1 when it did not end within the time.
  int wait(int timeout_ms = 30000) {
    const int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return -1;
  }

 private:
  // Copies both ways until told to stop; what lrzsz wrote before it ended
  // still reaches the pty.
  void relay(int slave) {
    char buffer[4096];
    bool peer_open = true;
    while (!stop_) {
      pollfd fds[2] = {{slave, POLLIN, 0}, {socket_, static_cast<short>(peer_open ? POLLIN : 0), 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(slave, buffer, sizeof buffer);
        if (n > 0 && peer_open) write_all(socket_, buffer, static_cast<size_t>(n), true);
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(socket_, buffer, sizeof buffer);
        if (n > 0) write_all(slave, buffer, static_cast<size_t>(n));
        else peer_open = false;
      }
    }
  }
  // To the socket without SIGPIPE: lrzsz may have gone while we still answer.
  static void write_all(int fd, const char* data, size_t n, bool socket = false) {
    while (n > 0) {
      const ssize_t w = socket ? ::send(fd, data, n, MSG_NOSIGNAL) : ::write(fd, data, n);
      if (w < 0 && errno != EAGAIN && errno != EINTR) return;
      if (w > 0) {
        data += w;
        n -= static_cast<size_t>(w);
      }
    }
  }
  void stop_relay() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string every_byte_value() {
  std::string s;
  for (int round = 0; round < 8; ++round)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  for (int b : {1, 2, 4, 6, 21, 24, int{'C'}, int{'G'}, 0, 0x1a, 255}) s.append(700, static_cast<char>(b));
  return s;
}

// What an Xmodem receiver stores: whole 128-byte blocks, the last one filled
// with the sender's filler byte.
std::string padded(const std::string& data, char filler) {
  std::string out = data;
  if (out.size() % 128 != 0) out.append(128 - out.size() % 128, filler);
  return out;
}

// A fixed time away from any daylight-saving change: 2021-03-04 05:06:08 UTC.
constexpr time_t kFileTime = 1614834368;

const std::vector<std::pair<std::string, std::string>>& batch_files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"a130.bin", random_bytes(130, 1)},
      {"b1000.bin", random_bytes(1000, 2)},
      {"c70001.bin", random_bytes(70001, 3)},
      {"every-byte.bin", every_byte_value()},
  };
  return files;
}

class XymodemLrzsz : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TZ", "America/New_York");
    ::tzset();
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    for (int fd : {master, slave}) {
      termios t{};
      ASSERT_EQ(::tcgetattr(fd, &t), 0);
      ::cfmakeraw(&t);
      ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    }
    port = make_hot_serial_port(0, master);
    ASSERT_GE(port->status, 0);
    xymodem::register_xymodem();
    g_deadline_ms = now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(kRunLimit).count();
    set_user_abort_check(deadline_check);
  }
  void TearDown() override {
    set_user_abort_check(nullptr);
    peer.end();
    release(port);
    ::close(slave);
    ::close(master);
    ::tzset();
  }
  static void release(PortObject* p) {
    if (p == nullptr) return;
    flush_tx_ring(p);
    detach_rings(p);
    port_call(p, &PortOperations::destroy);
  }

  void put(const ScratchDir& dir, const std::string& name, const std::string& data) {
    dir.write(name, data);
    const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    ::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0);
  }
  static time_t mtime(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
  }

  // Runs an entry as a batch does: its rings, then what is left goes out.
  int32_t run(PortObject* on, EngineEntry entry, const std::string& text, std::vector<int32_t> options,
              const std::string& folder = std::string()) {
    options.push_back(0);
    const bool sending = entry_sends(entry);
    attach_rings(on, sending ? 1024 : 4096, sending ? 4096 : 1024);
    EntryCall call;
    call.port = on;
    call.text = text.c_str();
    call.trace = show_trace;
    call.options = options.data();
    call.receive_folder = folder.empty() ? ours.path() : folder;
    const int32_t result = run_entry(entry, call);
    flush_tx_ring(on);
    return result;
  }

  ScopedEnv env;
  ScratchDir ours, theirs;
  int master = -1, slave = -1;
  PortObject* port = nullptr;
  LrzszPeer peer;
};

// Xmodem, protocols 2 and 3: our send to rx, sx to our receive.
struct XmodemCase {
  const char* name;
  EngineEntry send, receive;
  std::vector<int32_t> options;
  std::vector<std::string> rx, sx;  // the lrzsz command lines
};
void PrintTo(const XmodemCase& c, std::ostream* os) { *os << c.name; }

class XmodemWithLrzsz : public XymodemLrzsz, public ::testing::WithParamInterface<XmodemCase> {};

TEST_P(XmodemWithLrzsz, OurSendToRx) {
  const XmodemCase& c = GetParam();
  const std::string data = every_byte_value() + random_bytes(20000, 7);
  put(ours, "out.bin", data);
  std::vector<std::string> args = c.rx;
  args.push_back("in.bin");
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), args));
  EXPECT_EQ(run(port, c.send, ours.file("out.bin"), c.options), 1);
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(theirs.read("in.bin"), padded(data, '\0')) << "whole blocks, our filler";
}

TEST_P(XmodemWithLrzsz, SxToOurReceive) {
  const XmodemCase& c = GetParam();
  const std::string data = every_byte_value() + random_bytes(20000, 8);
  put(theirs, "out.bin", data);
  std::vector<std::string> args = c.sx;
  args.push_back("out.bin");
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), args));
  EXPECT_EQ(run(port, c.receive, ours.file("in.bin"), c.options), 1);
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(ours.read("in.bin"), padded(data, '\x1a')) << "whole blocks, sx's filler";
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, XmodemWithLrzsz,
    ::testing::Values(XmodemCase{"Checksum", EngineEntry::XmodemSend, EngineEntry::XmodemReceive, {kCarrier, kChecksum},
                                 {"rx", "-q"}, {"sx", "-q"}},
                      XmodemCase{"OneK", EngineEntry::Xmodem1kSend, EngineEntry::Xmodem1kReceive, {kCarrier},
                                 {"rx", "-q", "-c"}, {"sx", "-q", "-k"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XymodemLrzsz, OurYmodemBatchToRb) {
  std::string list;
  for (const auto& [name, data] : batch_files()) {
    put(ours, name, data);
    list += ours.file(name) + " ";
  }
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), {"rb", "-q"}));
  EXPECT_EQ(run(port, EngineEntry::YmodemSend, list, {kCarrier}), 4);
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(theirs.read(name), data) << name;
    EXPECT_EQ(mtime(theirs.file(name)), kFileTime) << name;
  }
}

struct SbCase {
  const char* name;
  std::vector<int32_t> options;
  std::vector<std::string> sb;
};
void PrintTo(const SbCase& c, std::ostream* os) { *os << c.name; }

class SbToOurs : public XymodemLrzsz, public ::testing::WithParamInterface<SbCase> {};

TEST_P(SbToOurs, TheBatchArrivesWithItsSizesAndTimes) {
  std::vector<std::string> args = GetParam().sb;
  for (const auto& [name, data] : batch_files()) {
    put(theirs, name, data);
    args.push_back(name);
  }
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), args));
  EXPECT_EQ(run(port, EngineEntry::YmodemReceive, "", GetParam().options), 4);
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(ours.read(name), data) << name;
    EXPECT_EQ(mtime(ours.file(name)), kFileTime) << name;
  }
}

// lrzsz's sb streams (Ymodem-G) when the receiver asks with "G".
INSTANTIATE_TEST_SUITE_P(Kinds, SbToOurs,
                         ::testing::Values(SbCase{"Ymodem", {kCarrier}, {"sb", "-q"}},
                                           SbCase{"Ymodem1k", {kCarrier}, {"sb", "-q", "-k"}},
                                           SbCase{"YmodemG", {kCarrier, kStreaming}, {"sb", "-q"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The streaming kinds between two of our own runs, one on each end of a pty.
struct OwnCase {
  const char* name;
  EngineEntry send, receive;
};
void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.name; }

class OursToOurs : public XymodemLrzsz, public ::testing::WithParamInterface<OwnCase> {};

TEST_P(OursToOurs, StreamingOverAPty) {
  const OwnCase& c = GetParam();
  const bool batch = c.send == EngineEntry::YmodemSend;
  std::string list;
  for (const auto& [name, data] : batch_files()) {
    put(ours, name, data);
    list += ours.file(name) + " ";
    if (!batch) break;
  }
  PortObject* other = make_hot_serial_port(1, slave);
  ASSERT_GE(other->status, 0);
  int32_t received = 0;
  std::thread receiver([&] {
    received = run(other, c.receive, batch ? "" : theirs.file("one.bin"), {kCarrier, kStreaming}, theirs.path());
  });
  const int32_t sent = run(port, c.send, list, {kCarrier, kStreaming});
  receiver.join();
  release(other);
  EXPECT_EQ(sent, batch ? 4 : 1);
  EXPECT_EQ(received, batch ? 4 : 1);
  if (batch) {
    for (const auto& [name, data] : batch_files()) {
      EXPECT_EQ(theirs.read(name), data) << name;
      EXPECT_EQ(mtime(theirs.file(name)), kFileTime) << name;
    }
  } else {
    EXPECT_EQ(theirs.read("one.bin"), padded(batch_files()[0].second, '\0'));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OursToOurs,
                         ::testing::Values(OwnCase{"Xmodem1kG", EngineEntry::Xmodem1kSend, EngineEntry::Xmodem1kReceive},
                                           OwnCase{"YmodemG", EngineEntry::YmodemSend, EngineEntry::YmodemReceive}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::linedrv
