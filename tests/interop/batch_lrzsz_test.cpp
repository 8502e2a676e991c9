// Transfer batches through liblinedrv.so's exports against lrzsz: a serial
// line whose device is one end of a pty pair (lrzsz on the other end, or
// behind the pace relay as a slow and noisy line) and a telnet node whose
// caller runs rz or sz on the connection. Files arrive identical with their
// times (the time zone away from UTC), the results and the transfer log say
// what moved; resume moves only the rest; an abort and a lost line end the
// batch and lrzsz gives up.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/batch_host.h"
#include "tests/support/free_port.h"
#include "tests/support/peer_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_files.h"

namespace corvane::linedrv {
namespace {

using namespace corvane::testing;  // the transfer tests' files
using namespace linedrv::testing;  // the line, the peer, the host
using testing_support::PeerProcess;
using SteadyClock = std::chrono::steady_clock;

constexpr int32_t kZmodem = 1;
constexpr int32_t kYmodem = 5;
constexpr int32_t kSerialPort = 0;            // COM1
constexpr int32_t kTelnetPort = 256;          // node 0 ("TELN1")
constexpr int kBatchLimitMs = 90000;          // a batch that runs longer has failed
constexpr int kPeerLimitMs = 30000;
constexpr int kHostPollMs = 20;

std::string every_byte_value() {
  std::string s;
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  // Long runs of the bytes Zmodem escapes, the telnet command byte, NUL.
  for (int b : {24, 17, 19, 13, 255, 0x8d, 0x90, 0x91, 0x93, 0, 16})
    s.append(2500, static_cast<char>(b));
  s += "**\x18" "B0100000023be50\r\n\x11\xff\xff\xfe";
  return s;
}

// What a host reads once a batch is done.
struct BatchResult {
  bool ended = false;  // within the limit
  int32_t files = -1, bytes = -1, success = -1;
};

// Files are compared by length and digest (FNV-1a, 64 bits), so that a
// difference is reported in one line.
std::string digest(const std::string& data) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ULL;
  char text[48];
  std::snprintf(text, sizeof text, "%zu bytes, %016llx", data.size(), static_cast<unsigned long long>(h));
  return text;
}

// The batch's files: one with every byte value, a random one, an empty one
// and a text; the first three are matched by the pattern "*.bin".
const std::vector<TestFile>& batch_files() {
  static const std::vector<TestFile> files = {
      {"every.bin", every_byte_value()},
      {"random.bin", random_bytes(120000, 7)},
      {"empty.bin", ""},
      {"notes.txt", "line one\r\nline two\n"},
  };
  return files;
}

// One line of the transfer log: "/ %c %ld %ld %d %s\r\n".
struct LogLine {
  char letter = 0;
  long bytes = -1, cps = -1;
  int errors = -1;
  std::string name;
};

std::vector<LogLine> parse_log(const std::string& text, std::string* problem) {
  std::vector<LogLine> lines;
  static const std::regex kLine(R"(/ ([A-Za-z]) (-?\d+) (-?\d+) (-?\d+) ([^\r\n]+)\r\n)");
  size_t at = 0;
  while (at < text.size()) {
    std::smatch m;
    const std::string rest = text.substr(at);
    if (!std::regex_search(rest, m, kLine, std::regex_constants::match_continuous)) {
      *problem = "unexpected log text: " + rest;
      break;
    }
    LogLine l;
    l.letter = m[1].str()[0];
    l.bytes = std::stol(m[2]);
    l.cps = std::stol(m[3]);
    l.errors = std::stoi(m[4]);
    l.name = m[5];
    lines.push_back(l);
    at += static_cast<size_t>(m.length(0));
  }
  return lines;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the pace relay said at its end: bytes each way, bytes corrupted.
struct RelayCounts {
  long to_peer = -1, from_peer = -1, corrupted = -1;
};

RelayCounts parse_relay_summary(const std::string& text) {
  RelayCounts c;
  static const std::regex kSummary(R"(a->b (\d+)\s+b->a (\d+)\s+corrupted (\d+))");
  std::smatch m;
  if (std::regex_search(text, m, kSummary)) {
    c.to_peer = std::stol(m[1]);
    c.from_peer = std::stol(m[2]);
    c.corrupted = std::stol(m[3]);
  }
  return c;
}

// The names of the files under a folder, relative to it.
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) names.push_back(e.path().lexically_relative(folder).string());
  return names;
}

