// The telnet server with plain TCP callers and a host driving nodes as modem
// lines: ringing, answering, echoing, hanging up, the busy answer, callers
// leaving, telnet bytes on the wire, the log lines, and bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/node_rings.h"
#include "linedrv/telnet/ring_access.h"
#include "corvane/linedrv_telnet.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "tests/telnet/telnet_test_support.h"

namespace corvane::linedrv {
namespace {

using testing::bytes;
using testing::Caller;
using testing::eventually;
using testing::Host;

constexpr char kBusySentence[] =
    "\r\nWe are sorry, all TELNET nodes are currently busy, please try again later.\r\n\r\n";
// A time-stamped record: "%2d/%02d/%02d %2d:%02d " then the text.
const std::string kStamp = R"([ 1]\d/\d\d/\d{2,3} [ 12]\d:\d\d )";

class TelnetServerTest : public testing::TelnetServerFixture {
 protected:
  // Callers logged as having found every node busy.
  int busy_lines() const {
    const std::string log = log_text();
    const std::string line = "    All nodes busy.\r\n";
    int lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++lines;
    return lines;
  }
};

TEST_F(TelnetServerTest, HostAnswersEchoesAndHangsUp) {
  open_nodes({0, 1, 2, 3});
  Caller caller(port);
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(eventually([] { return Host::ring(0) == 1; }));
  EXPECT_EQ(Host::carrier(0), 0);
  EXPECT_EQ(Host::ready(0), 1) << "RING waits in the receive ring";

  char buffer[100] = {};
  ASSERT_EQ(Host::read(0, buffer, 100), 17);
  EXPECT_STREQ(buffer, "\r\nCONNECT 57600\r\n");
  EXPECT_EQ(Host::carrier(0), 1);
  EXPECT_EQ(Host::ring(0), 0);
  EXPECT_EQ(TELNET_ON_LINE(0), 1);
  EXPECT_EQ(caller.receive(2000, bytes({255, 251, 1})), bytes({255, 251, 1})) << "WILL ECHO comes first";

  ASSERT_TRUE(caller.send("hello\r"));
  const std::string typed = Host::read_until(0, "\r");
  EXPECT_EQ(typed, "hello\r");
  ASSERT_TRUE(Host::write_all(0, typed));
  EXPECT_EQ(caller.receive(2000, "hello\r"), "hello\r");

  ASSERT_TRUE(Host::write_all(0, "Goodbye!\r\n"));
  EXPECT_EQ(Host::write(0, "+++"), 3);
  EXPECT_EQ(Host::carrier(0), 0);
  std::string rest;
  EXPECT_TRUE(caller.wait_closed(3000, &rest)) << "the hang-up closes the connection";
  EXPECT_EQ(rest, "Goodbye!\r\n") << "what the host wrote before hanging up reaches the caller";
  EXPECT_EQ(Host::drain(0), "\nOK\r\n");

  ASSERT_TRUE(eventually([] { return server_socket(0).load() == kNoSocket && caller_record(0) == nullptr; }));
  const std::string log = log_text();
  EXPECT_TRUE(std::regex_search(log, std::regex(kStamp + R"(Remote caller IP address: 127\.  0\.  0\.  1\r\n)"
                                                        R"(    Connect to TELN1\.\r\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(kStamp + R"(TELN1 Logged off and disconnected\r\n)"))) << log;
  EXPECT_EQ(log.find("disconnected normally"), std::string::npos) << "the threads log nothing after a hang-up";
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
}

TEST_F(TelnetServerTest, IacIsDoubledOnTheWireAndUndoubledOnTheWayIn) {
  open_nodes({0});
  Caller caller = answered_caller(0);
  EXPECT_EQ(Host::write(0, "A\xff" "B"), 3);
  EXPECT_EQ(caller.receive(2000, bytes({65, 255, 255, 66})), bytes({65, 255, 255, 66}));
  ASSERT_TRUE(caller.send(bytes({67, 255, 255, 68})));
  EXPECT_EQ(Host::read_until(0, "D"), bytes({67, 255, 68}));
}

TEST_F(TelnetServerTest, CallersOptionRequestsAreAnswered) {
  open_nodes({0});
  Caller caller = answered_caller(0);
  ASSERT_TRUE(caller.send(bytes({255, 253, 24, 255, 251, 31, 255, 253, 1, 255, 253, 0, 'x'})));
  EXPECT_EQ(Host::read_until(0, "x"), "x");
  EXPECT_EQ(caller.receive(2000, bytes({255, 251, 0})), bytes({255, 252, 24, 255, 254, 31, 255, 251, 0}));
}

TEST_F(TelnetServerTest, FifthCallerHearsTheBusyTextAndIsLetGoAfterASecond) {
  open_nodes({0, 1, 2, 3});
  std::vector<Caller> callers;
  for (int n = 0; n < 4; ++n) {
    callers.emplace_back(port);
    ASSERT_TRUE(eventually([n] { return Host::ring(n) == 1; })) << "node " << n;
  }
  Caller fifth(port);
  const auto start = testing::Clock::now();
  const std::string expected = "\r\n" + std::string(kSignon) + kBusySentence;
  std::string got = fifth.receive(3000, expected);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(fifth.wait_closed(4000, &got));
  EXPECT_EQ(fifth.end_error(), 0) << "an orderly end, not a reset that could discard the text";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(testing::Clock::now() - start).count();
  EXPECT_GE(waited, 800);
  EXPECT_LE(waited, 3000);
  EXPECT_TRUE(std::regex_search(log_text(), std::regex(kStamp + R"(Remote caller IP address: 127\.  0\.  0\.  1\r\n)"
                                                               R"(    All nodes busy\.\r\n)")))
      << log_text();
}

TEST_F(TelnetServerTest, WithNoNodeOpenEveryCallerIsBusy) {
  ASSERT_EQ(INITINSTANCETEL(), 0);  // starts the listener without opening a node
  ASSERT_TRUE(eventually([] { return telnet_listening_port() != 0; }));
  port = telnet_listening_port();
  Caller caller(port);
  EXPECT_NE(caller.receive(3000, "later.").find("all TELNET nodes are currently busy"), std::string::npos);
  FREEINSTANCETEL();
}

// Busy callers do not queue behind each other: ten arriving at once all hear
// the text at once (one after another they needed nine seconds) and each is
// let go about a second later with an orderly end, also those who sent
// option requests meanwhile, as telnet clients do.
TEST_F(TelnetServerTest, TenBusyCallersAtOnceAllHearTheTextAtOnce) {
  ASSERT_EQ(INITINSTANCETEL(), 0);
  ASSERT_TRUE(eventually([] { return telnet_listening_port() != 0; }));
  port = telnet_listening_port();
  const std::string expected = "\r\n" + std::string(kSignon) + kBusySentence;
  const auto start = testing::Clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(testing::Clock::now() - start).count();
  };
  constexpr int kCallers = 10;
  const int lines_before = busy_lines();
  std::vector<Caller> callers(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(callers[i].connect(port)) << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(callers[i].send(bytes({255, 253, 1, 255, 253, 3, 255, 251, 24})));
    }
  }
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(callers[i].receive(3000, expected), expected) << "caller " << i;
  EXPECT_LT(elapsed_ms(), 3000) << "busy callers were served one after another";
  for (int i = 0; i < kCallers; ++i) {
    std::string rest;
    EXPECT_TRUE(callers[i].wait_closed(5000, &rest)) << "caller " << i;
    EXPECT_EQ(rest, "") << "caller " << i;
    EXPECT_EQ(callers[i].end_error(), 0) << "caller " << i << " was reset";
  }
  EXPECT_LT(elapsed_ms(), 5000) << "busy callers were let go one after another";
  EXPECT_EQ(busy_lines() - lines_before, kCallers) << log_text();
  FREEINSTANCETEL();
}

// While busy callers wait to be let go, the listener already takes the next
// caller: a node freed meanwhile rings for them at once.
TEST_F(TelnetServerTest, ANodeFreedWhileBusyCallersWaitTakesTheNextCallerAtOnce) {
  open_nodes({0});
  Caller first(port);
  ASSERT_TRUE(eventually([] { return Host::ring(0) == 1; }));
  const int lines_before = busy_lines();
  std::vector<Caller> busy(8);
  for (Caller& c : busy) ASSERT_TRUE(c.connect(port));
  ASSERT_TRUE(eventually([&] { return busy_lines() - lines_before == 8; }, 3000))
      << "the listener held each busy caller";
  first.close();
  ASSERT_TRUE(eventually([] {
    return Host::ring(0) == 0 && server_socket(0).load() == kNoSocket && caller_record(0) == nullptr;
  }));
  Caller next(port);
  ASSERT_TRUE(next.connected());
  EXPECT_TRUE(eventually([] { return Host::ring(0) == 1; }, 3000)) << "the listener waited for the busy callers";
}

// A clock on which no time passes: a timed wait ends only when one of its
// descriptors is ready.
class StoppedClock : public platform::Clock {
 public:
  platform::LocalTime local_time() override { return {95, 7, 4, 9, 5, 0, 0}; }
  uint32_t tick_ms() override { return 0; }
  int wait(pollfd* fds, nfds_t count, int) override { return count > 0 ? ::poll(fds, count, -1) : 0; }
  void yield() override { std::this_thread::yield(); }
};

// Unloading does not wait for the second of busy callers still held: they
// are let go at once with an orderly end and no thread of the server is left.
TEST_F(TelnetServerTest, UnloadingLetsWaitingBusyCallersGo) {
  std::thread([] {}).join();
  const int threads_before = testing::thread_count();
  StoppedClock stopped;
  platform::set_clock(&stopped);
  ASSERT_EQ(INITINSTANCETEL(), 0);
  ASSERT_TRUE(eventually([] { return telnet_listening_port() != 0; }));
  Caller busy(telnet_listening_port());
  EXPECT_NE(busy.receive(3000, "later.").find("all TELNET nodes are currently busy"), std::string::npos);
  busy.receive(200);
  EXPECT_FALSE(busy.ended()) << "let go before its second had passed";
  unload_driver();
  platform::set_clock(nullptr);
  EXPECT_TRUE(busy.wait_closed(3000));
  EXPECT_EQ(busy.end_error(), 0);
  EXPECT_TRUE(eventually([&] { return testing::thread_count() == threads_before; }))
      << testing::thread_count() << " threads, " << threads_before << " before";
}

TEST_F(TelnetServerTest, CallersGoToTheLowestFreeOpenNode) {
  open_nodes({0, 2});
  Caller first = answered_caller(0);
  Caller second(port);
  ASSERT_TRUE(eventually([] { return Host::ring(2) == 1; })) << "node 1 was never opened";
  EXPECT_EQ(Host::ring(1), 0);
  char buffer[30];
  EXPECT_EQ(Host::read(2, buffer, 30), 17);
  EXPECT_EQ(second.receive(2000, bytes({255, 251, 1})), bytes({255, 251, 1}));
  second.close();
  ASSERT_TRUE(eventually([] { return Host::carrier(2) == 0; }));
  ASSERT_TRUE(eventually([this] { return log_text().find("TELN3 disconnected normally \r\n") != std::string::npos; }))
      << log_text();
}

TEST_F(TelnetServerTest, ASecondCallerWhileTheFirstRingsTakesTheNextNode) {
  open_nodes({0, 1});
  Caller first(port);
  ASSERT_TRUE(eventually([] { return Host::ring(0) == 1; }));
  Caller second(port);
  ASSERT_TRUE(eventually([] { return Host::ring(1) == 1; }));
  EXPECT_EQ(Host::ring(0), 1);
}

TEST_F(TelnetServerTest, CallerLeavingBeforeTheAnswerFreesTheNode) {
  open_nodes({0});
  {
    Caller caller(port);
    ASSERT_TRUE(eventually([] { return Host::ring(0) == 1; }));
  }
  ASSERT_TRUE(eventually([] { return Host::ring(0) == 0; }));
  ASSERT_TRUE(eventually([this] { return log_text().find("TELN1 disconnected normally \r\n") != std::string::npos; }));
  EXPECT_EQ(Host::carrier(0), 0);
  EXPECT_EQ(Host::ready(0), 1) << "the RING text stays until the next answer";
  ASSERT_TRUE(eventually([] { return caller_record(0) == nullptr; }));

  Caller next = answered_caller(0);
  EXPECT_EQ(Host::ready(0), 0) << "the answer emptied the rings";
}

TEST_F(TelnetServerTest, CallerLeavingAfterTheAnswerFreesTheNode) {
  open_nodes({0});
  {
    Caller caller = answered_caller(0);
    ASSERT_TRUE(caller.send("bye"));
    EXPECT_EQ(Host::read_until(0, "bye"), "bye");
  }
  ASSERT_TRUE(eventually([] { return Host::carrier(0) == 0; }));
  ASSERT_TRUE(eventually([this] { return log_text().find("TELN1 disconnected normally \r\n") != std::string::npos; }));
  ASSERT_TRUE(eventually([] { return caller_record(0) == nullptr; }));
  Caller next = answered_caller(0);
  EXPECT_EQ(Host::carrier(0), 1);
}

TEST_F(TelnetServerTest, ResetByTheCallerIsLoggedAsAReadError) {
  open_nodes({0});
  Caller caller = answered_caller(0);
  caller.abort();
  ASSERT_TRUE(eventually([] { return Host::carrier(0) == 0; }));
  ASSERT_TRUE(eventually([this] { return log_text().find("occured in TelnetIn Read") != std::string::npos; }));
  EXPECT_TRUE(std::regex_search(log_text(), std::regex(kStamp + R"(    Error WSAECONNRESET occured in TelnetIn Read\r\n)")))
      << log_text();
  ASSERT_TRUE(eventually([] { return caller_record(0) == nullptr; }));
}

TEST_F(TelnetServerTest, BytesWrittenDuringATransferWaitForTheBatchPoll) {
  open_nodes({0});
  Caller caller = answered_caller(0);
  // The sender has emptied the ring and gone idle.
  ASSERT_TRUE(eventually([] { return pending_wake(0); }));
  set_transfer_mark(0, true);
  EXPECT_EQ(TELNET_WRITE_BUFFER(0, "zmodem", 6), 6);
  EXPECT_EQ(caller.receive(200), "") << "the sender stays asleep";
  transfer_poll(0);
  EXPECT_EQ(caller.receive(2000, "zmodem"), "zmodem");

  EXPECT_EQ(TELNET_WRITE_BUFFER(0, "cleared", 7), 7);
  EXPECT_EQ(TELNET_CLEAR_TX_BUFFER(0), 0);
  EXPECT_EQ(TELNET_SPACE_USED_IN_TX_BUFFER(0), 0);
  transfer_poll(0);
  set_transfer_mark(0, false);
  ASSERT_EQ(Host::write(0, "after"), 5);
  EXPECT_EQ(caller.receive(2000, "after"), "after") << "nothing of the cleared bytes is sent";
}

TEST_F(TelnetServerTest, WithoutASignonTheBusyTextUsesTheDefault) {
  dir.write("DRVTCPIP.INI", "[SETUP]\r\nPort=0\r\nLogFile=" + log_path() + "\r\n");
  ASSERT_EQ(INITINSTANCETEL(), 0);
  ASSERT_TRUE(eventually([] { return telnet_listening_port() != 0; }));
  Caller caller(telnet_listening_port());
  const std::string expected = std::string("\r\nWelcome to Marlow Telnet") + kBusySentence;
  EXPECT_EQ(caller.receive(3000, expected), expected);
  FREEINSTANCETEL();
}

TEST_F(TelnetServerTest, UnloadingEndsEveryCallAndEveryThread) {
  // A runtime may start a helper thread of its own at the first thread the
  // process makes (the thread sanitizer does): let that happen before counting.
  std::thread([] {}).join();
  const int threads_before = testing::thread_count();
  open_nodes({0, 1});
  Caller answered = answered_caller(0);
  Caller ringing(port);
  ASSERT_TRUE(eventually([] { return Host::ring(1) == 1; }));
  unload_driver();
  EXPECT_TRUE(answered.wait_closed(2000));
  EXPECT_TRUE(ringing.wait_closed(2000));
  EXPECT_EQ(telnet_listening_port(), 0);
  EXPECT_TRUE(eventually([&] { return testing::thread_count() == threads_before; }))
      << testing::thread_count() << " threads, " << threads_before << " before";
  opened.clear();
}

// ---- bad input ------------------------------------------------------------------

TEST_F(TelnetServerTest, AFullReceiveRingHoldsTheCallerBackAndLosesNothing) {
  open_nodes({0});
  Caller caller = answered_caller(0);
  std::string sent;
  for (int i = 0; i < 12000; ++i) sent.push_back(char('a' + i % 26));
  std::thread writer([&] { caller.send(sent); });
  ASSERT_TRUE(eventually([] { return receive_count(0) == kTelnetRingSize - 1; })) << "the ring fills up";
  EXPECT_EQ(Host::ready(0), 1);
  EXPECT_EQ(TELNET_SPACE_USED_IN_RX_BUFFER(0), int32_t(kTelnetRingSize) - 1)
      << "the receiver leaves the last place free, so the positions tell a full ring";
  std::string got;
  ASSERT_TRUE(eventually([&] {
    int32_t c = 0;
    char byte;
    while ((c = Host::read(0, &byte, 1)) == 1) got.push_back(byte);
    return got.size() >= sent.size();
  }, 10000));
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST_F(TelnetServerTest, CommandsSplitAcrossSegmentsAndOneByteReads) {
  open_nodes({0});
  Caller caller = answered_caller(0);
  const std::vector<std::string> pieces = {bytes({'A', 255}), bytes({255, 'B', 255}), bytes({253}), bytes({24, 'C'})};
  std::string got;
  for (const std::string& piece : pieces) {
    ASSERT_TRUE(caller.send(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char byte;
    while (Host::read(0, &byte, 1) == 1) got.push_back(byte);
  }
  eventually([&] {
    char byte;
    while (Host::read(0, &byte, 1) == 1) got.push_back(byte);
    return got.size() >= 4;
  });
  EXPECT_EQ(got, bytes({'A', 255, 'B', 'C'}));
  EXPECT_EQ(caller.receive(2000, bytes({255, 252, 24})), bytes({255, 252, 24}));
}

TEST_F(TelnetServerTest, AnIacFloodIsConsumedAndTheDataAfterItArrives) {
  open_nodes({0});
  Caller caller = answered_caller(0);
  std::string flood;
  for (int i = 0; i < 5000; ++i) flood += bytes({255, 253, uint8_t(24 + i % 8)});
  flood += "END";
  std::string answers;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // Until the host has the data and the answers have stopped coming.
    for (;;) {
      std::string more = caller.receive(100);
      answers += more;
      if (done && more.empty()) break;
    }
  });
  std::thread writer([&] { caller.send(flood); });
  const std::string got = Host::read_until(0, "END", 10000);
  done = true;
  writer.join();
  reader.join();
  EXPECT_EQ(got, "END");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.size() % 3, 0u) << "only whole answers are sent";
  EXPECT_EQ(answers.substr(0, 3), bytes({255, 252, 24}));
}

TEST_F(TelnetServerTest, ALoneTrailingIacWaitsForTheRestOfItsCommand) {
  open_nodes({0});
  Caller caller = answered_caller(0);
  ASSERT_TRUE(caller.send(bytes({'x', 255})));
  EXPECT_EQ(Host::read_until(0, "x"), "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Host::drain(0), "");
  EXPECT_EQ(receive_count(0), 1u);
  ASSERT_TRUE(caller.send(bytes({255, 'y'})));
  EXPECT_EQ(Host::read_until(0, "y"), bytes({255, 'y'}));
}

// Waits of the busy answer run on the system's clock: a test clock lets the
// second pass at once and stamps the log with its own time.
TEST_F(TelnetServerTest, BusyWaitAndLogStampsFollowTheClock) {
  platform::ManualClock manual(platform::LocalTime{95, 7, 4, 9, 5, 0, 0});
  platform::set_clock(&manual);
  const uint32_t before = manual.tick_ms();
  ASSERT_EQ(INITINSTANCETEL(), 0);
  ASSERT_TRUE(eventually([] { return telnet_listening_port() != 0; }));
  Caller caller(telnet_listening_port());
  EXPECT_TRUE(caller.wait_closed(3000));
  EXPECT_GE(manual.tick_ms() - before, 1000u);
  stop_telnet_service();
  platform::set_clock(nullptr);
  EXPECT_EQ(log_text(), " 7/04/95  9:05 Remote caller IP address: 127.  0.  0.  1\r\n    All nodes busy.\r\n");
  FREEINSTANCETEL();
}

TEST_F(TelnetServerTest, TheListenerTellsThePortItListensOn) {
  EXPECT_EQ(TELNET_LISTENER_STATUS(), TELNET_LISTENER_NOT_STARTED);
  open_nodes({0});
  EXPECT_GT(port, 0);
  EXPECT_EQ(TELNET_LISTENER_STATUS(), port);
  EXPECT_EQ(INITINSTANCETEL(), 0);
  FREEINSTANCETEL();
  unload_driver();
  EXPECT_EQ(TELNET_LISTENER_STATUS(), TELNET_LISTENER_NOT_STARTED);  // nothing answers while unloaded
  ASSERT_TRUE(load_driver());
  EXPECT_EQ(TELNET_LISTENER_STATUS(), TELNET_LISTENER_NOT_STARTED);
  opened.clear();
}

// A listening socket on a free port, held without the reuse our listener asks
// for: the port is in use.
int hold_a_port(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A listener that cannot listen fails the telnet open and INITINSTANCETEL,
// tells why, and logs it; a mistyped port listens nowhere (not on a port
// the system picks, nor on the default).
struct ListenerTrouble {
  const char* name;
  const char* port_value;  // nullptr: a port in use
  int32_t status;
  const char* logged;      // after the time stamp
};

void PrintTo(const ListenerTrouble& t, std::ostream* os) { *os << t.name; }

class ListenerFailure : public TelnetServerTest, public ::testing::WithParamInterface<ListenerTrouble> {};

TEST_P(ListenerFailure, FailsTheOpenAndIsTold) {
  const ListenerTrouble& t = GetParam();
  uint16_t in_use = 0;
  const int holder = t.port_value ? -1 : hold_a_port(&in_use);
  const std::string value = t.port_value ? t.port_value : std::to_string(in_use);
  dir.write("DRVTCPIP.INI", "[SETUP]\r\nLogFile=" + log_path() + "\r\nPort=" + value + "\r\n");
  EXPECT_EQ(Host::open(0), 0);
  EXPECT_EQ(TELNET_LISTENER_STATUS(), t.status);
  EXPECT_EQ(INITINSTANCETEL(), t.status);
  FREEINSTANCETEL();
  EXPECT_FALSE(telnet_listener_running());
  EXPECT_EQ(listener_socket().load(), kNoSocket);
  EXPECT_EQ(telnet_listening_port(), 0);
  std::string line = t.logged;
  // At most 40 characters of the value, so that the record keeps its line end.
  if (line.find("%s") != std::string::npos) line.replace(line.find("%s"), 2, value.substr(0, 40));
  EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
  // Put right, the next open listens.
  if (holder >= 0) ::close(holder);
  if (t.port_value)
    dir.write("DRVTCPIP.INI", "[SETUP]\r\nLogFile=" + log_path() + "\r\nPort=0\r\n");
  ASSERT_EQ(Host::open(0), 1);
  opened.push_back(0);
  EXPECT_GT(TELNET_LISTENER_STATUS(), 0);
  EXPECT_EQ(TELNET_LISTENER_STATUS(), telnet_listening_port());
  Caller caller(telnet_listening_port());
  EXPECT_TRUE(eventually([] { return Host::ring(0) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Troubles, ListenerFailure,
    ::testing::Values(
        ListenerTrouble{"PortInUse", nullptr, -10048, "    Failed Bind socket! WSAEADDRINUSE\r\n"},
        ListenerTrouble{"Letters", "abc", TELNET_LISTENER_BAD_SETTING,
                        "    Not listening, bad setting Port=%s\r\n"},
        ListenerTrouble{"Negative", "-1", TELNET_LISTENER_BAD_SETTING,
                        "    Not listening, bad setting Port=%s\r\n"},
        ListenerTrouble{"TooLarge", "99999", TELNET_LISTENER_BAD_SETTING,
                        "    Not listening, bad setting Port=%s\r\n"},
        ListenerTrouble{"DigitsThenLetters", "2323x", TELNET_LISTENER_BAD_SETTING,
                        "    Not listening, bad setting Port=%s\r\n"},
        ListenerTrouble{"Long", "2323 and then a long remark the sysop left on the line", TELNET_LISTENER_BAD_SETTING,
                        "    Not listening, bad setting Port=%s\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A caller who redials the moment the last one left finds the node free,
// even while the last caller's threads are still on their way out and the
// host has not yet looked at the carrier: the listener waits for them
// rather than say busy. As a modem would, the node rings; a host still
// reading the last call does not answer the new caller by that read, the
// host that has seen the carrier drop does.
TEST_F(TelnetServerTest, ACallerRedialingAtOnceGetsTheNodeItsLastCallerLeft) {
  open_nodes({0});
  Caller first = answered_caller(0);
  struct Release {
    ~Release() {
      on_wait_for_ending_call(nullptr);
      hold_link_thread_exits(false);
    }
  } release;
  hold_link_thread_exits(true);
  on_wait_for_ending_call([](int) { hold_link_thread_exits(false); });
  first.close();
  ASSERT_TRUE(eventually([] { return server_socket(0).load() == kNoSocket; })) << "the caller never left";
  EXPECT_NE(caller_record(0), nullptr) << "its threads are held on their way out";
  Caller again(port);
  ASSERT_TRUE(again.connected());
  // Looked at without the host's ring test, which tells the host a call waits.
  EXPECT_TRUE(eventually([] { return telnet_node(0).ring_pending.load() == 1; })) << "told busy";
  EXPECT_EQ(again.receive(200).find("busy"), std::string::npos);

  char buffer[100] = {};
  EXPECT_EQ(Host::read(0, buffer, 100), 8);
  EXPECT_EQ(std::string(buffer, 8), "\r\nRING\r\n") << "the read of the ended call answered the new caller";
  EXPECT_EQ(again.receive(200), "");
  EXPECT_EQ(Host::carrier(0), 0) << "the host learns that the last call is over";
  EXPECT_EQ(Host::ring(0), 1);
  EXPECT_EQ(Host::read(0, buffer, 100), kConnectResult);
  EXPECT_EQ(again.receive(2000, bytes({255, 251, 1})), bytes({255, 251, 1}));
  EXPECT_EQ(Host::carrier(0), 1);
}

// The same when the last caller hung up before the node's receiver has read
// the end (here: it waits for the host to make room in a full ring): the
// new caller is not told busy while the host still reads what the last one
// sent; once the host has read it, the node rings for the new caller.
TEST_F(TelnetServerTest, ACallerRedialingBeforeTheHangUpIsNoticedGetsTheNode) {
  open_nodes({0});
  Caller first = answered_caller(0);
  const std::string filler(kTelnetRingSize - 1, 'x');
  ASSERT_TRUE(first.send(filler));
  ASSERT_TRUE(eventually([] { return ring_space_used(telnet_node(0).rx) == int32_t(kTelnetRingSize) - 1; }));
  ASSERT_TRUE(first.send("the last words"));  // held in the socket: the ring is full
  first.close();
  struct Release {
    ~Release() { on_wait_for_ending_call(nullptr); }
  } release;
  // The host reads what is waiting once the listener asks for the node.
  static std::string read_by_host;
  read_by_host.clear();
  on_wait_for_ending_call([](int node) { read_by_host = Host::read_until(node, "the last words", 900, 4096); });
  Caller again(port);
  ASSERT_TRUE(again.connected());
  EXPECT_TRUE(eventually([] { return telnet_node(0).ring_pending.load() == 1; })) << "told busy";
  EXPECT_EQ(read_by_host, filler + "the last words") << "the last call's bytes are the host's";
  EXPECT_EQ(Host::carrier(0), 0);
  EXPECT_EQ(Host::ring(0), 1);
  char buffer[100] = {};
  EXPECT_EQ(Host::read(0, buffer, 100), kConnectResult);
  EXPECT_EQ(again.receive(2000, bytes({255, 251, 1})), bytes({255, 251, 1}));
}

// A caller's thread that cannot be started, or that faults, is shown in a
// box; the caller is dropped and the node takes the next one.
struct NodeThreadTrouble {
  const char* name;
  bool refuse;  // the start fails; else the thread faults
  CallerThread which;
  const char* box;
};

void PrintTo(const NodeThreadTrouble& t, std::ostream* os) { *os << t.name; }

class CallerThreadTrouble : public TelnetServerTest, public ::testing::WithParamInterface<NodeThreadTrouble> {};

TEST_P(CallerThreadTrouble, IsShownAndTheCallerDropped) {
  const NodeThreadTrouble& t = GetParam();
  platform::ScopedCapture boxes;
  open_nodes({0});
  if (t.refuse) refuse_next_link_thread(t.which);
  else fault_next_link_thread(t.which);
  Caller caller(port);
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(eventually([&] { return !boxes.capture.boxes().empty(); }));
  ASSERT_EQ(boxes.capture.boxes().size(), 1u);
  EXPECT_EQ(boxes.capture.boxes()[0].text, t.box);
  EXPECT_EQ(boxes.capture.boxes()[0].caption, "LINEDRV.DLL");
  EXPECT_TRUE(caller.wait_closed(3000));
  ASSERT_TRUE(eventually([] { return server_socket(0).load() == kNoSocket && caller_record(0) == nullptr; }));
  EXPECT_EQ(Host::ring(0), 0);
  Caller next(port);
  EXPECT_TRUE(eventually([] { return Host::ring(0) == 1; })) << "the node takes the next caller";
}

INSTANTIATE_TEST_SUITE_P(
    Threads, CallerThreadTrouble,
    ::testing::Values(
        NodeThreadTrouble{"SenderNotStarted", true, CallerThread::Sender, "Failed to create Sender Thread"},
        NodeThreadTrouble{"ReceiverNotStarted", true, CallerThread::Receiver, "Failed to create Receiver Thread"},
        NodeThreadTrouble{"SenderFault", false, CallerThread::Sender, "TCP/IP Sender Thread crashed!"},
        NodeThreadTrouble{"ReceiverFault", false, CallerThread::Receiver, "TCP/IP Receiver Thread crashed!"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::linedrv
