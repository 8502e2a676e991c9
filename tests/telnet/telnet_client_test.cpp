// The telnet client against a far side the test scripts over loopback TCP:
// the first command, the answers to every kind of option request, the
// terminal-type reply, subnegotiations (split, endless), 255 both ways, the
// end of a connection from either side, the connect results, many
// disconnects at once, 200 connections in a row, name lookup, the
// configuration path, the log lines and the message boxes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/linedrv_telnet.h"
#include "linedrv/telnet/telnet_link.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "tests/support/free_port.h"
#include "tests/telnet/telnet_test_support.h"

namespace corvane::linedrv {
namespace {

using testing::bytes;
using testing::Caller;
using testing::eventually;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::TcpListener;

int no_listener() { return 0; }

// The client's first command, IAC WILL SUPPRESS-GO-AHEAD (255 is IAC, 251 WILL, 3 the option);
// connect() and several tests read exactly these three bytes before anything else.
const std::string kFirstCommand = bytes({255, 251, 3});
// The client's terminal-type answer: IAC SB TERMINAL-TYPE IS, the name, then IAC SE (250 SB, 24
// terminal type, 0 IS, 240 SE).
const std::string kTerminalTypeReply =
    bytes({255, 250, 24, 0}) + "UNKNOWN" + bytes({255, 240});

// Each test gets a scratch directory holding the driver's configuration and log, a manual clock, a
// loaded driver, and a loopback listener that plays the far side.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration names the log file inside the scratch directory, so log_text() sees
    // exactly what this test's driver logged.
    dir.write("DRVTCPIP.INI", "[SETUP]\r\nLogFile=" + dir.file("iplog") + "\r\n");
    env.set("CORVANE_CONFIG_DIR", dir.path());
    // The starter does nothing and reports 0, so these client tests run without the driver's own
    // listener; TearDown puts nullptr back.
    set_listener_starter(no_listener);
    // The disconnect's 500 ms pass on this clock at once.
    platform::set_clock(&clock);
    // ASSERT inside SetUp ends the test before its body when the driver does not load.
    ASSERT_TRUE(load_driver());
  }
  void TearDown() override {
    // Unloading comes first, while the manual clock and the starter are still installed; only then
    // are they reset, the reverse of SetUp.
    unload_driver();
    platform::set_clock(nullptr);
    set_listener_starter(nullptr);
  }

  std::string log_text() const { return dir.read("iplog"); }

  // A connection to the far side's listener, accepted there. The far side
  // has read the client's first command.
  struct Connection {
    // Stays -1 until DRVCOM_TELNET_CONNECT fills it; a negative value is that call's error code.
    int32_t index = -1;
    Caller far;
  };
  // Checks use EXPECT rather than ASSERT, so a failed connect still returns a Connection and the
  // test goes on to report its own checks.
  Connection connect() {
    Connection c;
    c.index = DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, far_side.port());
    EXPECT_GE(c.index, 0);
    c.far = far_side.accept();
    EXPECT_TRUE(c.far.connected());
    // Consumes the first command here, so a later receive on the far side starts with whatever the
    // client sends next.
    EXPECT_EQ(c.far.receive(2000, kFirstCommand), kFirstCommand);
    return c;
  }

  // What the host reads until `wanted` has come (or the time is up).
  static std::string receive_until(int32_t index, const std::string& wanted, int timeout_ms = 5000) {
    std::string all;
    eventually([&] {
      char buffer[512];
      int32_t n = DRVCOM_TELNET_RECEIVE(index, buffer, sizeof buffer);
      // A zero or negative count appends nothing; polling simply goes on until `wanted` appears or
      // the time runs out.
      if (n > 0) all.append(buffer, size_t(n));
      return all.find(wanted) != std::string::npos;
    }, timeout_ms);
    return all;
  }
  // Everything the far side receives before the host's marker, which the
  // host sends once it has read the far side's marker: the answers the
  // host's reads queued.
  static std::string answers_and_data(Connection& c, const std::string& far_sends, std::string* delivered) {
    // The '!' marker assumes far_sends contains no '!'; once the host has read it, every byte
    // before it has passed through the client's decoding.
    EXPECT_TRUE(c.far.send(far_sends + "!"));
    std::string got = receive_until(c.index, "!");
    // When no '!' arrived, find gives npos and substr keeps the whole read.
    if (delivered) *delivered = got.substr(0, got.find('!'));
    // '#' is not 255, so it crosses the wire as one byte and the far side can search for it.
    EXPECT_EQ(DRVCOM_TELNET_SEND(c.index, "#", 1), 1);
    std::string answers = c.far.receive(3000, "#");
    // The last byte received must be the marker, so nothing followed it; the ternary keeps
    // substr's start in range when nothing was received.
    EXPECT_EQ(answers.substr(answers.size() > 0 ? answers.size() - 1 : 0), "#");
    return answers.substr(0, answers.find('#'));
  }

  // Holds DRVTCPIP.INI and the log file for one test.
  ScratchDir dir;
  ScopedEnv env;
  platform::ManualClock clock;
  // The far side: every connect in this file dials its port on 127.0.0.1.
  TcpListener far_side;
};