enum class LineKind { Serial, Telnet };

// A host program with liblinedrv.so loaded: its configuration folder, the
// folder received files go to (the current one), the batch exports, and the
// far end's program.
class BatchHostTest : public testing::LinedrvHostTest {
 protected:
  void SetUp() override {
    LinedrvHostTest::SetUp();
    telnet_port = testing_support::free_tcp_port();
    ASSERT_NE(telnet_port, 0);
    config.write("DRVTCPIP.INI",
                 "[SETUP]\r\nLogFile=" + config.file("iplog") + "\r\nPort=" + std::to_string(telnet_port) + "\r\n");
    ASSERT_NO_FATAL_FAILURE(load_linedrv(LINEDRV_LIBRARY_PATH));
    log_path = config.file("xfer.log");
    ASSERT_LT(log_path.size(), 40u) << "the log slot holds 39 characters";
  }

  void TearDown() override {
    if (library != nullptr) {
      if (port_open && port == kTelnetPort) drv.shutdown_node(port);
      if (port_open && port != kTelnetPort) drv.close_port(port);
    }
    LinedrvHostTest::TearDown();
    if (master >= 0) ::close(master);
  }

  // The line with `program` (rz or sz and its arguments, run in `theirs`) on
  // its far end: a pty pair for a serial line, a telnet caller for a node.
  void connect_peer(LineKind kind, const std::vector<std::string>& program) {
    if (kind == LineKind::Serial) {
      int slave = -1;
      ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
      termios raw{};
      ::tcgetattr(master, &raw);
      ::cfmakeraw(&raw);
      ::tcsetattr(master, TCSANOW, &raw);
      env.set("CORVANE_COM1", ::ttyname(slave));
      ::close(slave);
      port = kSerialPort;
      ASSERT_EQ(drv.open_port(port, 57600), 1);
      port_open = true;
      // The test keeps its end of the pty too, as a terminal program stays
      // on line after its transfer program ends.
      ASSERT_TRUE(peer.start(program, {theirs.path(), master, config.file("peer.err")}));
    } else {
      port = kTelnetPort;
      ASSERT_EQ(drv.open_port(port, 57600), 1);
      port_open = true;
      std::vector<std::string> args{TELNET_CALLER_PATH, std::to_string(telnet_port)};
      args.insert(args.end(), program.begin(), program.end());
      ASSERT_TRUE(peer.start(args, {theirs.path(), -1, config.file("peer.err")}));
      ASSERT_TRUE(eventually([&] { return drv.ring(port) == 1; }, 20000)) << "the node never rang";
      char answer[100] = {};
      ASSERT_GT(drv.read_block(port, sizeof answer, answer), 0);
      EXPECT_STREQ(answer, "\r\nCONNECT 57600\r\n");
    }
  }

