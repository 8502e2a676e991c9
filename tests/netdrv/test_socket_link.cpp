// Tests of socket links inside one process, against plain TCP peers: taking
// callers, the busy reply, Chameleon mode, carrier hold, the hold on what is
// written to a fresh caller and the idle limit on the test clock, the log lines, and peers that close
// mid-stream; and the client's outgoing connection.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "corvane/netdrv.h"
#include "netdrv/link_state.h"
#include "netdrv_support.h"
#include "platform/message_box.h"
#include "platform/socket_errors.h"
#include "tests/support/exact_paths.h"

namespace corvane::netdrv {
namespace {

using testing::pump_until;

class SocketLink : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::free_tcp_port();
    log = dir.file("net.log");
    testing::write_config(dir, port, log, chameleon());
    testing::fresh_driver();
    platform::set_clock(&manual);
  }
  void TearDown() override {
    for (int s : peers) ::close(s);
    testing::fresh_driver();
    platform::set_clock(nullptr);
  }
  virtual std::string chameleon() const { return "NO"; }

  // Server port p switched on, ready and pending with its listener.
  void arm(int32_t p) {
    DRVCOM_OPENPORT(p, 0);
    DRVCOM_NETWORK_ON(p);
    MARLOW_READY(p);
    EXPECT_EQ(MARLOW_LOCAL_REQUEST(p), 0);
    ASSERT_EQ(state().pending_port, slot_of_port(p));
  }
  int peer() {
    int s = testing::raw_connect(port);
    if (s >= 0) peers.push_back(s);
    return s;
  }
  // A plain caller taken by armed port p.
  int take_caller(int32_t p) {
    int s = peer();
    EXPECT_GE(s, 0);
    EXPECT_TRUE(pump_until([&] { return state().slots[slot_of_port(p)].in_use != 0; }));
    EXPECT_EQ(MARLOW_LOCAL_REQUEST(p), 1);
    EXPECT_EQ(HAS_MARLOW_ACCEPTED(p), 1);
    return s;
  }
  // What a busy caller hears at once, the driver's messages dispatched.
  std::string busy_reply_of(int s) {
    std::string got;
    pump_until([&] {
      got += testing::raw_read(s, 2);
      return got.size() >= 6;
    });
    return got;
  }
  // The caller is still there until its second is over, and is then let go
  // with an orderly end.
  bool let_go_after_its_second(int s) {
    testing::pump_for(20);
    bool eof = false;
    testing::raw_read(s, 5, &eof);
    if (eof) return false;
    manual.advance(1000);
    std::string rest;
    pump_until([&] {
      rest += testing::raw_read(s, 2, &eof);
      return eof;
    });
    return eof && rest.empty();
  }
  // What the caller reads within ms of real time, the driver's messages
  // dispatched meanwhile (its timer sends held bytes).
  std::string caller_reads(int s, size_t n, int ms = 5000) {
    std::string got;
    pump_until(
        [&] {
          got += testing::raw_read(s, 1);
          return got.size() >= n;
        },
        ms);
    return got;
  }
  // The hold on a fresh caller's bytes, passed on the test clock: a byte
  // written, the hold over, the byte read by the caller.
  void pass_first_write_hold(int32_t p, int caller) {
    ASSERT_EQ(DRVCOM_WRITEBLOCK(p, 1, "!"), 1);
    manual.advance(kHold);
    ASSERT_EQ(caller_reads(caller, 1), "!");
  }
  // Reads from port p until n bytes arrived (pumping meanwhile).
  std::string read_port(int32_t p, size_t n, int ms = 5000) {
    std::string got;
    pump_until(
        [&] {
          char buf[4096];
          int32_t k;
          while ((k = DRVCOM_READBLOCK(p, sizeof buf, buf)) > 0) got.append(buf, size_t(k));
          return got.size() >= n;
        },
        ms);
    return got;
  }

  // What a fresh caller's bytes wait on the test clock: the whole delay,
  // and the tick the write may have come late in.
  static constexpr uint32_t kHold = kFirstWriteDelayMs + 1;

  testing::TempDir dir;
  uint16_t port = 0;
  std::string log;
  platform::ManualClock manual;
  std::vector<int> peers;
};

