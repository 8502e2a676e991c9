// The engine's Zmodem against lrzsz's sz and rz on the other end of a pty
// pair: several files each way (an empty one, every byte value, a large
// random one), identical on arrival with their times carried, with the
// time zone away from UTC; resume from a partial copy; the transfer window;
// a line that hangs up in the middle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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
#include "linedrv/zmodem/zmodem.h"
#include "tests/linedrv/test_support.h"

namespace corvane::linedrv {
namespace {

using testing::ScratchDir;
using testing::ScopedEnv;

// No run may take longer than this; past it the abort check stops it.
constexpr auto kRunLimit = std::chrono::seconds(60);
std::atomic<int64_t> g_deadline_ms{0};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t deadline_check(TransferJob* job) {
  const int32_t carrier = default_user_abort_check(job);
  if (carrier != 0) return carrier;
  return now_ms() > g_deadline_ms.load() ? kAbortedByUser : 0;
}

std::vector<std::string> g_traces;
void keep_trace(const char* text) {
  g_traces.emplace_back(text);
  if (::getenv("ZTRACE")) fprintf(stderr, "%lld %s\n", (long long)(now_ms() % 100000), text);
}

// An lrzsz program on the slave side of the pty, in a folder of its own.
class LrzszPeer {
 public:
  ~LrzszPeer() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool start(int slave, int master, const std::string& folder, const std::vector<std::string>& args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // (lrzsz flushes its tty as it exits, which on a pty throws away the
      // "OO" it has just written after ZFIN: the receiver then waits its
      // two seconds for it, as it would on a line that lost them.)
      ::setsid();
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(master);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }
  void signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // The exit status, or -1 when it did not end within the time.
  int wait(int timeout_ms = 20000) {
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
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::string every_byte_value() {
  std::string s;
  for (int round = 0; round < 8; ++round)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  // Long runs of the bytes that travel escaped, and of the ones that frame.
  for (int b : {24, 17, 19, 13, 255, 0x8d, 0x90, 0x91, 0x93, 0, 42, 0x18})
    s.append(3000, static_cast<char>(b));
  s += "@\r@\r\r\n**\x18" "B00";
  return s;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A fixed time away from any daylight-saving change: 2021-03-04 05:06:08 UTC.
constexpr time_t kFileTime = 1614834368;

class ZmodemLrzsz : public ::testing::Test {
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
    zmodem::register_zmodem();
    g_deadline_ms = now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(kRunLimit).count();
    set_user_abort_check(deadline_check);
    g_traces.clear();
  }
  void TearDown() override {
    set_user_abort_check(nullptr);
    if (port != nullptr) {
      flush_tx_ring(port);
      detach_rings(port);
      port_call(port, &PortOperations::destroy);
    }
    if (slave >= 0) ::close(slave);
    ::close(master);
    ::tzset();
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

  int32_t send(const std::string& list, std::vector<int32_t> options) {
    options.push_back(0);
    attach_rings(port, 1024, 4096);  // as a send batch does
    EntryCall call;
    call.port = port;
    call.text = list.c_str();
    call.trace = keep_trace;
    call.options = options.data();
    const int32_t result = run_entry(EngineEntry::ZmodemSend, call);
    flush_tx_ring(port);  // as the batch does after the run
    return result;
  }
  int32_t receive(std::vector<int32_t> options) {
    options.push_back(0);
    attach_rings(port, 4096, 1024);  // as a receive batch does
    EntryCall call;
    call.port = port;
    call.trace = keep_trace;
    call.options = options.data();
    call.receive_folder = ours.path();
    const int32_t result = run_entry(EngineEntry::ZmodemReceive, call);
    flush_tx_ring(port);
    return result;
  }

  ScopedEnv env;
  ScratchDir ours, theirs;
  int master = -1, slave = -1;
  PortObject* port = nullptr;
  LrzszPeer peer;
};

const std::vector<std::pair<std::string, std::string>>& batch_files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.bin", ""},
      {"every-byte.bin", every_byte_value()},
      {"random.bin", random_bytes(300000, 7)},
      {"notes.txt", "line one\r\nline two\n"},
  };
  return files;
}

TEST_F(ZmodemLrzsz, SendsToRz) {
  std::string list;
  for (const auto& [name, data] : batch_files()) {
    put(ours, name, data);
    list += ours.file(name) + " ";
  }
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), {"rz", "-q"}));
  EXPECT_EQ(send(list, {1006, 1017}), 4);
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(theirs.read(name), data) << name;
    EXPECT_EQ(mtime(theirs.file(name)), kFileTime) << name;
  }
}