  // Runs a batch as a host does: start, poll until done (aborting it once
  // `limit_ms` have passed), read the results.
  BatchResult run_batch(char direction, const std::string& list, int limit_ms = kBatchLimitMs,
                        int32_t protocol = kZmodem) {
    drv.set_log_file(port, log_path.c_str());
    if (direction == 'S') drv.send_files(port, protocol, list.c_str(), nullptr);
    else drv.receive_files(port, protocol, list.c_str(), nullptr);
    const auto end = SteadyClock::now() + std::chrono::milliseconds(limit_ms);
    BatchResult r;
    r.ended = true;
    while (drv.files_done(port) == 0) {
      if (SteadyClock::now() > end) {
        drv.abort_transfer(port);
        eventually([&] { return drv.files_done(port) == 1; }, 30000);
        r.ended = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kHostPollMs));
    }
    r.files = drv.files_sent(port);
    r.bytes = drv.bytes_sent(port);
    r.success = drv.last_file_success(port);
    return r;
  }

  std::string peer_errors() const { return config.read("peer.err"); }

  // The far end's program's exit status. A telnet caller stays on line
  // until the host hangs up, which the host does once its batch is done.
  int peer_status() {
    if (port == kTelnetPort && port_open) {
      drv.shutdown_node(port);
      port_open = false;
    }
    return peer.wait(kPeerLimitMs);
  }

  // Files identical, times carried, the results and the log right.
  void expect_batch_moved(const BatchResult& r, const ScratchDir& to, const std::vector<TestFile>& files,
                          char letter, bool clean_line = true) {
    EXPECT_TRUE(r.ended);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(digest(to.read(files[i].name)), digest(files[i].data)) << files[i].name;
      EXPECT_EQ(mtime_of(to.file(files[i].name)), kFileTime + 2 * static_cast<time_t>(i)) << files[i].name;
    }
    EXPECT_EQ(r.files, static_cast<int32_t>(files.size()));
    EXPECT_EQ(r.bytes, total_bytes(files));
    EXPECT_EQ(r.success, 1);
    std::string problem;
    const std::vector<LogLine> log = parse_log(config.read("xfer.log"), &problem);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(log.size(), files.size());
    std::map<std::string, long> logged;
    for (const LogLine& l : log) {
      EXPECT_EQ(l.letter, letter) << l.name;
      EXPECT_GE(l.cps, 0) << l.name;
      if (clean_line) {
        EXPECT_EQ(l.errors, 0) << l.name;
      }
      EXPECT_GE(l.errors, 0) << l.name;
      logged[base_name(l.name)] = l.bytes;
    }
    for (const TestFile& f : files) EXPECT_EQ(logged[f.name], static_cast<long>(f.data.size())) << f.name;
  }

  // A serial line through the pace relay: our end is the pty the relay
  // makes (CORVANE_COM1 names it), `program` runs on its other end in
  // `theirs`. The relay ends when the program does.
  void connect_relay(const std::string& program, const std::string& relay_options) {
    std::vector<std::string> args = split_words(PACE_COMMAND);
    for (const std::string& w : split_words(relay_options)) args.push_back(w);
    const std::string line = config.file("com1");
    args.push_back("pty:" + line);
    args.push_back("exec:" + program);
    ASSERT_TRUE(peer.start(args, {theirs.path(), -1, config.file("relay.err")}));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(line); }, 20000)) << "the relay made no line";
    env.set("CORVANE_COM1", line);
    port = kSerialPort;
    ASSERT_EQ(drv.open_port(port, 57600), 1);
    port_open = true;
  }
  RelayCounts relay_counts() const { return parse_relay_summary(config.read("relay.err")); }

  std::string log_path;
  uint16_t telnet_port = 0;
  int32_t port = kSerialPort;
  int master = -1;
  PeerProcess peer;
};

class BatchLrzsz : public BatchHostTest, public ::testing::WithParamInterface<LineKind> {};

TEST_P(BatchLrzsz, SendsAWildcardListToRz) {
  put_files(ours, batch_files());
  ours.write("other.dat", "not in the list");
  connect_peer(GetParam(), {"rz", "-q"});
  const BatchResult r = run_batch('S', ours.file("*.bin") + ", " + ours.file("notes.txt"));
  EXPECT_EQ(peer_status(), 0) << peer_errors();
  expect_batch_moved(r, theirs, batch_files(), 'z');
  EXPECT_FALSE(std::filesystem::exists(theirs.file("other.dat")));
}

