// A transfer waiting on a serial line sleeps on the device: a byte from the
// far end ends a long wait, what it wrote reaches the line before it waits,
// and a line that hangs up does not make it spin.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "linedrv/line/port_rings.h"
#include "linedrv/line/serial_port.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/line_io.h"
#include "tests/linedrv/test_support.h"

namespace corvane::linedrv {
namespace {

std::atomic<int> g_idle_calls{0};
int32_t counting_idle(PortObject*) {
  ++g_idle_calls;
  return 0;
}

class SerialWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128];
    int slave = -1;
    ASSERT_EQ(::openpty(&master_, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    env_.set("CORVANE_COM1", std::string(name));
    port_ = make_serial_port(0, 9600, 'N', 8, 1);
    ASSERT_GE(port_->status, 0);
    ASSERT_TRUE(attach_rings(port_, 4096, 1024));  // as a receiving batch has them
    g_idle_calls = 0;
    set_idle_hook(counting_idle);
  }
  void TearDown() override {
    set_idle_hook(nullptr);
    if (port_ != nullptr) port_call(port_, &PortOperations::destroy);
    if (master_ >= 0) ::close(master_);
  }
  testing::ScopedEnv env_;
  int master_ = -1;
  PortObject* port_ = nullptr;
};

TEST_F(SerialWaitTest, ALongReadEndsWithTheByteFromTheFarEnd) {
  EXPECT_GE(port_->waitables.input, 0);
  EXPECT_EQ(port_->waitables.input, port_->waitables.output);
  EXPECT_FALSE(port_->waitables.counters);
  std::thread far_end([this] {
    ::usleep(30000);
    const char byte = 'Z';
    ASSERT_EQ(::write(master_, &byte, 1), 1);
  });
  EXPECT_EQ(read_char_timed(port_, 10000), 'Z');
  far_end.join();
}

TEST_F(SerialWaitTest, AQuestionReachesTheLineBeforeItsAnswerIsAwaited) {
  const char question[] = "ZRQINIT";
  ASSERT_EQ(port_call(port_, &PortOperations::write_block, static_cast<const void*>(question), int32_t{7}), 0);
  std::thread far_end([this] {
    std::string got;
    char buffer[16];
    for (int i = 0; i < 200 && got.size() < 7; ++i) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, size_t(n));
      }
    }
    EXPECT_EQ(got, "ZRQINIT");
    ASSERT_EQ(::write(master_, "A", 1), 1);
  });
  EXPECT_EQ(read_char_timed(port_, 10000), 'A');
  far_end.join();
}

TEST_F(SerialWaitTest, AHungUpLineDoesNotMakeTheWaitSpin) {
  ::close(master_);
  master_ = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_char_timed(port_, 300), kReadTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));  // it waited
  // About one look per tick; a loop that spun on the hang-up would call the
  // hook many thousand times.
  EXPECT_LE(g_idle_calls.load(), 300 / kIdleTickMs + 5);
}

}  // namespace
}  // namespace corvane::linedrv
