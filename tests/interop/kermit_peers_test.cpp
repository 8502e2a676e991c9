// The engine's Kermit against G-Kermit and C-Kermit on the other end of a
// pty pair, in binary mode, both directions: several files (every byte
// value, bytes with bit 8 set, runs longer than 94, "#", "&" and "~", a
// larger random one, an empty one) arrive identical; with C-Kermit the date
// attribute carries the file's time both ways (G-Kermit keeps no file
// times); 8th-bit prefixing when asked for.
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <vector>

#include "linedrv/line/port_object.h"
#include "linedrv/line/port_rings.h"
#include "linedrv/line/serial_port.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/kermit/kermit.h"
#include "tests/linedrv/test_support.h"

namespace corvane::linedrv {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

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

std::vector<std::string> g_traces;
void keep_trace(const char* text) {
  g_traces.emplace_back(text);
  if (::getenv("KTRACE")) std::fprintf(stderr, "%lld %s\n", static_cast<long long>(now_ms() % 100000), text);
}
bool traced(const std::string& text) {
  for (const std::string& t : g_traces)
    if (t == text) return true;
  return false;
}

// A Kermit program on the slave side of the pty, which is its controlling
// terminal (C-Kermit talks on its terminal), in a folder of its own.
class KermitPeer {
 public:
  ~KermitPeer() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool start(int slave, int master, const std::string& folder, const std::vector<std::string>& args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::ioctl(0, TIOCSCTTY, 0);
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
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  // Runs longer than one repeat prefix, of the prefix characters too.
  for (int b : {35, 38, 126, 0, 1, 13, 127, 128, 141, 163, 166, 254, 255, 97}) s.append(300, static_cast<char>(b));
  s += "#&~##&&~~\r\n";
  return s;
}

std::string high_bytes() {
  std::string s;
  for (int round = 0; round < 20; ++round)
    for (int b = 128; b < 256; ++b) s.push_back(static_cast<char>(b));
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

const std::vector<std::pair<std::string, std::string>>& batch_files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"every-byte.bin", every_byte_value()},
      {"high.bin", high_bytes()},
      {"random.bin", random_bytes(60000, 7)},
      {"notes.txt", "line one\r\nline two\n#&~\n"},
      {"empty.bin", ""},
  };
  return files;
}

struct PeerCase {
  const char* name;
  std::vector<std::string> receive;  // the peer's command to receive into its folder
  // The peer's command to send these files.
  std::vector<std::string> (*send)(const std::vector<std::string>& files);
  bool keeps_times;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class KermitPeers : public ::testing::TestWithParam<PeerCase> {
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
    kermit::register_kermit();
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
    ::close(slave);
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
    const int32_t result = run_entry(EngineEntry::KermitSend, call);
    flush_tx_ring(port);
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
    const int32_t result = run_entry(EngineEntry::KermitReceive, call);
    flush_tx_ring(port);
    return result;
  }

  std::string offer_batch() {
    std::string list;
    for (const auto& [name, data] : batch_files()) {
      put(ours, name, data);
      list += ours.file(name) + " ";
    }
    return list;
  }
  std::vector<std::string> peer_sends_batch() {
    std::vector<std::string> names;
    for (const auto& [name, data] : batch_files()) {
      put(theirs, name, data);
      names.push_back(name);
    }
    return GetParam().send(names);
  }

  ScopedEnv env;
  ScratchDir ours, theirs;
  int master = -1, slave = -1;
  PortObject* port = nullptr;
  KermitPeer peer;
};

TEST_P(KermitPeers, TheyReceiveOurBatch) {
  const std::string list = offer_batch();
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), GetParam().receive));
  EXPECT_EQ(send(list, {1006}), static_cast<int32_t>(batch_files().size()));
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(theirs.read(name), data) << name;
    if (GetParam().keeps_times) {
      EXPECT_EQ(mtime(theirs.file(name)), kFileTime) << name;
    }
  }
  EXPECT_TRUE(traced("Sending end of file packet"));
}

TEST_P(KermitPeers, WeReceiveTheirBatch) {
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), peer_sends_batch()));
  EXPECT_EQ(receive({1006}), static_cast<int32_t>(batch_files().size()));
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(ours.read(name), data) << name;
    if (GetParam().keeps_times) {
      EXPECT_EQ(mtime(ours.file(name)), kFileTime) << name;
    }
  }
  EXPECT_TRUE(traced("Received break command"));
}

TEST_P(KermitPeers, HighBytesArriveWhenWeAskForEighthBitPrefixing) {
  put(ours, "high.bin", high_bytes());
  ASSERT_TRUE(peer.start(slave, master, theirs.path(), GetParam().receive));
  EXPECT_EQ(send(ours.file("high.bin"), {1006, 1002}), 1);
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(theirs.read("high.bin"), high_bytes());
}