TEST_P(BatchLrzsz, ReceivesFromSz) {
  put_files(theirs, batch_files());
  std::vector<std::string> sz{"sz", "-q"};
  for (const TestFile& f : batch_files()) sz.push_back(f.name);
  connect_peer(GetParam(), sz);
  const BatchResult r = run_batch('R', "");
  EXPECT_EQ(peer_status(), 0) << peer_errors();
  expect_batch_moved(r, ours, batch_files(), 'Z');
}

TEST_P(BatchLrzsz, SendsAYmodemBatchToRb) {
  put_files(ours, batch_files());
  connect_peer(GetParam(), {"rb", "-q"});
  std::string list;
  for (const TestFile& f : batch_files()) list += ours.file(f.name) + " ";
  const BatchResult r = run_batch('S', list, kBatchLimitMs, kYmodem);
  EXPECT_EQ(peer_status(), 0) << peer_errors();
  // rb throws its input away just after each byte it sends; on a pty a
  // block sent back at once is lost and goes again after rb's time-out. The
  // sender lets rb turn around first, but a machine busy enough can hold rb
  // off longer still: on the serial line a block may go twice.
  expect_batch_moved(r, theirs, batch_files(), 'y', GetParam() == LineKind::Telnet);
}

TEST_P(BatchLrzsz, ReceivesAYmodemBatchFromSb) {
  put_files(theirs, batch_files());
  std::vector<std::string> sb{"sb", "-q", "-k"};
  for (const TestFile& f : batch_files()) sb.push_back(f.name);
  connect_peer(GetParam(), sb);
  const BatchResult r = run_batch('R', "", kBatchLimitMs, kYmodem);
  EXPECT_EQ(peer_status(), 0) << peer_errors();
  expect_batch_moved(r, ours, batch_files(), 'Y');
}

// A host serving several lines gives each its upload folder: what sz sends,
// with the folders it names, lands there and nowhere else.
TEST_F(BatchHostTest, ReceivesIntoTheLinesOwnFolder) {
  ScratchDir uploads;
  const std::vector<TestFile> files = {batch_files()[1], batch_files()[3]};
  ASSERT_TRUE(std::filesystem::create_directories(theirs.file("deep/er")));
  for (const TestFile& f : files) theirs.write("deep/er/" + f.name, f.data);
  std::vector<std::string> sz{"sz", "-q", "--full-path"};
  for (const TestFile& f : files) sz.push_back("deep/er/" + f.name);
  connect_peer(LineKind::Serial, sz);
  ASSERT_EQ(drv.set_receive_dir(port, uploads.path().c_str()), 1);
  const BatchResult r = run_batch('R', "");
  EXPECT_EQ(peer_status(), 0) << peer_errors();
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.files, 2);
  for (const TestFile& f : files) EXPECT_EQ(digest(uploads.read(f.name)), digest(f.data)) << f.name;
  EXPECT_EQ(files_in(ours.path()), std::vector<std::string>{}) << "nothing in the current folder";
}