// With no other connection open, the first connect gets index 0.
TEST_F(ClientTest, FirstBytesOnTheWireAreWillSuppressGoAhead) {
  const int32_t index = DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, far_side.port());
  ASSERT_EQ(index, 0);
  Caller far = far_side.accept();
  // Without a marker, receive waits the full second, so it also shows that the client sends
  // nothing after its first command.
  EXPECT_EQ(far.receive(1000), kFirstCommand) << "nothing else before the host sends";
  EXPECT_EQ(DRVCOM_TELNET_IS_CONNECTED(index), 1);
  EXPECT_EQ(DRVCOM_TELNET_GET_OPTION(index), 1) << "ours starts as ECHO only";
  EXPECT_EQ(DRVCOM_TELNET_DISCONNECT(index), 1);
  EXPECT_TRUE(far.wait_closed(3000));
  EXPECT_EQ(DRVCOM_TELNET_IS_CONNECTED(index), 0);
}

// ---- the far side's commands: one case per kind --------------------------

struct OptionCase {
  const char* name;
  std::string far_sends;  // right after the connection
  std::string answers;    // what the client sends back, in order
  std::string delivered;  // what the host reads
  // A bit set: 1 at the start, 4 added by DO SUPPRESS-GO-AHEAD, 8 added by DO TERMINAL-TYPE (1 | 8
  // = 9); WILL ECHO from the far side clears 1, giving 0.
  int32_t ours;           // DRVCOM_TELNET_GET_OPTION afterwards
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionAnswers : public ClientTest, public ::testing::WithParamInterface<OptionCase> {};

// Each case opens its own connection, sends its bytes right after the first command, and
// disconnects at the end.
TEST_P(OptionAnswers, AnswersAndFlagsAndData) {
  const OptionCase& c = GetParam();
  Connection connection = connect();
  std::string delivered;
  EXPECT_EQ(answers_and_data(connection, c.far_sends, &delivered), c.answers);
  EXPECT_EQ(delivered, c.delivered);
  EXPECT_EQ(DRVCOM_TELNET_GET_OPTION(connection.index), c.ours);
  DRVCOM_TELNET_DISCONNECT(connection.index);
}

// Example, TransmitBinaryBothWays: DO, DO, WILL, WONT, DONT, DONT of option 0 get WILL, DO, DONT,
// WONT. Each change is answered once, the repeats are not, and binary has no bit in ours. In
// DoubledIacIsOneByte the literal is split after "C\xff" so that D is not read as part of the hex
// escape.
INSTANTIATE_TEST_SUITE_P(
    FarSide, OptionAnswers,
    ::testing::Values(
        OptionCase{"DoTerminalType", bytes({255, 253, 24}), bytes({255, 251, 24}), "", 1 | 8},
        OptionCase{"TerminalTypeAskedFor", bytes({255, 253, 24, 255, 250, 24, 1, 255, 240}) + "ok",
                   bytes({255, 251, 24}) + kTerminalTypeReply, "ok", 1 | 8},
        OptionCase{"WillEchoIsAgreedOnce", bytes({255, 251, 1, 255, 251, 1}), bytes({255, 253, 1}), "", 0},
        OptionCase{"WontEchoIsNotAnswered", bytes({255, 252, 1}), "", "", 1},
        OptionCase{"DoEchoWhileOursHasIt", bytes({255, 253, 1, 255, 254, 1, 255, 253, 1}),
                   bytes({255, 252, 1, 255, 251, 1}), "", 1},
        OptionCase{"DoSuppressGoAheadAnsweredOnce", bytes({255, 253, 3, 255, 253, 3}), bytes({255, 251, 3}), "",
                   1 | 4},
        OptionCase{"WillSuppressGoAhead", bytes({255, 251, 3, 255, 251, 3, 255, 252, 3}),
                   bytes({255, 253, 3, 255, 254, 3}), "", 1},
        OptionCase{"TransmitBinaryBothWays",
                   bytes({255, 253, 0, 255, 253, 0, 255, 251, 0, 255, 252, 0, 255, 254, 0, 255, 254, 0}),
                   bytes({255, 251, 0, 255, 253, 0, 255, 254, 0, 255, 252, 0}), "", 1},
        OptionCase{"WillTerminalTypeOnlyWhileOursHasIt", bytes({255, 251, 24, 255, 253, 24, 255, 251, 24}),
                   bytes({255, 251, 24, 255, 253, 24}), "", 1},
        OptionCase{"DoWindowSizeIsRefused", bytes({255, 253, 31}), bytes({255, 252, 31}), "", 1},
        OptionCase{"OtherOptionsAreRefused", bytes({255, 251, 31, 255, 254, 5, 255, 252, 31}),
                   bytes({255, 254, 31, 255, 252, 5}), "", 1},
        OptionCase{"DoubledIacIsOneByte", "C" + bytes({255, 255}) + "D", "", "C\xff" "D", 1},
        OptionCase{"TwoByteCommandsTakeNoData", "a" + bytes({255, 241}) + "b" + bytes({255, 249}) + "c", "", "abc",
                   1},
        OptionCase{"SubnegotiationIsSkipped", bytes({255, 250, 31, 0, 80, 0, 24, 255, 240}) + "x", "", "x", 1},
        OptionCase{"DoubledIacInsideASubnegotiation", bytes({255, 250, 31, 255, 255, 240, 255, 240}) + "y", "", "y",
                   1},
        OptionCase{"SubnegotiationOfEchoIsNotAnswered", bytes({255, 250, 1, 5, 255, 240}) + "z", "", "z", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- subnegotiations that do not end where they should ---------------------

TEST_F(ClientTest, ASubnegotiationSplitOverReadsIsStillSkipped) {
  Connection c = connect();
  ASSERT_TRUE(c.far.send(bytes({255, 250, 31, 0, 80})));
  // The host reads while only the start has come.
  std::string delivered;
  // Always returns false, so the host keeps reading for the full 200 ms while the subnegotiation
  // is incomplete.
  eventually([&] {
    char buffer[16];
    const int32_t n = DRVCOM_TELNET_RECEIVE(c.index, buffer, sizeof buffer);
    delivered.append(buffer, size_t(n > 0 ? n : 0));
    return false;
  }, 200);
  EXPECT_EQ(delivered, "") << "the start of a subnegotiation delivers nothing";
  ASSERT_TRUE(c.far.send(bytes({0, 24, 255, 240}) + "xy"));
  // The tail 0 24 IAC SE must not appear as data; only "xy" reaches the host across both reads.
  EXPECT_EQ(delivered + receive_until(c.index, "xy"), "xy") << "its rest is not data";
}

TEST_F(ClientTest, ASubnegotiationWithoutEndIsCutOffAndTheConnectionEnded) {
  Connection c = connect();
  // Within the bound, a long subnegotiation is skipped as any other.
  ASSERT_TRUE(c.far.send(bytes({255, 250, 31}) + std::string(4000, 'a') + bytes({255, 240}) + "ok"));
  EXPECT_EQ(receive_until(c.index, "ok"), "ok");
  // Past it, the far side is not speaking telnet: nothing of it becomes
  // data, the host's reads do not spin, and the connection ends.
  ASSERT_TRUE(c.far.send(bytes({255, 250, 31}) + std::string(6000, 'b')));
  std::string delivered;
  // Reading goes on while waiting, because the client learns of the overlong subnegotiation
  // through those reads.
  ASSERT_TRUE(eventually([&] {
    char buffer[1024];
    const int32_t n = DRVCOM_TELNET_RECEIVE(c.index, buffer, sizeof buffer);
    if (n > 0) delivered.append(buffer, size_t(n));
    return DRVCOM_TELNET_IS_CONNECTED(c.index) == 0;
  }));
  EXPECT_EQ(delivered, "");
  EXPECT_TRUE(c.far.wait_closed(3000));
}

// ---- data ------------------------------------------------------------------

TEST_F(ClientTest, IacIsDoubledOnTheWayOutAndUndoubledOnTheWayIn) {
  Connection c = connect();
  // Three bytes offered and three reported sent: the count is the host's bytes, not the four that
  // go on the wire.
  EXPECT_EQ(DRVCOM_TELNET_SEND(c.index, "A\xff" "B", 3), 3);
  EXPECT_EQ(c.far.receive(2000, "B"), bytes({65, 255, 255, 66}));
  ASSERT_TRUE(c.far.send(bytes({67, 255, 255, 68})));
  EXPECT_EQ(receive_until(c.index, "D"), bytes({67, 255, 68}));
}

TEST_F(ClientTest, ManyRingsFullPassBothWaysIntact) {
  Connection c = connect();
  // Every byte value, 255 among them, in an order that does not repeat
  // within a ring's length.
  std::string out;
  // Example: i = 1 gives 7, i = 256 gives (1792 + 1) & 255 = 1. Since 7 is odd, each block of 256
  // values of i covers every byte value once.
  for (int i = 0; i < 40000; ++i) out.push_back(char((i * 7 + i / 256) & 255));
  std::string wire;
  for (char ch : out) {
    // The expected wire form: each 255 is doubled, every other byte passes unchanged.
    wire.push_back(ch);
    if (uint8_t(ch) == 255) wire.push_back(ch);
  }
  std::string far_got;
  // The far side reads on its own thread, so the socket buffers keep draining while the host is
  // still sending.
  std::thread far_reader([&] {
    eventually([&] {
      far_got += c.far.receive(50);
      return far_got.size() >= wire.size();
    }, 20000);
  });
  size_t sent = 0;
  ASSERT_TRUE(eventually([&] {
    // A send may take fewer bytes than offered when the client's ring is full, so the loop moves
    // on by the count it got and retries the rest.
    const int32_t n = DRVCOM_TELNET_SEND(c.index, out.data() + sent, int32_t(out.size() - sent));
    if (n > 0) sent += size_t(n);
    return sent == out.size();
  }, 20000));
  far_reader.join();
  EXPECT_EQ(far_got.size(), wire.size());
  EXPECT_TRUE(far_got == wire) << "255 doubled, nothing else changed";

  // The far side's write runs on a thread, so the 40000-odd bytes can leave while the host drains
  // them.
  std::thread far_writer([&] { EXPECT_TRUE(c.far.send(wire)); });
  std::string host_got;
  eventually([&] {
    char buffer[1000];
    const int32_t n = DRVCOM_TELNET_RECEIVE(c.index, buffer, sizeof buffer);
    if (n > 0) host_got.append(buffer, size_t(n));
    return host_got.size() >= out.size();
  }, 20000);
  far_writer.join();
  EXPECT_EQ(host_got.size(), out.size());
  EXPECT_TRUE(host_got == out) << "255 255 undoubled, nothing else changed";
  DRVCOM_TELNET_DISCONNECT(c.index);
}

// ---- the end of a connection ---------------------------------------------

TEST_F(ClientTest, AFarCloseEndsTheConnectionAndFreesItsIndex) {
  Connection c = connect();
  ASSERT_TRUE(c.far.send("bye"));
  c.far.close();
  // The bytes sent before the close still reach the host after the close.
  EXPECT_EQ(receive_until(c.index, "bye"), "bye") << "what came before the close is still read";
  ASSERT_TRUE(eventually([&] { return DRVCOM_TELNET_IS_CONNECTED(c.index) == 0; }));
  // Once the connection has ended, send and receive on its index both return -1.
  EXPECT_EQ(DRVCOM_TELNET_SEND(c.index, "x", 1), -1);
  char buffer[8];
  EXPECT_EQ(DRVCOM_TELNET_RECEIVE(c.index, buffer, sizeof buffer), -1);
  // No ring blocks remain, so the far close freed both of the connection's rings.
  EXPECT_EQ(client_ring_blocks_held(), 0);
  Connection next = connect();
  EXPECT_EQ(next.index, c.index) << "the index is free again";
  EXPECT_EQ(log_text(), "") << "a far side that leaves is no error";
  DRVCOM_TELNET_DISCONNECT(next.index);
}

TEST_F(ClientTest, AResetIsLoggedAsAReadError) {
  Connection c = connect();
  c.far.abort();
  ASSERT_TRUE(eventually([&] { return DRVCOM_TELNET_IS_CONNECTED(c.index) == 0; }));
  // The pattern is anchored at both ends, so the log holds exactly this one stamped record.
  EXPECT_TRUE(std::regex_search(
      log_text(), std::regex(R"(^[ 1]\d/\d\d/\d{2,3} [ 12]\d:\d\d     Error WSAECONNRESET occured in TelnetOut Read\r\n$)")))
      << log_text();
}

TEST_F(ClientTest, DisconnectWaitsHalfASecondAndEndsTheCall) {
  Connection c = connect();
  const uint32_t before = clock.tick_ms();
  EXPECT_EQ(DRVCOM_TELNET_DISCONNECT(c.index), 1);
  // On the manual clock the wait advances the tick by exactly 500.
  EXPECT_EQ(clock.tick_ms() - before, 500u);
  EXPECT_TRUE(c.far.wait_closed(3000));
  EXPECT_EQ(client_ring_blocks_held(), 0);
  const uint32_t again = clock.tick_ms();
  // Disconnecting a free index inside the table still returns 1, but it returns at once.
  EXPECT_EQ(DRVCOM_TELNET_DISCONNECT(c.index), 1) << "a free index";
  EXPECT_EQ(clock.tick_ms(), again) << "nothing to wait for";
  EXPECT_EQ(log_text(), "") << "the threads log nothing for the host's own end";
}

TEST_F(ClientTest, DisconnectsFromManyThreadsEndOnlyTheirConnection) {
  Connection first = connect();
  Connection second = connect();
  ASSERT_EQ(first.index, 0);
  ASSERT_EQ(second.index, 1);
  std::vector<std::thread> threads;
  std::atomic<int> ones{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { ones += DRVCOM_TELNET_DISCONNECT(first.index); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ones.load(), 8);
  EXPECT_TRUE(first.far.wait_closed(3000));
  EXPECT_EQ(DRVCOM_TELNET_IS_CONNECTED(first.index), 0);
  // Two blocks remain: the second connection's two rings.
  EXPECT_EQ(client_ring_blocks_held(), 2) << "the second connection's rings only";
  // The other connection is untouched: its socket and rings still carry data.
  EXPECT_EQ(DRVCOM_TELNET_IS_CONNECTED(second.index), 1);
  EXPECT_EQ(DRVCOM_TELNET_SEND(second.index, "still here", 10), 10);
  EXPECT_EQ(second.far.receive(2000, "still here"), "still here");
  ASSERT_TRUE(second.far.send("and here"));
  EXPECT_EQ(receive_until(second.index, "and here"), "and here");
  DRVCOM_TELNET_DISCONNECT(second.index);
}

TEST_F(ClientTest, TwoHundredConnectionsLeaveNothingBehind) {
  // One first, so that what the first connect starts once (the socket
  // library, the log) is there before the count.
  {
    Connection c = connect();
    DRVCOM_TELNET_DISCONNECT(c.index);
  }
  const int threads = testing::thread_count();
  const int descriptors = testing::fd_count();
  for (int i = 0; i < 200; ++i) {
    const int32_t index = DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, far_side.port());
    // Every round must get index 0, which shows the previous round freed it.
    ASSERT_EQ(index, 0) << "round " << i;
    Caller far = far_side.accept();
    ASSERT_TRUE(far.connected());
    if (i % 2 == 1) {
      // Every other one ends from the far side.
      far.close();
      ASSERT_TRUE(eventually([&] { return DRVCOM_TELNET_IS_CONNECTED(index) == 0; })) << "round " << i;
    } else {
      ASSERT_EQ(DRVCOM_TELNET_DISCONNECT(index), 1);
    }
  }
  EXPECT_EQ(client_ring_blocks_held(), 0);
  EXPECT_TRUE(eventually([&] { return testing::thread_count() == threads; })) << testing::thread_count();
  // The descriptor count must match exactly; thread counts are polled because threads may still be
  // exiting.
  EXPECT_EQ(testing::fd_count(), descriptors);
}

// ---- connect results and bad indexes ----------------------------------------

TEST_F(ClientTest, ConnectFailuresLeaveTheIndexFree) {
  // A free port with nothing listening on it, so the connect is refused and returns -3.
  const uint16_t refused_port = testing_support::free_tcp_port();
  EXPECT_EQ(DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, refused_port), -3);
  EXPECT_EQ(DRVCOM_TELNET_CONNECT("localhost", nullptr, far_side.port()), -4) << "names are not looked up";
  EXPECT_EQ(DRVCOM_TELNET_CONNECT("", nullptr, far_side.port()), -4);
  EXPECT_EQ(DRVCOM_TELNET_CONNECT(nullptr, nullptr, far_side.port()), -4);
  // Forty digits with no terminator inside the address's 30 bytes also give -4.
  EXPECT_EQ(DRVCOM_TELNET_CONNECT(std::string(40, '1').c_str(), nullptr, far_side.port()), -4)
      << "no end within the address's 30 bytes";
  // The next connect's allocation fails and returns -5; fail_allocation_after(-1) ends that before
  // the next connect.
  fail_allocation_after(1);
  EXPECT_EQ(DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, far_side.port()), -5);
  fail_allocation_after(-1);
  // None of the failures above leaves a ring block behind.
  EXPECT_EQ(client_ring_blocks_held(), 0);
  // A dotted address as RESOLVENAMETOIP copies it, leading blank and all.
  const int32_t index = DRVCOM_TELNET_CONNECT(" 127.0.0.1", nullptr, far_side.port());
  EXPECT_EQ(index, 0) << "every failure left index 0 free";
  DRVCOM_TELNET_DISCONNECT(index);
}

TEST_F(ClientTest, EveryIndexInUseGivesMinusTwo) {
  std::vector<Caller> far;
  // Fills all 256 indexes, 0 through 255, accepting each connection on the far side.
  for (int k = 0; k < 256; ++k) {
    ASSERT_EQ(DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, far_side.port()), k);
    far.push_back(far_side.accept());
  }
  EXPECT_EQ(DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, far_side.port()), -2);
  // Frees an index in the middle, so the next connect must take 77 rather than the end of the
  // table.
  EXPECT_EQ(DRVCOM_TELNET_DISCONNECT(77), 1);
  EXPECT_EQ(DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, far_side.port()), 77) << "the lowest free index";
  far.push_back(far_side.accept());
  // The unload ends the rest.
}

