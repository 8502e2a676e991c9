// The engine's Xmodem and Ymodem against lrzsz's sx, rx, sb and rb on the
// other end of a pty pair: protocol 2 (checksum) and 3 (1K, CRC-16) each
// way, a Ymodem batch each way with exact sizes and times (the time zone
// away from UTC), Ymodem-G from sb, and the streaming kinds between two of
// the engine's own runs on the two ends of a pty.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/xymodem/xymodem.h"
#include "tests/support/peer_process.h"
#include "tests/support/pty_line.h"
#include "tests/support/test_files.h"

namespace corvane::linedrv {
namespace {

using namespace corvane::testing;  // the transfer tests' files
using namespace linedrv::testing;  // the line, the peer, the host

constexpr int32_t kChecksum = 1008, kStreaming = 1011, kCarrier = 1006;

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
    process_.kill();
    stop_relay();
  }
  bool start(int slave, const std::string& folder, const std::vector<std::string>& args) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    const bool started = process_.start(args, {folder, sv[1], std::string()});
    ::close(sv[1]);
    socket_ = sv[0];
    relay_ = std::thread([this, slave] { relay(slave); });
    return started;
  }
  // The exit status, or -1 when it did not end within the time.
  int wait(int timeout_ms = 30000) { return process_.wait(timeout_ms); }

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

  testing_support::PeerProcess process_;
  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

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

const std::vector<std::pair<std::string, std::string>>& batch_files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"a130.bin", random_bytes(130, 1)},
      {"b1000.bin", random_bytes(1000, 2)},
      {"c70001.bin", random_bytes(70001, 3)},
      {"every-byte.bin", every_byte_value()},
  };
  return files;
}

class XymodemLrzsz : public testing::PtyLineTest {
 protected:
  void SetUp() override {
    PtyLineTest::SetUp();
    xymodem::register_xymodem();
  }
  void TearDown() override {
    peer.end();
    PtyLineTest::TearDown();
  }

  bool start_peer(const std::vector<std::string>& args) { return peer.start(slave, theirs.path(), args); }
  // Runs an entry as a batch does; what it receives goes to `folder` (ours
  // unless given).
  int32_t run(PortObject* on, EngineEntry entry, const std::string& text, std::vector<int32_t> options,
              const std::string& folder = std::string()) {
    return run_as_batch(on, entry, text.c_str(), options, folder.empty() ? ours.path() : folder);
  }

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
  ASSERT_TRUE(start_peer(args));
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
  ASSERT_TRUE(start_peer(args));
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
  ASSERT_TRUE(start_peer({"rb", "-q"}));
  EXPECT_EQ(run(port, EngineEntry::YmodemSend, list, {kCarrier}), 4);
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(theirs.read(name), data) << name;
    EXPECT_EQ(mtime_of(theirs.file(name)), kFileTime) << name;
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
  ASSERT_TRUE(start_peer(args));
  EXPECT_EQ(run(port, EngineEntry::YmodemReceive, "", GetParam().options), 4);
  EXPECT_EQ(peer.wait(), 0);
  for (const auto& [name, data] : batch_files()) {
    EXPECT_EQ(ours.read(name), data) << name;
    EXPECT_EQ(mtime_of(ours.file(name)), kFileTime) << name;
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
      EXPECT_EQ(mtime_of(theirs.file(name)), kFileTime) << name;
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