// sz (without -r, so not asking for crash recovery) offers a file whose
// name the receive folder already holds. The batch's receive asks sz for
// the CRC of what is here: the start of the same file is continued, a whole
// copy is the file here already, and another file of that name is kept,
// the new one stored beside it. Each batch is a success that counts what
// crossed the line; nothing is mixed or dropped.
struct HeldCase {
  const char* name;
  std::string held;    // what "up.bin" holds before
  bool kept;           // afterwards "up.bin" still holds it, and "up.bin.1" the new file
  int32_t moved;       // bytes counted as crossing
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

const std::string& upload() {
  static const std::string data = random_bytes(60000, 51);
  return data;
}

class HeldFile : public BatchHostTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldFile, IsNeitherMixedNorDropped) {
  const HeldCase& c = GetParam();
  put_files(theirs, {{"up.bin", upload()}});
  ours.write("up.bin", c.held);
  const time_t held_time = kFileTime - 86400;
  const timespec times[2] = {{held_time, 0}, {held_time, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ours.file("up.bin").c_str(), times, 0), 0);
  connect_peer(LineKind::Serial, {"sz", "-q", "up.bin"});
  const BatchResult r = run_batch('R', "");
  EXPECT_EQ(peer_status(), 0) << peer_errors();
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(r.bytes, c.moved);
  if (c.kept) {
    EXPECT_EQ(digest(ours.read("up.bin")), digest(c.held));
    EXPECT_EQ(mtime_of(ours.file("up.bin")), held_time);
    EXPECT_EQ(digest(ours.read("up.bin.1")), digest(upload()));
    EXPECT_EQ(mtime_of(ours.file("up.bin.1")), kFileTime);
  } else {
    EXPECT_EQ(digest(ours.read("up.bin")), digest(upload()));
    EXPECT_EQ(mtime_of(ours.file("up.bin")), kFileTime);
    EXPECT_FALSE(std::filesystem::exists(ours.file("up.bin.1")));
  }
  std::string problem;
  const std::vector<LogLine> log = parse_log(config.read("xfer.log"), &problem);
  ASSERT_EQ(log.size(), 1u) << problem;
  EXPECT_EQ(log[0].bytes, c.moved);
  EXPECT_EQ(base_name(log[0].name), c.kept ? "up.bin.1" : "up.bin");
}

INSTANTIATE_TEST_SUITE_P(
    SzWithoutResume, HeldFile,
    ::testing::Values(HeldCase{"AnotherShorterFileIsKept", random_bytes(23, 52), true, 60000},
                      HeldCase{"AnotherFileOfTheSameLengthIsKept", random_bytes(60000, 53), true, 60000},
                      HeldCase{"TheStartOfTheFileIsContinued", upload().substr(0, 20000), false, 40000},
                      HeldCase{"TheWholeFileIsHereAlready", upload(), false, 0}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Lines, BatchLrzsz, ::testing::Values(LineKind::Serial, LineKind::Telnet),
                         [](const ::testing::TestParamInfo<LineKind>& info) {
                           return info.param == LineKind::Serial ? "SerialLine" : "TelnetNode";
                         });


// ---- a slow, noisy line through the pace relay -------------------------------

class BatchThroughRelay : public BatchHostTest {
 protected:
  // Starts a send or receive batch and waits until the far end holds the
  // beginning of `name` in `theirs` (or we do, receiving).
  void start_and_wait_for_data(char direction, const std::string& list, const ScratchDir& to,
                               const std::string& name) {
    drv.set_log_file(port, log_path.c_str());
    if (direction == 'S') drv.send_files(port, kZmodem, list.c_str(), nullptr);
    else drv.receive_files(port, kZmodem, list.c_str(), nullptr);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(to.file(name)); }, 60000))
        << "the file was never offered";
  }
  // Polls until the batch is done, at most `limit_ms`.
  bool batch_ends_within(int limit_ms) {
    return eventually([&] { return drv.files_done(port) == 1; }, limit_ms);
  }
};

// One byte in 10^4 replaced, both ways, at 115200 bit/s.
constexpr char kNoisyLine[] = "--bps 115200 --corrupt 1e-4 --seed 11 --timeout 150";
// An unpaced relay, for counting what crosses.
constexpr char kCountingLine[] = "--bps 0 --timeout 60";
// A slow line: the 200 kB file would take over 100 s at 19200 bit/s.
constexpr char kSlowLine[] = "--bps 19200 --timeout 150";
// An abort or a lost line ends a batch in a second or two (the cancel
// sequence, a quiet second); a protocol timeout would take ten.
constexpr int kStopLimitMs = 8000;

const std::vector<TestFile>& noisy_files() {
  static const std::vector<TestFile> files = {
      {"every.bin", every_byte_value()},
      {"random.bin", random_bytes(40000, 13)},
  };
  return files;
}

