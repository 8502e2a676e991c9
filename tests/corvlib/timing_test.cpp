// clock_ms, pump_delay and the write primitives, on the manual clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/message_loop.h"
#include "platform/sockets.h"
#include "tests/corvlib/corvlib_fixture.h"

namespace corvane::corvlib::testing {
namespace {

int g_dispatched = 0;
platform::LResult counting_proc(platform::Hwnd w, uint32_t m, platform::WParam wp, platform::LParam lp) {
  if (m == platform::kMsgUser) ++g_dispatched;
  return platform::default_window_proc(w, m, wp, lp);
}

platform::LResult opening_proc(platform::Hwnd w, uint32_t m, platform::WParam wp, platform::LParam lp) {
  if (m == platform::kMsgTimer) {
    FakeWorld::get().set_space(5, 100);
    platform::kill_timer(w, wp);
  }
  return platform::default_window_proc(w, m, wp, lp);
}

class Timing : public CorvlibTest {
 protected:
  platform::Hwnd counting_window() {
    platform::register_window_class("CorvlibCounting", &counting_proc);
    return platform::create_window("CorvlibCounting");
  }
};

TEST_F(Timing, ClockHasTenMillisecondSteps) {
  clock_.advance(3 * 3600000 + 25 * 60000 + 7 * 1000 + 459);
  EXPECT_EQ(Library::clock_ms(), 3 * 3600000 + 25 * 60000 + 7 * 1000 + 450);
}

TEST_F(Timing, ShortDelayDispatchesOneMessageAndReturns) {
  platform::Hwnd w = counting_window();
  g_dispatched = 0;
  for (int i = 0; i < 3; ++i) platform::post_message(w, platform::kMsgUser, 0, 0);
  const uint32_t start = now();
  Library::pump_delay(30);
  EXPECT_EQ(g_dispatched, 1);
  EXPECT_EQ(now(), start);
  Library::pump_delay(1);
  EXPECT_EQ(g_dispatched, 2);
  platform::destroy_window(w);
}

TEST_F(Timing, LongerDelayEndsFiftyMillisecondsEarlyAndDispatchesEverything) {
  platform::Hwnd w = counting_window();
  g_dispatched = 0;
  for (int i = 0; i < 5; ++i) platform::post_message(w, platform::kMsgUser, 0, 0);
  uint32_t start = now();
  Library::pump_delay(200);
  EXPECT_EQ(g_dispatched, 5);
  EXPECT_GE(now() - start, 150u);
  EXPECT_LE(now() - start, 160u);
  start = now();
  Library::pump_delay(1000);
  EXPECT_GE(now() - start, 950u);
  EXPECT_LE(now() - start, 960u);
  platform::destroy_window(w);
}

// The program's own delay ends once a socket notification is dispatched;
// other messages run without ending it, as in the library's own pauses.
TEST_F(Timing, TheProgramsDelayEndsAtASocketNotification) {
  platform::Hwnd w = counting_window();
  g_dispatched = 0;
  platform::post_message(w, platform::kMsgUser, 0, 0);
  uint32_t start = now();
  Library::application_delay(200);
  EXPECT_EQ(g_dispatched, 1);
  EXPECT_GE(now() - start, 150u);

  // A caller arriving at a listener selected for accept events.
  using namespace platform;
  ASSERT_EQ(ws_startup(0x0101, nullptr), 0);
  const Socket listener = ws_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int32_t length = sizeof a;
  ASSERT_EQ(ws_bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(ws_listen(listener, 1), 0);
  ASSERT_EQ(ws_getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  ASSERT_EQ(ws_async_select(listener, w, kMsgUser, kEventAccept), 0);
  const int caller = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  start = now();
  Library::application_delay(1000);
  EXPECT_EQ(g_dispatched, 2);
  EXPECT_LT(now() - start, 100u);

  // The library's own pause keeps its length.
  ASSERT_EQ(ws_async_select(listener, w, kMsgUser, 0), 0);
  ASSERT_EQ(ws_async_select(listener, w, kMsgUser, kEventAccept), 0);
  start = now();
  Library::pump_delay(1000);
  EXPECT_EQ(g_dispatched, 3);
  EXPECT_GE(now() - start, 950u);
  ::close(caller);
  ws_closesocket(listener);
  ws_cleanup();
  platform::destroy_window(w);
}

TEST_F(Timing, QuitMessageIsSwallowedByTheWait) {
  platform::post_quit_message(0);
  Library::pump_delay(30);
  platform::Message m;
  EXPECT_FALSE(platform::peek_message(&m, true));
}

TEST_F(Timing, WriteWithoutProgressForThreeMinutesHangsUp) {
  world().set_space(kPort, 0);
  platform::register_window_class("CorvlibOpening", &opening_proc);
  platform::Hwnd w = platform::create_window("CorvlibOpening");
  // Room appears while the hang-up is waiting to write its "+++".
  platform::set_timer(w, 1, 185000);
  const uint32_t start = now();
  lib_.write_all("abc", 3, kPort);
  EXPECT_EQ(world().written(kPort), bytes("+++ATH\r\r"));  // the data itself is given up
  EXPECT_GT(now() - start, 180000u + 1000u + 4000u);
  platform::destroy_window(w);
}

TEST_F(Timing, WritesWaitingForRoomEndWhenTheCarrierGoes) {
  // A peer that vanished leaves a link with no room and, after its hold, no
  // carrier: the wait ends then, not three minutes later with a hang-up.
  world().set_space(kPort, 0);
  world().set_carrier(kPort, false);
  const uint32_t start = now();
  lib_.wait_out(kPort, 300);
  lib_.write_all("abc", 3, kPort);
  EXPECT_TRUE(world().written(kPort).empty());
  EXPECT_LT(now() - start, 1000u);
}

TEST_F(Timing, WriteAllRetriesUntilEverythingIsWritten) {
  world().set_space(kPort, 0);
  platform::register_window_class("CorvlibOpening", &opening_proc);
  platform::Hwnd w = platform::create_window("CorvlibOpening");
  platform::set_timer(w, 1, 500);
  lib_.write_all("abcdef", 6, kPort);
  EXPECT_EQ(world().written(kPort), bytes("abcdef"));
  platform::destroy_window(w);
}

}  // namespace
}  // namespace corvane::corvlib::testing
