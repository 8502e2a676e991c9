// Many callers in a row and at once: every node, thread and descriptor comes
// back; hang-ups and answers racing the callers' ending threads stay safe.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/core/socket_tables.h"
#include "linedrv/telnet/busy_callers.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/modem_ports.h"
#include "linedrv/telnet/node_rings.h"
#include "tests/telnet/echo_host.h"
#include "tests/telnet/telnet_test_support.h"

namespace corvane::linedrv {
namespace {

using testing::bytes;
using testing::Caller;
using testing::eventually;
using testing::Host;

const std::string kWillEcho = bytes({255, 251, 1});

class TelnetSoakTest : public testing::TelnetServerFixture {
 protected:
  bool all_nodes_free(int first, int last) {
    for (int n = first; n <= last; ++n) {
      if (server_socket(n).load() != kNoSocket || caller_record(n) != nullptr) return false;
      if (Host::ring(n) != 0 || Host::carrier(n) != 0) return false;
    }
    return true;
  }
};

enum class Outcome { Done, Busy, Failed };

// One caller: connects, and either leaves at once, or waits for the answer
// and then has a line echoed or asks the host to hang up.
Outcome one_call(uint16_t port, int i, std::string& why) {
  Caller c(port);
  if (!c.connected()) {
    why = "connect failed";
    return Outcome::Failed;
  }
  if (i % 10 == 3) return Outcome::Done;  // leaves before being answered
  const std::string answer = c.receive(5000, kWillEcho);
  if (answer.find("busy") != std::string::npos) return Outcome::Busy;
  if (answer != kWillEcho) {
    why = "answer " + std::to_string(answer.size()) + " bytes, ended " + std::to_string(c.ended());
    for (int n = 0; n < 16; ++n) {
      auto r = caller_record(n);
      why += "\n node " + std::to_string(n) + " ring " + std::to_string(Host::ring(n)) + " connected " +
             std::to_string(telnet_node(n).connected.load()) + " socket " + std::to_string(server_socket(n).load()) +
             " record " + (r ? std::to_string(r->socket) : "-") + " rx " + std::to_string(receive_count(n));
    }
    return Outcome::Failed;
  }
  if (i % 7 == 5) {
    if (!c.send("HANGUP\r")) return Outcome::Failed;
    if (c.wait_closed(5000)) return Outcome::Done;
    why = "not hung up";
    return Outcome::Failed;
  }
  const std::string line = "ping " + std::to_string(i) + "\xff\r";
  if (!c.send(line.substr(0, line.size() - 2) + "\xff\xff\r")) return Outcome::Failed;
  const std::string echoed = line.substr(0, line.size() - 2) + "\xff\xff\r";
  const std::string got = c.receive(5000, echoed);
  if (got == echoed) return Outcome::Done;
  why = "echo of " + std::to_string(got.size()) + " bytes";
  return Outcome::Failed;
}

TEST_F(TelnetSoakTest, FiveHundredCallersLeaveNothingBehind) {
  constexpr int kFirst = 0, kLast = 15, kWorkers = 12, kCalls = 500;
  open_node_range(kFirst, kLast);
  const int threads_before = testing::thread_count();
  const int fds_before = testing::fd_count();

  testing::EchoHost host(kFirst, kLast);
  host.start();
  std::atomic<int> next{0}, done{0}, failed{0}, busy{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < kCalls;) {
        Outcome o;
        std::string why;
        while ((o = one_call(port, i, why)) == Outcome::Busy) ++busy;
        ++(o == Outcome::Done ? done : failed);
        if (o == Outcome::Failed) ADD_FAILURE() << "call " << i << ": " << why;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(done.load(), kCalls);
  EXPECT_EQ(failed.load(), 0);
  if (failed.load() != 0) std::cerr << log_text();
  EXPECT_GT(host.hung_up(), 0);

  ASSERT_TRUE(eventually([&] { return all_nodes_free(kFirst, kLast); }, 10000)) << "a node stayed taken";
  host.stop();
  // The first busy answer starts the closer of busy callers, which then
  // serves the listener for its whole life; what the calls themselves
  // took is counted without it.
  stop_busy_callers();
  EXPECT_TRUE(eventually([&] { return testing::thread_count() == threads_before; }, 10000))
      << testing::thread_count() << " threads, " << threads_before << " before";
  EXPECT_TRUE(eventually([&] { return testing::fd_count() == fds_before; }, 10000))
      << testing::fd_count() << " descriptors, " << fds_before << " before";
  RecordProperty("busy_answers", busy.load());
}

// The host hangs up and writes AT commands while the caller is leaving, so
// that the hang-up and the answer queueing meet the ending threads.
TEST_F(TelnetSoakTest, HangUpAndAnswersRaceTheEndingThreads) {
  constexpr int kNodes = 4, kRounds = 60;
  open_node_range(0, kNodes - 1);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(eventually([&] { return all_nodes_free(0, kNodes - 1); })) << "round " << round;
    // Callers arriving one by one take nodes 0, 1, 2, 3.
    std::vector<Caller> callers;
    for (int n = 0; n < kNodes; ++n) {
      callers.emplace_back(port);
      ASSERT_TRUE(eventually([n] { return Host::ring(n) == 1; })) << "round " << round << " node " << n;
    }
    std::vector<std::thread> lines;
    for (int n = 0; n < kNodes; ++n) {
      lines.emplace_back([&, n] {
        char message[32];
        Host::read(n, message, sizeof message);
        std::thread leaving([&caller = callers[size_t(n)], n] {
          if (n % 2) caller.abort();
          else caller.close();
        });
        Host::write(n, "data\xff");
        Host::write(n, "+++");
        Host::write(n, "ATZ\r");
        leaving.join();
        Host::drain(n);
      });
    }
    for (auto& t : lines) t.join();
  }
  EXPECT_TRUE(eventually([&] { return all_nodes_free(0, kNodes - 1); }));
}

// What the hang-up and the answer queueing rely on: a record held by an
// operation outlives the caller's threads, and so does its descriptor, whose
// number therefore cannot reach another caller while it is held.
TEST_F(TelnetSoakTest, ARecordHeldByAnOperationOutlivesTheCallersThreads) {
  open_nodes({0});
  Caller caller = answered_caller(0);
  std::shared_ptr<CallerRecord> held = caller_record(0);
  ASSERT_NE(held, nullptr);
  const int descriptor = held->socket;
  caller.close();
  ASSERT_TRUE(eventually([] { return caller_record(0) == nullptr; })) << "the threads ended";
  {
    std::lock_guard<std::mutex> lock(held->exit_mutex);
    EXPECT_FALSE(held->sender_running);
    EXPECT_FALSE(held->receiver_running);
  }
  EXPECT_TRUE(held->wake.release(1));
  EXPECT_EQ(::fcntl(descriptor, F_GETFD), FD_CLOEXEC) << "still open while held";
  held.reset();
  EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1) << "closed with the last holder";
}

}  // namespace
}  // namespace corvane::linedrv