TEST_F(BatchThroughRelay, FilesCrossANoisyLineToRzIntact) {
  put_files(ours, noisy_files());
  connect_relay("rz -q", kNoisyLine);
  const BatchResult r = run_batch('S', ours.file("*.bin"));
  EXPECT_EQ(peer_status(), 0) << peer_errors() << config.read("relay.err");
  EXPECT_GT(relay_counts().corrupted, 0) << "the line was meant to be noisy";
  expect_batch_moved(r, theirs, noisy_files(), 'z', false);
}

TEST_F(BatchThroughRelay, FilesCrossANoisyLineFromSzIntact) {
  put_files(theirs, noisy_files());
  connect_relay("sz -q every.bin random.bin", kNoisyLine);
  const BatchResult r = run_batch('R', "");
  EXPECT_EQ(peer_status(), 0) << config.read("relay.err");
  EXPECT_GT(relay_counts().corrupted, 0) << "the line was meant to be noisy";
  expect_batch_moved(r, ours, noisy_files(), 'Z', false);
}

// A noisy line with 200 ms latency each way: rz repeats its ZRPOS, the
// sender sends ZEOF more than once, and rz answers more than one of them
// with ZRINIT. The batch reports the delivered file as the success it is
// (with this seed the sender used to answer the late ZRINIT with a second
// ZFIN, rz left on it, and the dropped line turned the batch into -618).
constexpr char kNoisySlowLine[] = "--bps 115200 --latency 0.2 --corrupt 1e-3 --seed 5 --timeout 100";

TEST_F(BatchThroughRelay, ALateZrinitOnANoisySlowLineLeavesTheBatchWhole) {
  const std::vector<TestFile> files = {{"late.bin", random_bytes(12000, 61)}};
  put_files(ours, files);
  connect_relay("rz -q", kNoisySlowLine);
  const BatchResult r = run_batch('S', ours.file("late.bin"));
  EXPECT_EQ(peer_status(), 0) << peer_errors() << config.read("relay.err");
  expect_batch_moved(r, theirs, files, 'z', false);
}

// A receiver that holds the first part of a file gets only the rest; the
// results and the log count what crossed the line: the rest.
class ResumeTest : public BatchThroughRelay {
 protected:
  static constexpr size_t kWhole = 160000, kHeld = 100000;
  static constexpr long kRest = kWhole - kHeld;
  void SetUp() override {
    BatchThroughRelay::SetUp();
    data = random_bytes(kWhole, 17);
  }
  // What crossed for the rest: the escaped data (random bytes grow by about
  // 4 %) and the frames around it, well short of the whole file.
  static void expect_only_the_rest(long crossed) {
    EXPECT_GT(crossed, kRest);
    EXPECT_LT(crossed, kRest * 11 / 10 + 4000) << "more than the rest crossed the line";
  }
  void expect_whole(const BatchResult& r, const ScratchDir& at, char letter) {
    EXPECT_EQ(digest(at.read("big.bin")), digest(data));
    EXPECT_EQ(mtime_of(at.file("big.bin")), kFileTime);
    EXPECT_EQ(r.files, 1);
    // rz asks for the rest from the last whole kilobyte it holds.
    EXPECT_GE(r.bytes, static_cast<int32_t>(kRest));
    EXPECT_LT(r.bytes, static_cast<int32_t>(kRest + 1024));
    EXPECT_EQ(r.success, 1);
    std::string problem;
    const std::vector<LogLine> log = parse_log(config.read("xfer.log"), &problem);
    ASSERT_EQ(log.size(), 1u) << problem;
    EXPECT_EQ(log[0].letter, letter);
    EXPECT_EQ(log[0].bytes, r.bytes);
  }
  std::string data;
};