// G-Kermit: binary, names literal, writing over; it keeps no file times.
std::vector<std::string> gkermit_send(const std::vector<std::string>& files) {
  std::vector<std::string> args{"gkermit", "-q", "-i", "-P", "-s"};
  args.insert(args.end(), files.begin(), files.end());
  return args;
}
// C-Kermit: its settings apply to commands given with them, so the transfer
// is one of those commands.
constexpr char kCKermitSettings[] =
    "set transfer mode manual,set file type binary,set file names literal,set file collision overwrite,";
std::vector<std::string> ckermit_send(const std::vector<std::string>& files) {
  std::string command = std::string(kCKermitSettings) + "msend";
  for (const std::string& f : files) command += " " + f;
  return {"kermit", "-Y", "-q", "-C", command + ",exit"};
}

const PeerCase kPeers[] = {
    {"GKermit", {"gkermit", "-q", "-i", "-P", "-w", "-r"}, gkermit_send, false},
    {"CKermit", {"kermit", "-Y", "-q", "-C", std::string(kCKermitSettings) + "receive,exit"}, ckermit_send, true},
};
INSTANTIATE_TEST_SUITE_P(Peers, KermitPeers, ::testing::ValuesIn(kPeers),
                         [](const auto& info) { return std::string(info.param.name); });

// A serial line at 115200 bit/s that corrupts one byte in ten thousand each
// way (the pace relay, a fixed seed): files arrive intact both ways, the
// damaged packets sent again.
struct NoisyCase {
  const char* name;
  const char* peer;  // "gkermit" or "kermit"
  bool we_send;
};
void PrintTo(const NoisyCase& c, std::ostream* os) { *os << c.name; }

class KermitNoisyLine : public ::testing::TestWithParam<NoisyCase> {
 protected:
  void SetUp() override {
    kermit::register_kermit();
    g_deadline_ms = now_ms() + 120000;
    set_user_abort_check(deadline_check);
    g_traces.clear();
  }
  void TearDown() override {
    set_user_abort_check(nullptr);
    if (relay > 0) {
      ::kill(relay, SIGKILL);
      ::waitpid(relay, nullptr, 0);
    }
  }

  // The peer's shell command in `folder`.
  static std::string peer_command(const NoisyCase& c, const std::string& folder) {
    const std::string in = "cd " + folder + " && exec ";
    if (std::string(c.peer) == "gkermit")
      return in + "gkermit -q -i -P -w " + (c.we_send ? "-r" : "-s data.bin");
    return in + "setsid -c -w kermit -Y -q -C '" + kCKermitSettings + (c.we_send ? "receive" : "send data.bin") +
           ",exit'";
  }

  ScratchDir ours, theirs, ptys;
  pid_t relay = -1;
};

TEST_P(KermitNoisyLine, FilesArriveIntact) {
  const NoisyCase& c = GetParam();
  const std::string data = random_bytes(30000, 21);
  ScratchDir& source = c.we_send ? ours : theirs;
  source.write("data.bin", data);
  const std::string path = ptys.file("line");
  const std::string engine = "pty:" + path;
  const std::string peer = "ptyexec:" + peer_command(c, theirs.path());
  relay = ::fork();
  if (relay == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    // The receiver first: a sender that speaks first finds it listening.
    const std::string first = c.we_send ? peer : engine, second = c.we_send ? engine : peer;
    ::execlp("python3", "python3", PACE_SCRIPT, "--bps", "115200", "--corrupt", "1e-4", "--seed", "5", "--timeout",
             "100", first.c_str(), second.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(relay, 0);
  for (int i = 0; i < 500 && ::access(path.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  PortObject* port = make_hot_serial_port(0, fd);
  attach_rings(port, c.we_send ? 1024 : 4096, c.we_send ? 4096 : 1024);
  const int32_t options[] = {1006, 0};
  const std::string list = ours.file("data.bin");
  EntryCall call;
  call.port = port;
  call.trace = keep_trace;
  call.options = options;
  if (c.we_send)
    call.text = list.c_str();
  else
    call.receive_folder = ours.path();
  const int32_t result = run_entry(c.we_send ? EngineEntry::KermitSend : EngineEntry::KermitReceive, call);
  flush_tx_ring(port);
  detach_rings(port);
  port_call(port, &PortOperations::destroy);
  int status = 0;
  ASSERT_EQ(::waitpid(relay, &status, 0), relay);
  relay = -1;
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer's exit status";
  ScratchDir& target = c.we_send ? theirs : ours;
  EXPECT_EQ(target.read("data.bin"), data);
}

const NoisyCase kNoisy[] = {
    {"ToGKermit", "gkermit", true},
    {"FromGKermit", "gkermit", false},
    {"ToCKermit", "kermit", true},
    {"FromCKermit", "kermit", false},
};
INSTANTIATE_TEST_SUITE_P(Peers, KermitNoisyLine, ::testing::ValuesIn(kNoisy),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::linedrv
