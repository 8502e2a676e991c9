// The Zmodem sender on a pty whose other end stops reading: a receiver that
// asks for a position again while the line is full is heard at once, not
// only once the line has taken everything queued for it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/engine/entries.h"
#include "linedrv/zmodem/codec.h"
#include "linedrv/zmodem/zmodem.h"
#include "tests/support/pty_line.h"
#include "tests/support/test_files.h"

namespace corvane::linedrv {
namespace {

using namespace linedrv::testing;
using corvane::testing::random_bytes;

class ZmodemFullLine : public PtyLineTest {
 protected:
  void SetUp() override {
    PtyLineTest::SetUp();
    zmodem::register_zmodem();
  }
  // What the sender has written, read until `marker` shows (true) or `ms`
  // pass without it.
  bool read_until(const std::string& marker, int ms) {
    const int64_t end = now_ms() + ms;
    while (now_ms() < end) {
      if (line.find(marker) != std::string::npos) return true;
      pollfd p{slave, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(slave, buffer, sizeof buffer);
      if (got > 0) line.append(buffer, static_cast<size_t>(got));
    }
    return line.find(marker) != std::string::npos;
  }
  void write_header(uint8_t type, const zmodem::HeaderData& data) {
    uint8_t bytes[zmodem::kMaxHeaderBytes];
    const size_t n = zmodem::encode_header(zmodem::kFormHex, type, data, bytes);
    ASSERT_EQ(::write(slave, bytes, n), static_cast<ssize_t>(n));
  }
  bool traced(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_traces_mutex);
    return std::find(g_traces.begin(), g_traces.end(), text) != g_traces.end();
  }
  std::string line;

 public:
  // The receiver cancels the run; the sender's thread is joined.
  void cancel_run(std::thread& sender) {
    const std::string cancel(10, '\x18');
    (void)!::write(slave, cancel.data(), cancel.size());
    read_until("never", 1500);
    sender.join();
  }
};

TEST_F(ZmodemFullLine, AZrposWhileTheLineIsFullIsHeardBeforeTheLineTakesMore) {
  put(ours, "big.bin", random_bytes(400000, 11));
  int32_t result = 0;
  std::thread sender([&] {
    result = run_as_batch(port, EngineEntry::ZmodemSend, ours.file("big.bin").c_str(), {1017}, std::string());
  });
  // However the script ends, the receiver cancels the run and the sender's
  // thread is joined.
  struct Cancel {
    ZmodemFullLine* test;
    std::thread* sender;
    ~Cancel() { test->cancel_run(*sender); }
  } cancel{this, &sender};

  ASSERT_TRUE(read_until("\x18" "B00", 5000)) << "no ZRQINIT";
  write_header(zmodem::kZrinit, {0, 0, 0, zmodem::kCanFullDuplex | zmodem::kCanOverlapIo | zmodem::kCanCrc32});
  ASSERT_TRUE(read_until("big.bin", 5000)) << "no ZFILE";
  read_until("\x18k", 1000);  // the ZFILE's data subpacket ends with ZCRCW
  write_header(zmodem::kZrpos, zmodem::position_data(0));
  ASSERT_TRUE(read_until("\x18" "C\x0a", 5000)) << "no ZDATA";
  // A slow line for longer than the sender waits on a line that takes
  // nothing: it keeps waiting between subpackets while the line moves.
  for (const int64_t slow_end = now_ms() + 1500; now_ms() < slow_end;) {
    char piece[256];
    if (::read(slave, piece, sizeof piece) < 0) break;
    ::usleep(20 * 1000);
  }
  // Then it stops taking anything, the pty and the sender's ring full.
  ::usleep(300 * 1000);
  write_header(zmodem::kZrpos, zmodem::position_data(0));
  const int64_t end = now_ms() + 3000;
  while (!traced("BackChannel: backtalk ZCAN/ZPAD") && now_ms() < end) ::usleep(10 * 1000);
  EXPECT_TRUE(traced("BackChannel: backtalk ZCAN/ZPAD")) << "the ZRPOS waited for the full line to drain";
}

}  // namespace
}  // namespace corvane::linedrv