TEST_F(ResumeTest, SzResumingIntoOurReceiverSendsOnlyTheRest) {
  put_files(theirs, {{"big.bin", data}});
  ours.write("big.bin", data.substr(0, kHeld));
  connect_relay("sz -q -r big.bin", kCountingLine);
  const BatchResult r = run_batch('R', "");
  EXPECT_EQ(peer_status(), 0) << config.read("relay.err");
  expect_only_the_rest(relay_counts().from_peer);
  expect_whole(r, ours, 'Z');
}

TEST_F(ResumeTest, OurSenderSendsRzResumingOnlyTheRest) {
  put_files(ours, {{"big.bin", data}});
  theirs.write("big.bin", data.substr(0, kHeld));
  connect_relay("rz -q -r", kCountingLine);
  const BatchResult r = run_batch('S', ours.file("big.bin"));
  EXPECT_EQ(peer_status(), 0) << config.read("relay.err");
  expect_only_the_rest(relay_counts().to_peer);
  expect_whole(r, theirs, 'z');
}

// DRVCOM_ABORT_TRANSFER ends a running batch long before its data could
// have crossed the slow line; the cancel sequence makes lrzsz give up.
TEST_F(BatchThroughRelay, AnAbortedSendEndsAndRzGivesUp) {
  const std::vector<TestFile> files = {{"slow.bin", random_bytes(200000, 19)}};
  put_files(ours, files);
  connect_relay("rz -q", kSlowLine);
  start_and_wait_for_data('S', ours.file("slow.bin"), theirs, "slow.bin");
  EXPECT_EQ(drv.abort_transfer(port), kSerialPort);
  ASSERT_TRUE(batch_ends_within(kStopLimitMs)) << "the abort did not end the batch";
  EXPECT_EQ(drv.last_file_success(port), 0);
  EXPECT_EQ(drv.files_sent(port), 1);
  // By itself rz would wait out at least ten seconds of silence before
  // giving up: it ends this soon only on the cancel sequence.
  const int status = peer.wait(kStopLimitMs);
  EXPECT_NE(status, -1) << "rz never gave up";
  EXPECT_NE(status, 0) << "rz took the cut-off file for a whole one";
  // rz keeps what it had (or removes the cut-off file): never the whole.
  EXPECT_NE(digest(theirs.read("slow.bin")), digest(files[0].data));
}

TEST_F(BatchThroughRelay, AnAbortedReceiveEndsAndSzGivesUp) {
  const std::vector<TestFile> files = {{"slow.bin", random_bytes(200000, 23)}};
  put_files(theirs, files);
  connect_relay("sz -q slow.bin", kSlowLine);
  start_and_wait_for_data('R', "", ours, "slow.bin");
  drv.abort_transfer(port);
  ASSERT_TRUE(batch_ends_within(kStopLimitMs)) << "the abort did not end the batch";
  EXPECT_EQ(drv.last_file_success(port), 0);
  const int status = peer.wait(kStopLimitMs);
  EXPECT_NE(status, -1) << "sz never gave up";
  EXPECT_NE(status, 0);
}

// The far end goes away in the middle (the relay holding the line's other
// side is killed): the serial line loses its carrier, and the batch, which
// watches it, ends instead of waiting out the protocol's timeouts.
TEST_F(BatchThroughRelay, ALineThatLosesItsCarrierEndsTheBatch) {
  const std::vector<TestFile> files = {{"slow.bin", random_bytes(200000, 29)}};
  put_files(ours, files);
  connect_relay("rz -q", kSlowLine);
  start_and_wait_for_data('S', ours.file("slow.bin"), theirs, "slow.bin");
  peer.signal(SIGKILL);
  ASSERT_TRUE(batch_ends_within(kStopLimitMs)) << "the lost line did not end the batch";
  EXPECT_EQ(drv.last_file_success(port), 0);
  EXPECT_EQ(drv.carrier(port), 0);
}

}  // namespace
}  // namespace corvane::linedrv
