// The engine's Kermit against G-Kermit and C-Kermit on the other end of a
// pty pair, in binary mode, both directions: several files (every byte
// value, bytes with bit 8 set, runs longer than 94, "#", "&" and "~", a
// larger random one, an empty one) arrive identical; with C-Kermit the date
// attribute carries the file's time both ways (G-Kermit keeps no file
// times); 8th-bit prefixing when asked for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/kermit/kermit.h"
#include "tests/support/peer_process.h"
#include "tests/support/pty_line.h"
#include "tests/support/test_files.h"

namespace corvane::linedrv {
namespace {

using namespace corvane::testing;  // the transfer tests' files
using namespace linedrv::testing;  // the line, the peer, the host
using testing_support::PeerProcess;

bool traced(const std::string& text) {
  for (const std::string& t : g_traces)
    if (t == text) return true;
  return false;
}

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

class KermitPeers : public testing::PtyLineTest, public ::testing::WithParamInterface<PeerCase> {
 protected:
  void SetUp() override {
    PtyLineTest::SetUp();
    kermit::register_kermit();
  }

  // A Kermit program on the slave side of the pty, which is its controlling
  // terminal (C-Kermit talks on its terminal), in `theirs`.
  bool start_peer(const std::vector<std::string>& args) {
    return peer.start(args, {theirs.path(), slave, std::string(), true});
  }
  int32_t send(const std::string& list, std::vector<int32_t> options) {
    return run_as_batch(port, EngineEntry::KermitSend, list.c_str(), options, std::string());
  }
  int32_t receive(std::vector<int32_t> options) {
    return run_as_batch(port, EngineEntry::KermitReceive, nullptr, options, ours.path());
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

  PeerProcess peer;
};

TEST_P(KermitPeers, TheyReceiveOurBatch) {
  const std::string list = offer_batch();
  ASSERT_TRUE(start_peer(GetParam().receive));
  EXPECT_EQ(send(list, {1006}), static_cast<int32_t>(batch_files().size()));
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(theirs.read(name), data) << name;
    if (GetParam().keeps_times) {
      EXPECT_EQ(mtime_of(theirs.file(name)), kFileTime) << name;
    }
  }
  EXPECT_TRUE(traced("Sending end of file packet"));
}

TEST_P(KermitPeers, WeReceiveTheirBatch) {
  ASSERT_TRUE(start_peer(peer_sends_batch()));
  EXPECT_EQ(receive({1006}), static_cast<int32_t>(batch_files().size()));
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(ours.read(name), data) << name;
    if (GetParam().keeps_times) {
      EXPECT_EQ(mtime_of(ours.file(name)), kFileTime) << name;
    }
  }
  EXPECT_TRUE(traced("Received break command"));
}

TEST_P(KermitPeers, HighBytesArriveWhenWeAskForEighthBitPrefixing) {
  put(ours, "high.bin", high_bytes());
  ASSERT_TRUE(start_peer(GetParam().receive));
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

// File names in the peers' default form. They send Kermit's common form (upper
// case: G-Kermit and C-Kermit send "r.bin" as "R.BIN"), which we store as
// they store it themselves: in lower case, unless it has a lower-case letter.
// What we send goes as it is named here, and they store it so.
struct NameFormCase {
  const char* name;
  std::vector<std::string> receive;
  std::vector<std::string> (*send)(const std::vector<std::string>& files);
};
void PrintTo(const NameFormCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> gkermit_send_converted(const std::vector<std::string>& files) {
  std::vector<std::string> args{"gkermit", "-q", "-i", "-s"};
  args.insert(args.end(), files.begin(), files.end());
  return args;
}
std::vector<std::string> ckermit_send_converted(const std::vector<std::string>& files) {
  std::string command = "set file type binary,msend";
  for (const std::string& f : files) command += " " + f;
  return {"kermit", "-Y", "-q", "-C", command + ",exit"};
}

class KermitNameForms : public testing::PtyLineTest, public ::testing::WithParamInterface<NameFormCase> {
 protected:
  void SetUp() override {
    PtyLineTest::SetUp();
    kermit::register_kermit();
  }
  static std::vector<std::string> names_in(const ScratchDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  const std::vector<std::string> kNames = {"MixedCase.Txt", "UPPER.BIN", "multi.dot.tar.gz", "r.bin"};
  PeerProcess peer;
};

TEST_P(KermitNameForms, TheirsAreStoredAsTheyStoreThem) {
  for (const std::string& n : kNames) put(theirs, n, "data of " + n);
  ASSERT_TRUE(peer.start(GetParam().send(kNames), {theirs.path(), slave, std::string(), true}));
  EXPECT_EQ(run_as_batch(port, EngineEntry::KermitReceive, nullptr, {1006}, ours.path()), 4);
  EXPECT_EQ(peer.wait(), 0);
  const std::vector<std::string> want = {"mixedcase.txt", "multi_dot_tar.gz", "r.bin", "upper.bin"};
  EXPECT_EQ(names_in(ours), want);
  EXPECT_EQ(ours.read("upper.bin"), "data of UPPER.BIN");
}

TEST_P(KermitNameForms, OursAreStoredWithTheirCase) {
  std::string list;
  for (const std::string& n : kNames) {
    put(ours, n, "data of " + n);
    list += ours.file(n) + " ";
  }
  ASSERT_TRUE(peer.start(GetParam().receive, {theirs.path(), slave, std::string(), true}));
  EXPECT_EQ(run_as_batch(port, EngineEntry::KermitSend, list.c_str(), {1006}, std::string()), 4);
  EXPECT_EQ(peer.wait(), 0);
  // A name of upper-case letters only is Kermit's common form to them.
  const std::vector<std::string> want = {"MixedCase.Txt", "multi.dot.tar.gz", "r.bin", "upper.bin"};
  EXPECT_EQ(names_in(theirs), want);
}

const NameFormCase kNameForms[] = {
    {"GKermit", {"gkermit", "-q", "-i", "-r"}, gkermit_send_converted},
    {"CKermit", {"kermit", "-Y", "-q", "-C", "set file type binary,receive,exit"}, ckermit_send_converted},
};
INSTANTIATE_TEST_SUITE_P(Peers, KermitNameForms, ::testing::ValuesIn(kNameForms),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that changes while we send it to C-Kermit: cut, the run fails
// (-601) and C-Kermit is told, so that it ends with a failure too; grown,
// it goes as its attribute packet announced it.
struct ChangeCase {
  const char* name;
  size_t new_size;  // of a 300,000-byte file, once 10,000 bytes have gone
  int32_t result;
  bool peer_fails;  // C-Kermit's exit status is not 0
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kChangingSize = 300000;
struct {
  std::string path;
  size_t new_size = 0;
  bool changed = false;
} g_change;

int32_t change_midway(TransferJob* job) {
  if (!g_change.changed && job->sending && job->position >= 10000) {
    g_change.changed = true;
    if (g_change.new_size < kChangingSize) {
      std::filesystem::resize_file(g_change.path, g_change.new_size);
    } else {
      std::FILE* f = std::fopen(g_change.path.c_str(), "ab");
      const std::string more(g_change.new_size - kChangingSize, 'g');
      std::fwrite(more.data(), 1, more.size(), f);
      std::fclose(f);
    }
  }
  return testing::deadline_check(job);
}

class KermitChangingFile : public testing::PtyLineTest, public ::testing::WithParamInterface<ChangeCase> {
 protected:
  void SetUp() override {
    PtyLineTest::SetUp();
    kermit::register_kermit();
    set_user_abort_check(change_midway);
  }
  PeerProcess peer;
};

TEST_P(KermitChangingFile, GoesAsAnnouncedOrFailsOnBothSides) {
  const ChangeCase& c = GetParam();
  const std::string data = random_bytes(kChangingSize, 3);
  put(ours, "changing.bin", data);
  g_change = {ours.file("changing.bin"), c.new_size, false};
  ASSERT_TRUE(peer.start({"kermit", "-Y", "-q", "-C", std::string(kCKermitSettings) + "receive,exit"},
                         {theirs.path(), slave, std::string(), true}));
  const std::string list = ours.file("changing.bin");
  EXPECT_EQ(run_as_batch(port, EngineEntry::KermitSend, list.c_str(), {1006}, std::string()), c.result);
  EXPECT_EQ(peer.wait() != 0, c.peer_fails);
  EXPECT_TRUE(g_change.changed);
  const std::string got = theirs.read("changing.bin");
  if (c.result == 1) {
    EXPECT_TRUE(got == data) << "the file as announced: " << got.size() << " bytes";
  } else {
    EXPECT_TRUE(std::any_of(testing::g_traces.begin(), testing::g_traces.end(), [](const std::string& t) {
      return t.rfind("File shorter than announced: ", 0) == 0;
    }));
    EXPECT_TRUE(got == data.substr(0, got.size())) << "whatever it kept is the file's beginning";
  }
}

const ChangeCase kChanges[] = {
    {"Cut", 20000, kNoTransferMemory, true},
    {"Grown", 400000, 1, false},
};
INSTANTIATE_TEST_SUITE_P(ToCKermit, KermitChangingFile, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// A serial line at 115200 bit/s that corrupts one byte in ten thousand each
// way (the pace relay, a fixed seed): files arrive intact both ways, the
// damaged packets sent again. And a clean line with a second of delay each
// way: C-Kermit exits as it answers our B, and the relay drops that answer
// with the line; every file was confirmed, so the batch is delivered.
struct NoisyCase {
  const char* name;
  const char* peer;  // "gkermit" or "kermit"
  bool we_send;
  const char* latency = "0";     // seconds, each way
  const char* corrupt = "1e-4";  // the share of bytes replaced
  size_t size = 30000;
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
  const std::string data = random_bytes(c.size, 21);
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
    ::execlp("python3", "python3", PACE_SCRIPT, "--bps", "115200", "--latency", c.latency, "--corrupt", c.corrupt,
             "--seed", "5", "--timeout", "100", first.c_str(), second.c_str(), static_cast<char*>(nullptr));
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
    {"ToCKermitAcrossADelay", "kermit", true, "1", "0", 100},
};
INSTANTIATE_TEST_SUITE_P(Peers, KermitNoisyLine, ::testing::ValuesIn(kNoisy),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::linedrv
