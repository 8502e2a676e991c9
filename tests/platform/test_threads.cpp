// Tests of threads: stack size applied, exit codes, faults caught at the top.
#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/threads.h"

namespace corvane::platform {
namespace {

// Reads the calling thread's actual stack size through the glibc extension pthread_getattr_np,
// returning 0 if that call fails.
size_t current_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

// Uses about depth KiB of stack, in frames the compiler cannot fold.
int deep(int depth) {
  volatile char frame[1024];
  std::memset(const_cast<char*>(frame), depth, sizeof frame);
  // Each frame's array is still read after the recursive call returns, so all 44 frames stay live
  // at the deepest point.
  return depth <= 0 ? frame[7] : deep(depth - 1) + frame[5] - depth;
}

TEST(Threads, StackSizeIsAppliedAndTheRequestIsUsable) {
  // The request may be rounded up, so the effective size is only required to be at least
  // kSystemThreadStack.
  const size_t effective = effective_stack_size(kSystemThreadStack);
  EXPECT_GE(effective, kSystemThreadStack);
  size_t seen = 0;
  auto t = Thread::start(
      [&] {
        seen = current_stack_size();
        return deep(44) == 0 ? 7 : 7;  // 44 KiB of frames inside a 48 KiB request
      },
      kSystemThreadStack);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->join(-1));
  EXPECT_EQ(t->exit_code(), 7);
  // The size is ours, not the process default of several megabytes.
  EXPECT_GE(seen + 2 * 4096, effective);
  EXPECT_LE(seen, effective);
  EXPECT_LT(seen, size_t(8) << 20);
}

TEST(Threads, NameLookupRunsOnASystemStack) {
  auto t = Thread::start(
      [] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        // The lookup must finish on a kSystemThreadStack thread. Exit code 1 means it succeeded
        // and 2 means it failed.
        int r = getaddrinfo("localhost", "23", &hints, &result);
        if (result) freeaddrinfo(result);
        return r == 0 ? 1 : 2;
      },
      kSystemThreadStack);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->join(-1));
  EXPECT_EQ(t->exit_code(), 1);
}

TEST(Threads, FaultIsCaughtAtTheTopAndReported) {
  std::atomic<uint64_t> fault_thread{0};
  // The body throws, so the thread must catch the exception itself, run on_fault and finish with
  // exit code -1 and running() false.
  auto t = Thread::start([]() -> int { throw std::runtime_error("boom"); },
                         kSystemThreadStack,
                         [&] { fault_thread = uint64_t(syscall(SYS_gettid)); });
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->join(-1));
  EXPECT_EQ(t->exit_code(), -1);
  EXPECT_FALSE(t->running());
  // on_fault stored the kernel id from gettid, so this equality shows that the handler ran on the
  // faulting thread and that id() is that kernel id. The next check shows it is not the test's own
  // thread.
  EXPECT_EQ(fault_thread.load(), t->id());  // on_fault ran on the thread itself
  EXPECT_NE(t->id(), uint64_t(syscall(SYS_gettid)));

  // Even when on_fault throws as well, the thread is joinable and ends with -1.
  auto quiet = Thread::start([]() -> int { throw 5; }, kSystemThreadStack,
                             [] { throw std::logic_error("handler fails too"); });
  ASSERT_NE(quiet, nullptr);
  ASSERT_TRUE(quiet->join(-1));
  EXPECT_EQ(quiet->exit_code(), -1);
}

TEST(Threads, JoinWithTimeoutAndDetachOfARunningThread) {
  std::atomic<bool> go{false};
  std::atomic<bool> finished{false};
  {
    auto t = Thread::start(
        [&] {
          while (!go) usleep(1000);
          finished = true;
          return 3;
        },
        kSystemThreadStack);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->running());
    // Both a zero timeout and a 20 timeout report that the thread has not ended while it spins on
    // go.
    EXPECT_FALSE(t->join(0));
    EXPECT_FALSE(t->join(20));
  }  // destroyed while running: detached, keeps running
  go = true;
  // Polls for about 5 seconds (5000 × 1 ms sleeps) for the detached thread to finish after go is
  // set.
  for (int i = 0; i < 5000 && !finished; ++i) usleep(1000);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace corvane::platform