TEST_F(ZmodemLrzsz, FilesRzAlreadyHasAreSkippedAndTheRestArrive) {
  std::string list;
  for (const auto& [name, data] : batch_files()) {
    put(ours, name, data);
    list += ours.file(name) + " ";
  }
  theirs.write("empty.bin", "kept");
  theirs.write("every-byte.bin", "kept too");
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), {"rz", "-q"}));
  EXPECT_EQ(send(list, {1006, 1017}), 4);
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(theirs.read("empty.bin"), "kept");
  EXPECT_EQ(theirs.read("every-byte.bin"), "kept too");
  EXPECT_EQ(theirs.read("random.bin"), batch_files()[2].second);
  EXPECT_EQ(theirs.read("notes.txt"), batch_files()[3].second);
  int skips = 0;
  for (const std::string& t : g_traces) skips += t == "SendFile: received a ZSKIP frame";
  EXPECT_EQ(skips, 2);
}

TEST_F(ZmodemLrzsz, SendsToRzWithTheTransferWindow) {
  const std::string data = random_bytes(100000, 11);
  put(ours, "windowed.bin", data);
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), {"rz", "-q"}));
  EXPECT_EQ(send(ours.file("windowed.bin"), {1006}), 1);
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(theirs.read("windowed.bin"), data);
}

TEST_F(ZmodemLrzsz, ReceivesFromSz) {
  std::vector<std::string> args{"sz", "-q"};
  for (const auto& [name, data] : batch_files()) {
    put(theirs, name, data);
    args.push_back(name);
  }
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), args));
  EXPECT_EQ(receive({1006, 1014}), 4);
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(ours.read(name), data) << name;
    EXPECT_EQ(mtime(ours.file(name)), kFileTime) << name;
  }
}

TEST_F(ZmodemLrzsz, ReceiverHoldingThePartGetsTheRestFromSz) {
  const std::string data = random_bytes(50000, 3);
  put(theirs, "partial.bin", data);
  ours.write("partial.bin", data.substr(0, 20000));
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), {"sz", "-q", "-r", "partial.bin"}));
  EXPECT_EQ(receive({1006, 1014}), 1);
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(ours.read("partial.bin"), data);
  bool resumed = false;
  for (const std::string& t : g_traces) resumed |= t == "Resuming at offset 20000";
  EXPECT_TRUE(resumed);
}

TEST_F(ZmodemLrzsz, ReceiveBufferSettingMakesSzWaitEveryBlock) {
  set_zmodem_receive_buffer_length(2048);
  const std::string data = random_bytes(20000, 5);
  put(theirs, "blocked.bin", data);
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), {"sz", "-q", "blocked.bin"}));
  const int32_t result = receive({1006});
  set_zmodem_receive_buffer_length(0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(ours.read("blocked.bin"), data);
}

// rz is stopped in the middle of a file, so that the pty fills and the
// sender waits for room, and then the line goes (rz killed, no one left on
// the other side): with carrier watch the run ends with -618 at once.
TEST_F(ZmodemLrzsz, ALineThatHangsUpMidFileEndsTheRunWithCarrierLost) {
  const std::string data = random_bytes(16 << 20, 13);
  put(ours, "long.bin", data);
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), {"rz", "-q"}));
  ::close(slave);  // the line is rz's alone now
  slave = -1;
  std::atomic<int32_t> result{1};
  std::thread run([&] { result = send(ours.file("long.bin"), {1006, 1017}); });
  const int64_t give_up = now_ms() + 20000;
  struct stat st {};
  while (now_ms() < give_up && (::stat(theirs.file("long.bin").c_str(), &st) != 0 || st.st_size < 65536))
    ::usleep(1000);
  peer.signal(SIGSTOP);
  ::usleep(300000);  // the sender meets a full line
  peer.signal(SIGKILL);
  const int64_t lost = now_ms();
  run.join();
  EXPECT_EQ(result.load(), kCarrierLost);
  EXPECT_LT(now_ms() - lost, 3000) << "the lost line was noticed late";
  EXPECT_NE(theirs.read("long.bin").size(), data.size());
}

}  // namespace
}  // namespace corvane::linedrv