TEST_F(ClientTest, IndexesOutsideTheTableAreRefusedEverywhere) {
  Connection c = connect();
  char buffer[4] = {};
  // 256 is one past the table and 511 is 256 + 255; neither may reach an index inside the table.
  for (int32_t index : {256, -1, 511}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(DRVCOM_TELNET_IS_CONNECTED(index), 0);
    EXPECT_EQ(DRVCOM_TELNET_GET_OPTION(index), 0);
    EXPECT_EQ(DRVCOM_TELNET_SEND(index, "x", 1), -1);
    EXPECT_EQ(DRVCOM_TELNET_RECEIVE(index, buffer, sizeof buffer), -1);
    // Out-of-range indexes make disconnect return 0, where a free index inside the table returns
    // 1.
    EXPECT_EQ(DRVCOM_TELNET_DISCONNECT(index), 0);
  }
  EXPECT_EQ(DRVCOM_TELNET_IS_CONNECTED(c.index), 1) << "index 256 is not index 0";
  // Index 1 is inside the table but not connected, so send returns -1.
  EXPECT_EQ(DRVCOM_TELNET_SEND(1, "x", 1), -1) << "an index that is not connected";
  DRVCOM_TELNET_DISCONNECT(c.index);
}

// ---- thread trouble --------------------------------------------------------

