// Kermit batches (protocol 7) through liblinedrv.so's exports against
// C-Kermit: a serial line whose device is the pty the pace relay offers
// (unpaced), C-Kermit on the relay's other pty as its terminal. A batch each
// way arrives identical with its times (the time zone away from UTC); the
// results and the transfer log say what moved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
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

constexpr int32_t kKermit = 7;
constexpr int32_t kSerialPort = 0;  // COM1
constexpr int kBatchLimitMs = 60000;
constexpr int kPeerLimitMs = 30000;

constexpr char kCKermitSettings[] =
    "set transfer mode manual,set file type binary,set file names literal,set file collision overwrite,";

const std::vector<TestFile>& batch_files() {
  static const std::vector<TestFile> files = [] {
    std::string every;
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
    for (int b : {35, 38, 126, 0, 13, 255, 128}) every.append(200, static_cast<char>(b));
    return std::vector<TestFile>{{"every.bin", every}, {"random.bin", random_bytes(30000, 5)}, {"empty.bin", ""},
                                 {"notes.txt", "line one\r\nline two\n"}};
  }();
  return files;
}

class BatchKermit : public testing::LinedrvHostTest {
 protected:
  void SetUp() override {
    LinedrvHostTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(load_linedrv(LINEDRV_LIBRARY_PATH));
  }
  void TearDown() override {
    if (library != nullptr && port_open) drv.close_port(kSerialPort);
    LinedrvHostTest::TearDown();
  }

  void put_files(const ScratchDir& dir) { LinedrvHostTest::put_files(dir, batch_files()); }

  // COM1 is the relay's pty; C-Kermit runs `command` in `theirs` on the
  // relay's other pty, which it takes as its terminal.
  void connect(const std::string& command) {
    std::vector<std::string> args = split_words(PACE_COMMAND);
    for (const char* a : {"--bps", "0", "--timeout", "90"}) args.push_back(a);
    const std::string line = config.file("com1");
    args.push_back("pty:" + line);
    args.push_back("ptyexec:cd " + theirs.path() + " && exec setsid -c -w kermit -Y -q -C '" + kCKermitSettings +
                   command + ",exit'");
    ASSERT_TRUE(relay.start(args, {theirs.path(), -1, config.file("relay.err")}));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(line); }, 20000)) << "the relay made no line";
    env.set("CORVANE_COM1", line);
    ASSERT_EQ(drv.open_port(kSerialPort, 57600), 1);
    port_open = true;
  }

  // A batch as a host runs it: start, poll until done, the results.
  void run_batch(char direction, const std::string& list, int32_t port = kSerialPort) {
    drv.set_log_file(port, config.file("xfer.log").c_str());
    if (direction == 'S')
      drv.send_files(port, kKermit, list.c_str(), nullptr);
    else
      drv.receive_files(port, kKermit, list.c_str(), nullptr);
    ASSERT_TRUE(eventually([&] { return drv.files_done(port) == 1; }, kBatchLimitMs));
    EXPECT_EQ(drv.files_sent(port), static_cast<int32_t>(batch_files().size()));
    EXPECT_EQ(drv.bytes_sent(port), testing::total_bytes(batch_files()));
    EXPECT_EQ(drv.last_file_success(port), 1);
  }

  void expect_arrived(const ScratchDir& to, char letter) {
    for (size_t i = 0; i < batch_files().size(); ++i) {
      const TestFile& f = batch_files()[i];
      EXPECT_EQ(to.read(f.name), f.data) << f.name;
      EXPECT_EQ(mtime_of(to.file(f.name)), kFileTime + 2 * static_cast<time_t>(i)) << f.name;
    }
    // One log line a file: "/ t <bytes> <cps> <errors> <name>".
    const std::string log = config.read("xfer.log");
    static const std::regex kLine(R"(/ ([A-Za-z]) (\d+) (\d+) (\d+) ([^\r\n]+)\r\n)");
    size_t lines = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator(); ++it) {
      EXPECT_EQ((*it)[1].str()[0], letter);
      ++lines;
    }
    EXPECT_EQ(lines, batch_files().size()) << log;
  }

  PeerProcess relay;
};