TEST_F(SocketLink, ACallerIsTakenAndBytesFlowBothWays) {
  arm(512);
  int caller = take_caller(512);
  EXPECT_EQ(state().pending_port, kNoPort);
  EXPECT_EQ(DRVCOM_CARRIER(512), 1);
  const std::string up = testing::pattern(20000, 4), down = testing::pattern(12000, 5);
  ASSERT_TRUE(testing::raw_send_all(caller, up));
  EXPECT_EQ(read_port(512, up.size()), up);
  pass_first_write_hold(512, caller);
  size_t written = 0;
  ASSERT_TRUE(pump_until([&] {
    written += size_t(DRVCOM_WRITEBLOCK(512, int32_t(down.size() - written), down.data() + written));
    return written == down.size();
  }));
  pump_until([] { return TRANSMIT_BYTES_AVAILABLE(512) == 4999; });
  EXPECT_EQ(testing::raw_read(caller, 2000).substr(0, down.size()), down);
  EXPECT_EQ(testing::log_lines(log), (std::vector<std::string>{
                                         "Info: DRVCOM3 initializing, LoadINIInfo called\r\n",
                                         "Info: Port 100 connecting to incoming TCP/IP request.\r\n",
                                         "Remote caller IP address: 127.  0.  0.  1\r\n"}));
}

// What is written to a freshly accepted caller reaches it once 1750 ms have
// passed since the first write (its tick not counted), and not before; the
// writes return at once (the test clock
// stands still), the bytes wait in the ring and count against its room, the
// caller's own bytes are read meanwhile, and the driver's timer sends them
// at their time with no further call. Later writes go at once.
TEST_F(SocketLink, AFreshCallersBytesWaitInTheRingAndTheCarrierIsHeldAfterTheCallerLeaves) {
  arm(512);
  int caller = take_caller(512);
  const uint32_t first_write = manual.tick_ms();
  EXPECT_EQ(DRVCOM_WRITEBLOCK(512, 3, "abc"), 3);
  EXPECT_EQ(manual.tick_ms(), first_write) << "the write waited on the clock";
  EXPECT_EQ(DRVCOM_WRITEBLOCK(512, 3, "def"), 3);
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(512), 4999 - 6);
  ASSERT_TRUE(testing::raw_send_all(caller, "hello"));
  EXPECT_EQ(read_port(512, 5), "hello");
  manual.advance(kFirstWriteDelayMs);
  EXPECT_EQ(caller_reads(caller, 1, 100), "") << "sent before the hold was over";
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(512), 4999 - 6);
  manual.advance(1);
  EXPECT_EQ(caller_reads(caller, 6), "abcdef");  // only messages dispatched
  EXPECT_EQ(state().slots[100].transmit.count, 0);
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(512), 4999);
  EXPECT_EQ(DRVCOM_WRITEBLOCK(512, 3, "ghi"), 3);
  EXPECT_EQ(testing::raw_read(caller, 300), "ghi");

  ::shutdown(caller, SHUT_WR);
  ASSERT_TRUE(pump_until([&] { return state().slots[100].in_use == 0; }));
  const uint32_t hold_end = state().slots[100].carrier_hold;
  EXPECT_EQ(hold_end - manual.tick_ms(), 2000u);
  manual.advance(1990);
  EXPECT_EQ(DRVCOM_CARRIER(512), 1);
  manual.advance(10);
  EXPECT_EQ(DRVCOM_CARRIER(512), 0);
  EXPECT_EQ(testing::log_lines(log).back(), "Info: Quillport port 100 disconnected.\r\n");
}

