// The engine's Zmodem against lrzsz's sz and rz on the other end of a pty
// pair: several files each way (an empty one, every byte value, a large
// random one), identical on arrival with their times carried, with the
// time zone away from UTC; resume from a partial copy; the transfer window;
// a line that hangs up in the middle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/zmodem/zmodem.h"
#include "tests/support/peer_process.h"
#include "tests/support/pty_line.h"
#include "tests/support/test_files.h"

namespace corvane::linedrv {
namespace {

using namespace corvane::testing;  // the transfer tests' files
using namespace linedrv::testing;  // the line, the peer, the host
using testing_support::PeerProcess;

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

// lrzsz flushes its tty as it exits, which on a pty throws away the "OO" it
// has just written after ZFIN: the receiver looks for it one round trip and
// ends without it.
class ZmodemLrzsz : public testing::PtyLineTest {
 protected:
  void SetUp() override {
    PtyLineTest::SetUp();
    zmodem::register_zmodem();
  }

  // An lrzsz program on the slave side of the pty, in `theirs`.
  bool start_peer(const std::vector<std::string>& args) {
    return peer.start(args, {theirs.path(), slave, std::string()});
  }
  int32_t send(const std::string& list, std::vector<int32_t> options) {
    return run_as_batch(port, EngineEntry::ZmodemSend, list.c_str(), options, std::string());
  }
  int32_t receive(std::vector<int32_t> options) {
    return run_as_batch(port, EngineEntry::ZmodemReceive, nullptr, options, ours.path());
  }

  PeerProcess peer;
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
  ASSERT_TRUE(start_peer({"rz", "-q"}));
  EXPECT_EQ(send(list, {1006, 1017}), 4);
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(theirs.read(name), data) << name;
    EXPECT_EQ(mtime_of(theirs.file(name)), kFileTime) << name;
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
  ASSERT_TRUE(start_peer({"rz", "-q"}));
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
  ASSERT_TRUE(start_peer({"rz", "-q"}));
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
  ASSERT_TRUE(start_peer(args));
  EXPECT_EQ(receive({1006, 1014}), 4);
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(ours.read(name), data) << name;
    EXPECT_EQ(mtime_of(ours.file(name)), kFileTime) << name;
  }
}

TEST_F(ZmodemLrzsz, ReceiverHoldingThePartGetsTheRestFromSz) {
  const std::string data = random_bytes(50000, 3);
  put(theirs, "partial.bin", data);
  ours.write("partial.bin", data.substr(0, 20000));
  ASSERT_TRUE(start_peer({"sz", "-q", "-r", "partial.bin"}));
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
  ASSERT_TRUE(start_peer({"sz", "-q", "blocked.bin"}));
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
  ASSERT_TRUE(start_peer({"rz", "-q"}));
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