TEST_F(BatchKermit, SendsAWildcardListToCKermit) {
  put_files(ours);
  connect("receive");
  run_batch('S', ours.file("*.bin") + ", " + ours.file("notes.txt"));
  EXPECT_EQ(relay.wait(kPeerLimitMs), 0) << config.read("relay.err");
  expect_arrived(theirs, 't');
}

TEST_F(BatchKermit, ReceivesFromCKermit) {
  put_files(theirs);
  std::string names;
  for (const TestFile& f : batch_files()) names += " " + f.name;
  connect("msend" + names);
  run_batch('R', "");
  EXPECT_EQ(relay.wait(kPeerLimitMs), 0) << config.read("relay.err");
  expect_arrived(ours, 'T');
}

// Telnet node 0 with C-Kermit as its caller (`set host`, then `receive`).
class BatchKermitTelnet : public BatchKermit {
 protected:
  static constexpr int32_t kNode = 256;

  void SetUp() override {
    telnet_port = testing_support::free_tcp_port();
    ASSERT_NE(telnet_port, 0);
    config.write("DRVTCPIP.INI",
                 "[SETUP]\r\nLogFile=" + config.file("iplog") + "\r\nPort=" + std::to_string(telnet_port) + "\r\n");
    BatchKermit::SetUp();
  }
  void TearDown() override {
    if (library != nullptr && node_open) drv.shutdown_node(kNode);
    BatchKermit::TearDown();
  }

  // C-Kermit calls the node and runs `command` there, logging its packets;
  // the host answers.
  void call_node(const std::string& command) {
    ASSERT_EQ(drv.open_port(kNode, 57600), 1);
    node_open = true;
    const std::string commands = "log packets " + theirs.file("packets.log") + ",set host 127.0.0.1 " +
                                 std::to_string(telnet_port) + "," + kCKermitSettings + command + ",exit";
    ASSERT_TRUE(relay.start({"kermit", "-Y", "-q", "-C", commands}, {theirs.path(), -1, config.file("peer.err")}));
    ASSERT_TRUE(eventually([&] { return drv.ring(kNode) == 1; }, 20000)) << "the node never rang";
    char answer[100] = {};
    ASSERT_GT(drv.read_block(kNode, sizeof answer, answer), 0);
  }

  // The packets C-Kermit sent, from its packet log ("s-" lines): their types.
  std::string types_sent() {
    std::istringstream log(theirs.read("packets.log"));
    std::string types;
    for (std::string line; std::getline(log, line);) {
      const size_t mark = line.find("^A");
      if (line.rfind("s-", 0) == 0 && mark != std::string::npos && mark + 4 < line.size()) types += line[mark + 4];
    }
    return types;
  }

  uint16_t telnet_port = 0;
  bool node_open = false;
};

// The node's first bytes reach C-Kermit while it still negotiates telnet
// options, and the receive that follows empties its input: our first S
// packet is gone. The one that follows a second later is answered; C-Kermit
// never waits out its own timeout (which would show in its log as a
// "<timeout>" and a NAK of its own).
TEST_F(BatchKermitTelnet, SendsToCKermitWithoutWaitingForItsTimeout) {
  put_files(ours);
  ASSERT_NO_FATAL_FAILURE(call_node("receive"));
  run_batch('S', ours.file("*.bin") + ", " + ours.file("notes.txt"), kNode);
  EXPECT_EQ(relay.wait(kPeerLimitMs), 0) << config.read("peer.err");
  expect_arrived(theirs, 't');
  const std::string log = theirs.read("packets.log");
  EXPECT_EQ(log.find("<timeout>"), std::string::npos) << log.substr(0, 400);
  const std::string types = types_sent();
  EXPECT_EQ(types.find('N'), std::string::npos) << types;
  EXPECT_EQ(types.substr(0, 1), "Y") << "the first packet C-Kermit sends answers our S";
}

}  // namespace
}  // namespace corvane::linedrv
