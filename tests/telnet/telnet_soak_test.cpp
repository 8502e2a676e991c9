// Many callers in a row and at once: every node, thread and descriptor comes
// back; hang-ups and answers racing the callers' ending threads stay safe.
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/busy_callers.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/modem_ports.h"
#include "linedrv/telnet/node_rings.h"
#include "linedrv/telnet/node_service.h"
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

// A caller's thread stopped in the middle of asking whether its call is up:
// the thread asks one instruction at a time (the processor's trap flag) and
// stops after a chosen instruction until the test lets it go on. Going
// through every stop point in turn meets every way the host's answer can
// fall into the question. Not under the thread sanitizer: its run time,
// which every step of the question goes through, may be stopped holding a
// lock of its own that the test's handler and the host then wait for.
#if defined(__SANITIZE_THREAD__)
#define STEPPING_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STEPPING_UNDER_TSAN 1
#endif
#endif
#if defined(__x86_64__) && !defined(STEPPING_UNDER_TSAN)
constexpr greg_t kTrapFlag = 0x100;
std::atomic<bool> g_stepping{false};
std::atomic<int> g_steps{0};
std::atomic<int> g_stop_after{0};  // 0: never
std::atomic<bool> g_stopped{false};
int g_release = -1;

void step(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (!g_stepping.load()) {
    uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    return;
  }
  if (++g_steps != g_stop_after.load()) return;
  const int saved = errno;
  g_stopped = true;
  char byte;
  while (::read(g_release, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

class SteppedQuestion {
 public:
  // Asks once about the node, stopping after `stop_after` steps (0: never).
  SteppedQuestion(int node, int stop_after) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    g_release = fds[0];
    release_ = fds[1];
    g_steps = 0;
    g_stop_after = stop_after;
    g_stopped = false;
    struct sigaction action {};
    action.sa_sigaction = step;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTRAP, &action, &previous_);
    thread_ = std::thread([this, node] {
      g_stepping = true;
      asm volatile("pushfq; orq %0, (%%rsp); popfq" : : "i"(kTrapFlag) : "memory", "cc");
      const bool up = call_up(node);
      g_stepping = false;  // the next step takes the trap flag away
      answer_ = up;
      done_ = true;
    });
  }
  ~SteppedQuestion() {
    finish();
    if (release_ < 0) return;
    ::sigaction(SIGTRAP, &previous_, nullptr);
    ::close(release_);
    ::close(g_release);
    g_release = -1;
  }
  bool started() const { return thread_.joinable(); }
  // Waits until the thread has stopped; false when it finished first.
  bool stopped() {
    eventually([this] { return g_stopped.load() || done_.load(); });
    return g_stopped.load();
  }
  // Lets it finish; returns its answer: whether the call is up.
  bool finish() {
    if (release_ >= 0 && !released_) {
      const char byte = 1;
      released_ = ::write(release_, &byte, 1) == 1;
    }
    if (thread_.joinable()) thread_.join();
    return answer_;
  }
  int steps() const { return g_steps.load(); }  // after finish()

 private:
  int release_ = -1;
  bool released_ = false;
  struct sigaction previous_ {};
  std::atomic<bool> done_{false}, answer_{false};
  std::thread thread_;
};

// The answer raises connected and clears ringing while the caller's threads
// ask, without the host's lock, whether their call is still up. Wherever
// in that question the answer falls, the call must not look ended, and
// the caller gets the answer.
TEST_F(TelnetSoakTest, ACallBeingAnsweredNeverLooksEndedToItsThreads) {
  open_nodes({0});
  int steps;
  {
    Caller caller(port);
    ASSERT_TRUE(eventually([] { return Host::ring(0) == 1; }));
    SteppedQuestion whole(0, 0);
    ASSERT_TRUE(whole.started());
    EXPECT_TRUE(whole.finish()) << "a ringing call is up";
    steps = whole.steps();
  }
  ASSERT_TRUE(eventually([&] { return all_nodes_free(0, 0); }));
  ASSERT_GT(steps, 2) << "the question was not taken step by step";
  int stopped = 0;
  for (int stop = 1; stop <= steps; ++stop) {
    Caller caller(port);
    ASSERT_TRUE(eventually([] { return Host::ring(0) == 1; })) << "stop " << stop;
    SteppedQuestion question(0, stop);
    ASSERT_TRUE(question.started());
    // A question may take fewer steps than the first one; it then ends
    // before the answer and has nothing to show.
    if (question.stopped()) ++stopped;
    char message[32];
    EXPECT_EQ(Host::read(0, message, sizeof message), kConnectResult) << "stop " << stop;
    EXPECT_TRUE(question.finish()) << "the call looked ended when answered after step " << stop << " of " << steps;
    EXPECT_EQ(caller.receive(5000, kWillEcho), kWillEcho) << "stop " << stop;
    caller.close();
    ASSERT_TRUE(eventually([&] { return all_nodes_free(0, 0); })) << "stop " << stop;
  }
  EXPECT_GT(stopped, steps / 2);
}
#endif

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
  // A caller thread lets go of its own hold only as it returns, just after
  // it has said it ended; the last holder closes the descriptor.
  EXPECT_TRUE(eventually([&] { return ::fcntl(descriptor, F_GETFD) == -1; })) << "closed with the last holder";
}

}  // namespace
}  // namespace corvane::linedrv
