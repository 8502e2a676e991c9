// The engine's Xmodem and Ymodem against lrzsz's sx, rx, sb and rb on the
// other end of a pty pair: protocol 2 (checksum) and 3 (1K, CRC-16) each
// way, a Ymodem batch each way with exact sizes and times (the time zone
// away from UTC), Ymodem-G from sb, and the streaming kinds between two of
// the engine's own runs on the two ends of a pty.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/line/port_rings.h"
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
  // lrzsz on the slave side of the pty itself, no relay between: as it
  // exits it clears its terminal, which throws away whatever it wrote last
  // and we had not read yet.
  bool start_on_pty(const std::vector<std::string>& args) {
    testing_support::PeerProcess::Options o;
    o.folder = theirs.path();
    o.stdio = slave;
    return direct.start(args, o);
  }
  // Runs an entry as a batch does; what it receives goes to `folder` (ours
  // unless given).
  int32_t run(PortObject* on, EngineEntry entry, const std::string& text, std::vector<int32_t> options,
              const std::string& folder = std::string()) {
    return run_as_batch(on, entry, text.c_str(), options, folder.empty() ? ours.path() : folder);
  }
  // A send as a batch runs it, with a status hook.
  int32_t send_watched(EngineEntry entry, const std::string& list, std::vector<int32_t> options, StatusHook status) {
    options.push_back(0);
    attach_rings(port, 1024, 4096);
    EntryCall call;
    call.port = port;
    call.text = list.c_str();
    call.trace = keep_trace;
    call.status = status;
    call.options = options.data();
    const int32_t result = run_entry(entry, call);
    flush_tx_ring(port);
    return result;
  }

  LrzszPeer peer;
  testing_support::PeerProcess direct;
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

// rx answers the last EOT after a second of quiet, then clears its
// terminal and exits within a couple of milliseconds. On a pty the answer
// has not always reached our side by then (the kernel hands it over a
// moment after rx wrote it; our wait on the line was not even woken), and
// the clear throws it away: one run in five to one in two here. Every
// block was acknowledged, so the send ends within seconds, and well,
// whether the answer came through or not. Several runs, so that one of
// them loses the answer.
TEST_F(XymodemLrzsz, OurXmodemSendToRxOnThePtyItselfEndsWell) {
  const std::string data = random_bytes(5000, 9);
  put(ours, "out.bin", data);
  for (int run_number = 0; run_number < 3; ++run_number) {
    SCOPED_TRACE(run_number);
    const bool checksum = run_number == 2;
    const std::string name = "in" + std::to_string(run_number) + ".bin";
    ASSERT_TRUE(start_on_pty(checksum ? std::vector<std::string>{"rx", "-b", name}
                                      : std::vector<std::string>{"rx", "-b", "-c", name}));
    const int64_t began = now_ms();
    EXPECT_EQ(run(port, checksum ? EngineEntry::XmodemSend : EngineEntry::Xmodem1kSend, ours.file("out.bin"),
                  checksum ? std::vector<int32_t>{kCarrier, kChecksum} : std::vector<int32_t>{kCarrier}),
              1);
    EXPECT_LT(now_ms() - began, 20000);
    EXPECT_EQ(direct.wait(), 0);
    EXPECT_EQ(theirs.read(name), padded(data, '\0'));
    // What the last run left on the line is not the next run's.
    tcflush(master, TCIOFLUSH);
  }
}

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

// sx takes the "G" of our Xmodem-1K-G receiver but waits for an answer to
// every block: the receiver answers once it sees that, and the file arrives.
TEST_F(XymodemLrzsz, SxWaitingForAnswersToOurStreamingReceive) {
  const std::string data = random_bytes(8000, 10);
  put(theirs, "out.bin", data);
  ASSERT_TRUE(start_peer({"sx", "-q", "-k", "out.bin"}));
  const int64_t began = now_ms();
  EXPECT_EQ(run(port, EngineEntry::Xmodem1kReceive, ours.file("in.bin"), {kCarrier, kStreaming}), 1);
  EXPECT_LT(now_ms() - began, 20000);
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(ours.read("in.bin"), padded(data, '\x1a'));
}

// A file that changes while it goes to rb: cut short, the send fails (rb
// hears the cancel) and counts what rb acknowledged; grown, rb gets the
// bytes block 0 announced and the send counts those.
std::string g_changing;
int64_t g_becomes = 0;
std::atomic<bool> g_changed{false};
std::atomic<int32_t> g_position{0};
void change_at_50k(TransferJob* job) {
  if (job->position > 0) g_position = job->position;  // a Ymodem batch clears it once a file is reported
  if (job->position < 50000 || g_changed.exchange(true)) return;
  if (g_becomes < 600000) {
    if (::truncate(g_changing.c_str(), g_becomes) != 0) std::perror("truncate");
  } else if (FILE* f = std::fopen(g_changing.c_str(), "ab")) {
    const std::string more(static_cast<size_t>(g_becomes - 600000), 'x');
    std::fwrite(more.data(), 1, more.size(), f);
    std::fclose(f);
  }
}

class ChangingFileToRb : public XymodemLrzsz, public ::testing::WithParamInterface<int64_t> {};

TEST_P(ChangingFileToRb, SendsWhatWasAnnouncedOrFails) {
  const std::string data = random_bytes(600000, 11);
  put(ours, "changing.bin", data);
  g_changing = ours.file("changing.bin");
  g_becomes = GetParam();
  g_changed = false;
  ASSERT_TRUE(start_peer({"rb", "-q"}));
  const int32_t sent = send_watched(EngineEntry::YmodemSend, g_changing, {kCarrier}, change_at_50k);
  const int rb_status = peer.wait();
  EXPECT_TRUE(g_changed);
  if (g_becomes > 600000) {
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(rb_status, 0);
    EXPECT_EQ(theirs.read("changing.bin"), data);
    EXPECT_EQ(g_position, 600000);
  } else {
    EXPECT_EQ(sent, kFileWriteFailed);
    EXPECT_NE(rb_status, 0);
    EXPECT_LT(g_position, g_becomes);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChangingFileToRb, ::testing::Values(300000, 800000),
                         [](const auto& info) { return info.param < 600000 ? std::string("Cut") : std::string("Grown"); });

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