TEST_F(SocketLink, ACallerWithNoPendingPortGetsBusyAndTheListenerStays) {
  arm(512);
  take_caller(512);
  for (int round = 0; round < 2; ++round) {
    int late = peer();
    ASSERT_GE(late, 0);
    EXPECT_EQ(busy_reply_of(late), "BUSY\r\n");
    EXPECT_TRUE(let_go_after_its_second(late));
  }
  auto lines = testing::log_lines(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Info: Incoming TCP/IP request, all nodes are busy.\r\n");
  EXPECT_EQ(lines.back(), "Remote caller IP address: 127.  0.  0.  1\r\n");
  // A pending port that is busy with a loop-back link cannot take it either.
  DRVCOM_NETWORK_ON(514);
  MARLOW_READY(514);
  MARLOW_LOCAL_REQUEST(514);
  ASSERT_EQ(state().pending_port, 102);
  DRVCOM_SETIPADDRESS("");
  ASSERT_EQ(REQUEST_LOCAL_CONNECT(514), 99);
  int third = peer();
  EXPECT_EQ(busy_reply_of(third), "BUSY\r\n");
  EXPECT_TRUE(let_go_after_its_second(third));
  MARLOW_BUSY(514);
  // Ready but not yet polled is not pending: still busy. Polled: taken.
  DRVCOM_NETWORK_ON(513);
  MARLOW_READY(513);
  EXPECT_EQ(MARLOW_LOCAL_REQUEST(513), 0);
  take_caller(513);
}

// Busy callers never stop the links: their replies go at once, the driver's
// thread does not wait for their second (the test clock would show it), a
// connected caller is served meanwhile, and callers that connect and leave
// at once in numbers are let go as they leave.
TEST_F(SocketLink, BusyCallersDoNotHoldTheOtherLinks) {
  arm(512);
  int served = take_caller(512);
  pass_first_write_hold(512, served);
  const uint32_t before = manual.tick_ms();
  std::vector<int> busy;
  for (int i = 0; i < 5; ++i) {
    busy.push_back(peer());
    ASSERT_GE(busy.back(), 0);
    EXPECT_EQ(busy_reply_of(busy.back()), "BUSY\r\n") << i;
    ASSERT_TRUE(testing::raw_send_all(served, "ping" + std::to_string(i)));
    EXPECT_EQ(read_port(512, 5), "ping" + std::to_string(i));
    EXPECT_EQ(DRVCOM_WRITEBLOCK(512, 4, "pong"), 4);
    std::string pong;
    ASSERT_TRUE(pump_until([&] {
      pong += testing::raw_read(served, 1);
      return pong.size() >= 4;
    }));
    EXPECT_EQ(pong, "pong");
  }
  // Each reply used to hold the thread for its caller's second.
  EXPECT_LT(manual.tick_ms() - before, 1000u) << "the driver waited on the clock";
  const auto busy_lines = [&] {
    int n = 0;
    for (const std::string& line : testing::log_lines(log))
      if (line == "Info: Incoming TCP/IP request, all nodes are busy.\r\n") ++n;
    return n;
  };
  for (int i = 0; i < 20; ++i) {  // connect and close at once
    int churn = testing::raw_connect(port);
    ASSERT_GE(churn, 0);
    ::close(churn);
    ASSERT_TRUE(pump_until([&] { return busy_lines() == 5 + i + 1; })) << i;
  }
  ASSERT_TRUE(pump_until([] { return state().busy.size() == 5; })) << state().busy.size();
  EXPECT_LT(manual.tick_ms() - before, 1000u);
  ASSERT_TRUE(testing::raw_send_all(served, "still"));
  EXPECT_EQ(read_port(512, 5), "still");
  testing::pump_for(20);
  for (int s : busy) {
    bool eof = false;
    testing::raw_read(s, 5, &eof);
    EXPECT_FALSE(eof) << "let go before its second";
  }
  manual.advance(1000);
  for (int s : busy) {
    bool eof = false;
    std::string rest;
    pump_until([&] {
      rest += testing::raw_read(s, 2, &eof);
      return eof;
    });
    EXPECT_TRUE(eof);
    EXPECT_EQ(rest, "");
  }
  EXPECT_TRUE(state().busy.empty());
  EXPECT_EQ(DRVCOM_CARRIER(512), 1);
}

// Callers taken by the other ports, each sending a frame that its port
// answers at once (the port's first write), never stop a linked client's
// exchange: the answers wait for their hold in the rings, not in the
// driver's thread (the test clock would show it). Each answer then leaves at
// its time without another call; a caller that left at once after its frame
// is dropped as it left.
TEST_F(SocketLink, FreshCallersAnswersDoNotHoldTheOtherLinks) {
  arm(512);
  int served = take_caller(512);
  pass_first_write_hold(512, served);
  const uint32_t before = manual.tick_ms();
  struct Fresh {
    int32_t port;
    int socket;
    bool stays;
  };
  std::vector<Fresh> fresh;
  for (int i = 0; i < 6; ++i) {
    const Fresh f{513 + i, -1, i % 2 == 0};
    arm(f.port);
    fresh.push_back(f);
    fresh.back().socket = take_caller(f.port);
    const std::string frame = "login" + std::to_string(i);
    ASSERT_TRUE(testing::raw_send_all(fresh.back().socket, frame));
    EXPECT_EQ(read_port(f.port, frame.size()), frame);
    if (!f.stays) ::shutdown(fresh.back().socket, SHUT_RDWR);  // gone before its answer
    EXPECT_EQ(DRVCOM_WRITEBLOCK(f.port, 2, "ok"), 2);

    const std::string ping = "ping" + std::to_string(i);
    ASSERT_TRUE(testing::raw_send_all(served, ping));
    EXPECT_EQ(read_port(512, ping.size()), ping);
    EXPECT_EQ(DRVCOM_WRITEBLOCK(512, 4, "pong"), 4);
    EXPECT_EQ(caller_reads(served, 4), "pong") << i;
  }
  EXPECT_LT(manual.tick_ms() - before, 1000u) << "the driver waited on the clock";
  for (const Fresh& f : fresh)
    if (f.stays) EXPECT_EQ(testing::raw_read(f.socket, 5), "") << f.port << ": answered before its hold";
  manual.advance(kHold);
  for (const Fresh& f : fresh) {
    if (f.stays) {
      EXPECT_EQ(caller_reads(f.socket, 2), "ok") << f.port;
    } else {
      EXPECT_TRUE(pump_until([&] {
        DRVCOM_CARRIER(f.port);
        return state().slots[slot_of_port(f.port)].in_use == 0;
      })) << f.port << ": a caller that left still holds its port";
    }
  }
  EXPECT_EQ(DRVCOM_CARRIER(512), 1);
}

// A program that answers a fresh caller and hangs up at once: the answer
// still waits for its hold and is not lost; the caller is let go after it.
// Meanwhile the port takes its next caller. When the last port is shut
// down, nothing is left to wait with: the answer goes at once.
struct HangUp {
  const char* name;
  void (*hang_up)(int32_t port);
  bool last_port;  // the driver's window goes with it
};

void PrintTo(const HangUp& h, std::ostream* os) { *os << h.name; }

class HungUpFreshCaller : public SocketLink, public ::testing::WithParamInterface<HangUp> {};

TEST_P(HungUpFreshCaller, GetsItsAnswerAtItsTimeAndIsThenLetGo) {
  const HangUp& h = GetParam();
  if (!h.last_port) {
    DRVCOM_NETWORK_ON(520);  // another port keeps the driver going
    MARLOW_READY(520);
  }
  arm(512);
  int caller = take_caller(512);
  const uint32_t before = manual.tick_ms();
  EXPECT_EQ(DRVCOM_WRITEBLOCK(512, 8, "goodbye!"), 8);
  h.hang_up(512);
  EXPECT_LT(manual.tick_ms() - before, 10u) << "the driver waited on the clock";
  EXPECT_EQ(state().slots[100].in_use, 0);
  bool eof = false;
  std::string got;
  if (!h.last_port) {
    testing::pump_for(20);
    EXPECT_EQ(testing::raw_read(caller, 20, &eof), "") << "sent before the hold was over";
    EXPECT_FALSE(eof);
    if (std::string(h.name) == "ClearValues") {  // the port takes its next caller meanwhile
      EXPECT_EQ(MARLOW_LOCAL_REQUEST(512), 0);
      int next = take_caller(512);
      pass_first_write_hold(512, next);
    } else {
      manual.advance(kHold);
    }
  }
  ASSERT_TRUE(pump_until([&] {
    got += testing::raw_read(caller, 2, &eof);
    return eof;
  }));
  EXPECT_EQ(got, "goodbye!");
  EXPECT_TRUE(state().leaving.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HungUpFreshCaller,
    ::testing::Values(HangUp{"ClearValues", [](int32_t p) { CLEAR_VALUES(p); }, false},
                      HangUp{"ShutDownNode", [](int32_t p) { DRVCOM_SHUTDOWNNODE(p - 1); }, false},
                      HangUp{"LastPortShutDown", [](int32_t p) { DRVCOM_SHUTDOWNNODE(p - 1); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketLink, TheIdleLimitCountsFromTheLastBytesAtTheNextDataCall) {
  arm(512);
  int caller = take_caller(512);
  manual.advance(200000);
  ASSERT_TRUE(testing::raw_send_all(caller, "x"));
  ASSERT_TRUE(pump_until([] { return state().slots[100].read_enabled != 0; }));
  EXPECT_EQ(DRVCOM_READCHAR(512), 'x');
  DRVCOM_NETWORK_ON(513);
  MARLOW_READY(513);
  MARLOW_LOCAL_REQUEST(513);
  ASSERT_EQ(state().pending_port, 101);
  manual.advance(239900);
  EXPECT_EQ(DRVCOM_RECEIVE_READY(512), 0);
  EXPECT_EQ(state().slots[100].in_use, 1);
  manual.advance(200);
  EXPECT_EQ(DRVCOM_RECEIVE_READY(512), 0);
  EXPECT_EQ(state().slots[100].in_use, 0);
  EXPECT_EQ(state().pending_port, kNoPort);  // forgotten
  EXPECT_EQ(testing::log_lines(log).back(), "Info: Quillport port 100 closed due to connect timeout.\r\n");
  bool eof = false;
  testing::raw_read(caller, 2000, &eof);
  EXPECT_TRUE(eof);
}

// A caller that connects and never sends holds its port only for the idle
// limit (LOCALTCP.INI IdleLimit, seconds), closed by the driver's own timer
// while the program only dispatches its messages; a limit that is no number
// of seconds is logged and the default used.
struct IdleSetting {
  const char* name;
  std::string line;      // [Common] line, empty: none
  uint32_t limit_ms;
  std::string logged;    // the line about the setting, empty: none
};

void PrintTo(const IdleSetting& s, std::ostream* os) { *os << s.name; }

class SilentCaller : public SocketLink, public ::testing::WithParamInterface<IdleSetting> {
 protected:
  void SetUp() override {
    SocketLink::SetUp();
    testing::write_config(dir, port, log, "NO", GetParam().line);
  }
};

TEST_P(SilentCaller, IsClosedAfterTheIdleLimit) {
  const IdleSetting& setting = GetParam();
  arm(512);
  int silent = take_caller(512);
  const auto lines = testing::log_lines(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], setting.logged.empty() ? "Info: Port 100 connecting to incoming TCP/IP request.\r\n"
                                             : setting.logged);
  // The limit counts from the acceptance.
  const uint32_t accepted = state().slots[100].last_read;
  manual.advance(accepted + setting.limit_ms - manual.tick_ms());
  testing::pump_for(20);
  EXPECT_EQ(state().slots[100].in_use, 1) << "closed before its limit";
  manual.advance(1);
  ASSERT_TRUE(pump_until([] { return state().slots[100].in_use == 0; })) << "never closed";
  bool eof = false;
  testing::raw_read(silent, 2000, &eof);
  EXPECT_TRUE(eof);
  EXPECT_EQ(testing::log_lines(log).back(), "Info: Quillport port 100 closed due to connect timeout.\r\n");
  // The port takes the next caller.
  EXPECT_EQ(MARLOW_LOCAL_REQUEST(512), 0);
  take_caller(512);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SilentCaller,
    ::testing::Values(
        IdleSetting{"Default", "", 240000, ""}, IdleSetting{"ThirtySeconds", "IdleLimit=30\r\n", 30000, ""},
        IdleSetting{"Blanks", "IdleLimit= 45 \r\n", 45000, ""},
        IdleSetting{"Letters", "IdleLimit=abc\r\n", 240000,
                    "Error: LOCALTCP.INI IdleLimit=abc is no number of seconds: 240 is used.\r\n"},
        IdleSetting{"Zero", "IdleLimit=0\r\n", 240000,
                    "Error: LOCALTCP.INI IdleLimit=0 is no number of seconds: 240 is used.\r\n"},
        IdleSetting{"Negative", "IdleLimit=-5\r\n", 240000,
                    "Error: LOCALTCP.INI IdleLimit=-5 is no number of seconds: 240 is used.\r\n"},
        IdleSetting{"Percent", "IdleLimit=9%s\r\n", 240000,
                    "Error: LOCALTCP.INI IdleLimit=9%s is no number of seconds: 240 is used.\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketLink, WhatArrivedBeforeThePeerLeftIsNeverLostAndThePortTakesTheNextCaller) {
  struct Case {
    bool reset;
  };
  for (Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.reset ? "reset" : "graceful close");
    arm(512);
    int caller = take_caller(512);
    const std::string junk = testing::pattern(4000, c.reset ? 8 : 9);
    ASSERT_TRUE(testing::raw_send_all(caller, junk));
    // Into the ring, not yet read by the server program.
    ASSERT_TRUE(pump_until([] {
      DRVCOM_RECEIVE_READY(512);
      return state().slots[100].receive.count == 4000;
    }));
    if (c.reset)
      testing::raw_reset(caller);
    else
      ::close(caller);
    peers.erase(std::find(peers.begin(), peers.end(), caller));
    ASSERT_TRUE(pump_until([] {
      DRVCOM_CARRIER(512);
      return state().slots[100].in_use == 0;
    }));
    std::string got(8000, '\0');
    ASSERT_EQ(DRVCOM_READBLOCK(512, 8000, got.data()), 4000);
    EXPECT_EQ(got.substr(0, 4000), junk);
    EXPECT_EQ(DRVCOM_WRITEBLOCK(512, 3, "abc"), 0);  // the link is gone

    // The port is armed again and takes the next caller.
    EXPECT_EQ(MARLOW_LOCAL_REQUEST(512), 0);
    int next = take_caller(512);
    ASSERT_TRUE(testing::raw_send_all(next, "hello"));
    EXPECT_EQ(read_port(512, 5), "hello");
    CLEAR_VALUES(512);
    bool eof = false;
    testing::raw_read(next, 2000, &eof);
    EXPECT_TRUE(eof);
  }
}

// On a link past its first write the passes send as they go; on a fresh
// caller's they send nothing until the hold is over, so the ring's 4999 are
// all a write takes, and its room reads 0 until the timer has sent them.
TEST_F(SocketLink, AWriteAcceptsWhatFitsBelow4999PlusWhatThePassesSent) {
  for (bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh caller" : "after the first write");
    arm(512);
    int caller = take_caller(512);
    if (!fresh) pass_first_write_hold(512, caller);
    const std::string big = testing::pattern(6000, 6);
    const int32_t taken = DRVCOM_WRITEBLOCK(512, 6000, big.data());
    EXPECT_GE(taken, 4999);
    EXPECT_LE(taken, fresh ? 4999 : 6000);
    if (fresh) {
      EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(512), 0);
      manual.advance(kHold);
    }
    pump_until([] { return TRANSMIT_BYTES_AVAILABLE(512) == 4999; });
    EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(512), 4999);
    EXPECT_EQ(testing::raw_read(caller, 500), big.substr(0, size_t(taken)));
    CLEAR_VALUES(512);
  }
}

TEST_F(SocketLink, AFullTransmitRingDrainsWhileTheProgramOnlyAsksForRoom) {
  arm(512);
  int caller = take_caller(512);
  pass_first_write_hold(512, caller);
  // Written until the caller, who reads nothing, holds up the socket and
  // the ring stays full.
  const std::string data = testing::pattern(size_t(64) << 20, 12);
  size_t sent = 0;
  while (sent < data.size() && TRANSMIT_BYTES_AVAILABLE(512) > 0) {
    const int32_t room = TRANSMIT_BYTES_AVAILABLE(512);
    sent += size_t(DRVCOM_WRITEBLOCK(512, room, data.data() + sent));
  }
  ASSERT_EQ(TRANSMIT_BYTES_AVAILABLE(512), 0);
  // The caller reads again; the program pumps its messages and asks for
  // room, as a writer that waits for room does, and nothing else.
  std::string got;
  EXPECT_TRUE(pump_until(
      [&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(caller, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
        return TRANSMIT_BYTES_AVAILABLE(512) == 4999 && got.size() == sent;
      },
      20000));
  EXPECT_TRUE(got == data.substr(0, sent));
}

// A socket found empty is asked again once its read notification has been
// dispatched, at once, or else at the next tick; in between a read polls the
// ring alone. Nothing is lost either way.
TEST_F(SocketLink, AnEmptySocketIsAskedAgainAfterItsReadNotificationOrTheNextTick) {
  arm(512);
  int caller = take_caller(512);
  ASSERT_EQ(DRVCOM_RECEIVE_READY(512), 0);
  auto arrived = [] {  // the queue's epoll set sees the bytes; nothing is dispatched
    pollfd p{platform::wake_descriptor(), POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  };
  char buf[16] = {};

  ASSERT_TRUE(testing::raw_send_all(caller, "abc"));
  ASSERT_TRUE(arrived());
  ASSERT_TRUE(platform::wait_message(0));  // the read notification, dispatched
  platform::Message m;
  while (platform::peek_message(&m, true)) platform::dispatch_message(m);
  ASSERT_EQ(DRVCOM_RECEIVE_READY(512), 1);  // the test clock stands still
  ASSERT_EQ(DRVCOM_READBLOCK(512, sizeof buf, buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  ASSERT_EQ(DRVCOM_RECEIVE_READY(512), 0);  // found empty now
  ASSERT_TRUE(testing::raw_send_all(caller, "defg"));
  ASSERT_TRUE(arrived());
  EXPECT_EQ(DRVCOM_RECEIVE_READY(512), 0);  // the same tick, no notification yet
  manual.advance(2);
  ASSERT_EQ(DRVCOM_RECEIVE_READY(512), 1);
  ASSERT_EQ(DRVCOM_READBLOCK(512, sizeof buf, buf), 4);
  EXPECT_EQ(std::string(buf, 4), "defg");
}

// Small writes (a frame's header, an answer) leave at once on both ends of a
// link, never held for the peer's delayed acknowledgement.
bool sends_without_delay(Socket s) {
  int32_t on = 0, length = sizeof on;
  return platform::ws_getsockopt(s, platform::kIpProtoTcp, platform::kTcpNoDelay,
                                 reinterpret_cast<char*>(&on), &length) == 0 &&
         on != 0;
}

TEST_F(SocketLink, AnAcceptedCallerSendsWithoutDelay) {
  arm(512);
  take_caller(512);
  EXPECT_TRUE(sends_without_delay(state().slots[100].socket));
}

TEST_F(SocketLink, TheClientConnectsOutAndIsAcceptedOnlyOnceTheEventIsDispatched) {
  int listener = testing::raw_listen(port);
  ASSERT_GE(listener, 0);
  peers.push_back(listener);
  DRVCOM_SETIPADDRESS("127.0.0.1");
  ASSERT_EQ(REQUEST_LOCAL_CONNECT(512), 99);
  EXPECT_EQ(address_text(), "");
  EXPECT_EQ(state().slots[99].link_state, kArrived);
  usleep(50000);  // the connection is made, but nobody has dispatched
  EXPECT_EQ(HAS_MARLOW_ACCEPTED(99), 0);
  ASSERT_TRUE(pump_until([] { return HAS_MARLOW_ACCEPTED(99) == 1; }));
  EXPECT_TRUE(sends_without_delay(state().slots[99].socket));
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  peers.push_back(server);
  const uint32_t before_first_write = manual.tick_ms();
  EXPECT_EQ(DRVCOM_WRITEBLOCK(99, 4, "ping"), 4);
  EXPECT_LT(manual.tick_ms() - before_first_write, 10u);  // the client never waits
  EXPECT_EQ(testing::raw_read(server, 300), "ping");
  ASSERT_TRUE(testing::raw_send_all(server, "pong"));
  EXPECT_EQ(read_port(99, 4), "pong");

  ::close(server);
  peers.pop_back();
  ASSERT_TRUE(pump_until([] {
    DRVCOM_RECEIVE_READY(99);
    return state().slots[99].in_use == 0;
  }));
  // Held 5000 ms from the drop.
  const uint32_t left = state().slots[99].carrier_hold - manual.tick_ms();
  EXPECT_GE(left, 4995u);
  EXPECT_LE(left, 5000u);
  manual.advance(left - 10);
  EXPECT_EQ(DRVCOM_CARRIER(99), 1);
  manual.advance(10);
  EXPECT_EQ(DRVCOM_CARRIER(99), 0);
  auto lines = testing::log_lines(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Info: Quillport port 99 connected.\r\n");
  const std::string& last = lines.back();
  EXPECT_TRUE(last == "Info: Quillport port 99 disconnected normally.\r\n" ||
              last == "Info: Quillport port 99 disconnected normally \r\n")
      << last;
}

TEST_F(SocketLink, ARefusedConnectionEndsTheClientsAttemptWithItsLogLine) {
  DRVCOM_SETIPADDRESS("127.0.0.1");  // nobody listens on the port
  ASSERT_EQ(REQUEST_LOCAL_CONNECT(512), 99);
  ASSERT_TRUE(pump_until([] { return state().slots[99].link_state == kIdle; }));
  EXPECT_EQ(HAS_MARLOW_ACCEPTED(99), 0);
  EXPECT_EQ(state().slots[99].in_use, 0);
  EXPECT_EQ(testing::log_lines(log).back(), "Error WSAECONNREFUSED: Quillport port 99 Process (FD_CONNECT)\r\n");
}

TEST_F(SocketLink, HostNamesAreResolvedAndUnknownOnesRefused) {
  int listener = testing::raw_listen(port);
  ASSERT_GE(listener, 0);
  peers.push_back(listener);
  platform::ScopedCapture boxes;
  DRVCOM_SETIPADDRESS("localhost");
  ASSERT_EQ(REQUEST_LOCAL_CONNECT(512), 99);
  ASSERT_TRUE(pump_until([] { return HAS_MARLOW_ACCEPTED(99) == 1; }));
  DRVCOM_CLOSEPORT(99);
  DRVCOM_SETIPADDRESS("no-such-host.invalid");
  EXPECT_EQ(REQUEST_LOCAL_CONNECT(512), -1);
  ASSERT_EQ(boxes.capture.boxes().size(), 1u);
  EXPECT_EQ(boxes.capture.boxes()[0].text, "The network address you entered could not be resolved.");
  EXPECT_EQ(boxes.capture.boxes()[0].caption, "Quillport");
  EXPECT_EQ(address_text(), "");
}

TEST_F(SocketLink, ANoteForASocketOfNoSlotClosesThatSocket) {
  arm(512);  // start-up done: the control window exists
  platform::Socket stray = platform::ws_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(stray, platform::kInvalidSocket);
  EXPECT_EQ(TCP_IP_PROC(state().control_window, kServerMessage, stray,
                        platform::select_lparam(platform::kEventRead, 0)),
            1);
  EXPECT_EQ(platform::ws_closesocket(stray), platform::kSocketError);  // closed already
  EXPECT_EQ(platform::ws_get_last_error(), platform::kWSAENOTSOCK);
  EXPECT_EQ(TCP_IP_PROC(state().control_window, platform::kMsgUser + 7, 0, 0), 0);
}

TEST_F(SocketLink, WithoutALogFileNothingIsLogged) {
  testing::write_config(dir, port, "");
  testing::fresh_driver();
  arm(512);
  take_caller(512);
  EXPECT_TRUE(testing::log_lines(log).empty());
}

// A long LogFile is used whole: cut, it would name another file.
class LogPathLength : public SocketLink, public ::testing::WithParamInterface<size_t> {};

TEST_P(LogPathLength, TheLogIsWrittenAtTheNamedFileAndNowhereElse) {
  const std::string named = corvane::testing_support::exact_length_path(dir.file("logs"), GetParam());
  ASSERT_EQ(named.size(), GetParam());
  testing::write_config(dir, port, named);
  testing::fresh_driver();
  arm(512);
  take_caller(512);
  EXPECT_EQ(corvane::testing_support::files_under(dir.path()),
            (std::set<std::string>{dir.file("LOCALTCP.INI"), named}));
  const std::vector<std::string> lines = testing::log_lines(named);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Info: DRVCOM3 initializing, LoadINIInfo called\r\n");
}

INSTANTIATE_TEST_SUITE_P(Lengths, LogPathLength, ::testing::Values(size_t{79}, size_t{200}));

class ChameleonLink : public SocketLink {
 protected:
  std::string chameleon() const override { return "yes"; }
};

TEST_F(ChameleonLink, TheListenerServesOneCallerAndGoesWithABusyPendingPort) {
  arm(512);
  EXPECT_TRUE(state().chameleon);
  take_caller(512);
  EXPECT_EQ(state().listener, kInvalidSocket);
  EXPECT_EQ(testing::raw_connect(port), -1);  // nobody listens now

  DRVCOM_NETWORK_ON(513);
  MARLOW_READY(513);
  EXPECT_EQ(MARLOW_LOCAL_REQUEST(513), 0);  // a new listener for the next caller
  EXPECT_NE(state().listener, kInvalidSocket);
  MARLOW_BUSY(513);
  EXPECT_EQ(state().listener, kInvalidSocket);
  EXPECT_EQ(state().pending_port, kNoPort);
  EXPECT_EQ(testing::raw_connect(port), -1);

  // A later start-up that reads "NO" leaves the mode on.
  testing::write_config(dir, port, log, "NO");
  DRVCOM_SHUTDOWNNODE(512);
  DRVCOM_SHUTDOWNNODE(511);
  ASSERT_TRUE(state().startup_needed);
  DRVCOM_NETWORK_ON(514);
  MARLOW_READY(514);
  MARLOW_LOCAL_REQUEST(514);
  EXPECT_FALSE(state().startup_needed);
  EXPECT_TRUE(state().chameleon);
}

}  // namespace
}  // namespace corvane::netdrv