struct ThreadTrouble {
  const char* name;
  bool refuse;  // the start fails; else the thread faults
  CallerThread which;
  const char* box;
};

void PrintTo(const ThreadTrouble& t, std::ostream* os) { *os << t.name; }

class ClientThreadTrouble : public ClientTest, public ::testing::WithParamInterface<ThreadTrouble> {};

TEST_P(ClientThreadTrouble, IsShownAndTheConnectionDropped) {
  const ThreadTrouble& t = GetParam();
  // Message boxes are captured rather than shown for the rest of the test.
  platform::ScopedCapture boxes;
  // Set before the connect, so the trouble hits that connection's sender or receiver thread.
  if (t.refuse) refuse_next_link_thread(t.which);
  else fault_next_link_thread(t.which);
  const int32_t index = DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, far_side.port());
  ASSERT_EQ(index, 0);
  Caller far = far_side.accept();
  ASSERT_TRUE(eventually([&] { return !boxes.capture.boxes().empty(); }));
  // Exactly one box appears; a second would fail the test.
  ASSERT_EQ(boxes.capture.boxes().size(), 1u);
  EXPECT_EQ(boxes.capture.boxes()[0].text, t.box);
  EXPECT_EQ(boxes.capture.boxes()[0].caption, "LINEDRV.DLL");
  EXPECT_TRUE(eventually([&] { return DRVCOM_TELNET_IS_CONNECTED(index) == 0; }));
  EXPECT_TRUE(far.wait_closed(3000));
  EXPECT_EQ(client_ring_blocks_held(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, ClientThreadTrouble,
    ::testing::Values(
        ThreadTrouble{"SenderNotStarted", true, CallerThread::Sender, "Failed to create SenderOut Thread"},
        ThreadTrouble{"ReceiverNotStarted", true, CallerThread::Receiver, "Failed to create ReceiverOut Thread"},
        ThreadTrouble{"SenderFault", false, CallerThread::Sender, "TCP/IP SenderOut Thread crashed!"},
        ThreadTrouble{"ReceiverFault", false, CallerThread::Receiver, "TCP/IP ReceiverOut Thread crashed!"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- name lookup and the configuration path ---------------------------------

struct Lookup {
  const char* name;
  std::string text;
  int32_t result;
  std::string answer;
};

void PrintTo(const Lookup& l, std::ostream* os) { *os << l.name; }

class NameLookup : public ClientTest, public ::testing::WithParamInterface<Lookup> {};

TEST_P(NameLookup, AnswersInItsSixtyFourBytes) {
  const Lookup& l = GetParam();
  // The result buffer is 64 bytes followed by bytes that must stay as they are.
  char result[64 + 16];
  // Filled with '~', so the answer must carry its own terminator within the first 64 bytes, or
  // std::string(result) runs on into the guard bytes.
  std::memset(result, '~', sizeof result);
  EXPECT_EQ(RESOLVENAMETOIP(l.text.c_str(), result, 0), l.result);
  EXPECT_EQ(std::string(result), l.answer);
  EXPECT_EQ(std::string(result + 64, 16), std::string(16, '~')) << "nothing past the 64 bytes";
}

// 63 nines plus the terminator fit in 64 bytes; 64 nines do not and give 0 with the error text.
// Dotted input containing only digits and stops is copied as it stands, blanks included.
INSTANTIATE_TEST_SUITE_P(
    Names, NameLookup,
    ::testing::Values(Lookup{"Localhost", "localhost", 1, "127.0.0.1"},
                      Lookup{"LeadingBlanksBeforeAName", "  localhost", 1, "127.0.0.1"},
                      Lookup{"DottedWithALeadingBlankIsCopied", " 10.1.2.3", 1, " 10.1.2.3"},
                      Lookup{"DigitsAndStopsOnlyAreCopied", "1.2", 1, "1.2"},
                      Lookup{"LongestThatFits", std::string(63, '9'), 1, std::string(63, '9')},
                      Lookup{"NoSuchHost", "no-such-host.invalid", 0, "The hostname could not be resolved."},
                      Lookup{"TooLongForItsBytes", std::string(64, '9'), 0, "The hostname could not be resolved."},
                      Lookup{"LongName", std::string(200, 'x') + ".example", 0,
                             "The hostname could not be resolved."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, AResolvedNameIsWhatConnectTakes) {
  char address[64];
  // A 64-byte buffer, the size the lookup writes into.
  ASSERT_EQ(RESOLVENAMETOIP("localhost", address, 0), 1);
  const int32_t index = DRVCOM_TELNET_CONNECT(address, nullptr, far_side.port());
  EXPECT_EQ(index, 0);
  Caller far = far_side.accept();
  EXPECT_EQ(far.receive(2000, kFirstCommand), kFirstCommand);
  DRVCOM_TELNET_DISCONNECT(index);
}

TEST_F(ClientTest, ConfigurationPathNeedsRoomForItsEnd) {
  char buffer[256];
  // Before the telnet start-up, the call returns 0 and writes an empty string.
  EXPECT_EQ(DRVCOM_GET_DRVTCPIP_PATH(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "") << "no telnet start-up yet";
  char result[64];
  RESOLVENAMETOIP("1.2.3.4", result, 0);  // runs the start-up
  const std::string path = dir.file("DRVTCPIP.INI");
  const int32_t length = int32_t(path.size());
  std::memset(buffer, '~', sizeof buffer);
  // Example: a path of length L needs L + 1 bytes; sizes 10 and L both return L + 1 and copy
  // nothing, while size L + 1 returns 0.
  EXPECT_EQ(DRVCOM_GET_DRVTCPIP_PATH(buffer, 10), length + 1);
  EXPECT_EQ(DRVCOM_GET_DRVTCPIP_PATH(buffer, length), length + 1);
  EXPECT_EQ(buffer[0], '~') << "nothing copied";
  EXPECT_EQ(DRVCOM_GET_DRVTCPIP_PATH(buffer, length + 1), 0);
  EXPECT_EQ(std::string(buffer), path);
  // buffer[length] holds the terminator; the byte after it is still '~', so nothing was written
  // past the terminator.
  EXPECT_EQ(buffer[length + 1], '~');
}

}  // namespace
}  // namespace corvane::linedrv
