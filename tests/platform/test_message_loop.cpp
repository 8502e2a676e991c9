// Tests of the message loop: queues, dispatch, timers, waits on the
// replaceable clock, wake descriptors, descriptor watches and foreign loops.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/message_loop.h"

namespace corvane::platform {
namespace {

struct Seen {
  Hwnd window;
  uint32_t message;
  WParam wparam;
  LParam lparam;
  ThreadId thread;
};

thread_local std::vector<Seen>* t_seen = nullptr;
std::atomic<int> g_destroyed{0};

LResult recording_proc(Hwnd w, uint32_t m, WParam wp, LParam lp) {
  if (m == kMsgDestroy) ++g_destroyed;
  if (t_seen) t_seen->push_back(Seen{w, m, wp, lp, current_thread_id()});
  return LResult(wp + 1);
}

constexpr char kClass[] = "LoopTestClass";

class MessageLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { register_window_class(kClass, &recording_proc, 16); }
  void SetUp() override {
    t_seen = &seen;
    window = create_window(kClass, "test");
    ASSERT_NE(window, nullptr);
    drain();
    seen.clear();  // the creation's own message
  }
  void TearDown() override {
    set_clock(nullptr);
    clear_foreign_loop();
    destroy_window(window);
    drain();
    t_seen = nullptr;
  }
  static void drain() {
    Message m;
    while (peek_message(&m, true)) {
    }
  }
  bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }

  std::vector<Seen> seen;
  Hwnd window = nullptr;
  ManualClock manual;  // installed by the tests that need it
};

TEST_F(MessageLoop, PostedMessagesComeOutInOrderAndDispatchReachesTheProcedure) {
  ASSERT_TRUE(post_message(window, kMsgUser + 1, 10, -1));
  ASSERT_TRUE(post_message(window, kMsgUser + 2, 20, -2));
  ASSERT_TRUE(post_thread_message(current_thread_id(), kMsgUser + 3, 30, -3));

  Message m;
  ASSERT_TRUE(peek_message(&m, false));  // look without taking
  EXPECT_EQ(m.message, kMsgUser + 1u);
  std::vector<uint32_t> order;
  while (peek_message(&m, true)) {
    order.push_back(m.message);
    LResult r = dispatch_message(m);
    if (m.window) {
      EXPECT_EQ(r, LResult(m.wparam + 1));
    }
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{kMsgUser + 1, kMsgUser + 2, kMsgUser + 3}));
  ASSERT_EQ(seen.size(), 2u);  // the thread message reaches no procedure
  EXPECT_EQ(seen[0].window, window);
  EXPECT_EQ(seen[0].wparam, 10u);
  EXPECT_EQ(seen[0].lparam, -1);
  EXPECT_EQ(seen[1].message, kMsgUser + 2u);
  EXPECT_FALSE(peek_message(&m, true));
}

TEST_F(MessageLoop, MessagesPostedFromAnotherThreadLandOnTheOwnersQueueAndWakeItsWait) {
  std::thread poster([w = window] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    post_message(w, kMsgUser + 7, 7, 0);
  });
  EXPECT_TRUE(wait_message(10000));
  poster.join();
  Message m;
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.message, kMsgUser + 7u);
  dispatch_message(m);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].thread, current_thread_id());
  EXPECT_EQ(window_thread(window), current_thread_id());
}

TEST_F(MessageLoop, WaitWithoutMessagesEndsAtItsTimeoutOnTheTestClock) {
  set_clock(&manual);
  const uint32_t before = manual.tick_ms();
  EXPECT_FALSE(wait_message(30000));
  EXPECT_GE(manual.tick_ms() - before, 30000u);
  EXPECT_FALSE(wait_message(0));
}

TEST_F(MessageLoop, TimersFallDueOnTheClockAndCoalesce) {
  set_clock(&manual);
  ASSERT_EQ(set_timer(window, 5, 1000), 5u);
  const uint32_t start = manual.tick_ms();
  ASSERT_TRUE(wait_message(-1));
  EXPECT_EQ(manual.tick_ms() - start, 1000u);
  Message m;
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.message, kMsgTimer);
  EXPECT_EQ(m.wparam, 5u);
  EXPECT_EQ(m.window, window);
  EXPECT_FALSE(peek_message(&m, true));

  manual.advance(5500);  // five intervals pass unattended: one message
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.message, kMsgTimer);
  EXPECT_FALSE(peek_message(&m, true));

  EXPECT_TRUE(kill_timer(window, 5));
  EXPECT_FALSE(kill_timer(window, 5));
  EXPECT_FALSE(wait_message(5000));
}

TEST_F(MessageLoop, PostedMessagesGoBeforeQuitAndQuitBeforeTimers) {
  set_clock(&manual);
  set_timer(window, 1, 10);
  manual.advance(20);
  post_message(window, kMsgUser, 0, 0);
  post_quit_message(3);
  Message m;
  ASSERT_TRUE(get_message(&m));
  EXPECT_EQ(m.message, kMsgUser);
  EXPECT_FALSE(get_message(&m));
  EXPECT_EQ(m.message, kMsgQuit);
  EXPECT_EQ(m.wparam, 3u);
  ASSERT_TRUE(get_message(&m));
  EXPECT_EQ(m.message, kMsgTimer);
  kill_timer(window, 1);
}

TEST_F(MessageLoop, DestroyingAWindowDropsItsMessagesAndTimers) {
  Hwnd other = create_window("looptestclass");  // class names ignore case
  ASSERT_NE(other, nullptr);
  post_message(other, kMsgUser, 1, 0);
  post_message(window, kMsgUser, 2, 0);
  set_timer(other, 9, 1);
  const int destroyed = g_destroyed;
  EXPECT_TRUE(destroy_window(other));
  EXPECT_EQ(g_destroyed, destroyed + 1);
  EXPECT_FALSE(is_window(other));
  EXPECT_FALSE(post_message(other, kMsgUser, 3, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Message m;
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.window, window);
  EXPECT_FALSE(peek_message(&m, true));
}

TEST_F(MessageLoop, WindowsKeepTheirStorageAndClassesTheirRules) {
  EXPECT_FALSE(register_window_class("LOOPTESTCLASS", &recording_proc));
  EXPECT_TRUE(is_window_class_registered("LoopTestClass"));
  EXPECT_EQ(create_window("NoSuchClass"), nullptr);
  EXPECT_EQ(set_window_long(window, 8, 1234), 0);
  EXPECT_EQ(set_window_long(window, 8, 99), 1234);
  EXPECT_EQ(get_window_long(window, 8), 99);
  EXPECT_EQ(get_window_long(window, 9), 0);  // past the class's 16 bytes
  EXPECT_EQ(get_window_long(window, -4), 0);
  EXPECT_EQ(window_text(window), "test");
  set_window_text(window, "renamed");
  EXPECT_EQ(window_text(window), "renamed");
  EXPECT_EQ(send_message(window, kMsgUser, 41, 0), 42);
  EXPECT_FALSE(unregister_window_class(kClass));  // a window of it exists

  ASSERT_TRUE(register_window_class("LoopTempClass", &recording_proc));
  EXPECT_TRUE(unregister_window_class("looptempclass"));
  EXPECT_FALSE(is_window_class_registered("LoopTempClass"));
}

TEST_F(MessageLoop, TheWakeDescriptorIsReadableExactlyWhileWorkWaits) {
  const int wake = wake_descriptor();
  EXPECT_FALSE(readable(wake, 0));
  std::thread([w = window] { post_message(w, kMsgUser, 0, 0); }).join();
  EXPECT_TRUE(readable(wake, 1000));
  drain();
  EXPECT_FALSE(readable(wake, 0));

  set_timer(window, 2, 20);  // on the system clock the timer wakes it too
  EXPECT_TRUE(readable(wake, 5000));
  Message m;
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.message, kMsgTimer);
  kill_timer(window, 2);
  drain();
  EXPECT_FALSE(readable(wake, 50));
}

TEST_F(MessageLoop, DescriptorWatchesRunTheirHandlerOnTheWindowsThread) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct Context {
    std::atomic<int> calls{0};
    ThreadId thread = 0;
    int fd = -1;
    Hwnd window = nullptr;
  } context;
  context.fd = fds[0];
  context.window = window;
  auto handler = [](uint64_t key, uint32_t, void* c) {
    auto* ctx = static_cast<Context*>(c);
    ++ctx->calls;
    ctx->thread = current_thread_id();
    char byte;
    (void)!::read(ctx->fd, &byte, 1);
    post_message(ctx->window, kMsgUser + 50, WParam(key), byte);
  };
  // Asked for from another thread, run on the window's.
  std::thread([&] { EXPECT_TRUE(watch_descriptor(window, fds[0], 77, EPOLLIN, handler, &context)); }).join();
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ASSERT_TRUE(wait_message(5000));
  Message m;
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.message, kMsgUser + 50u);
  EXPECT_EQ(m.wparam, 77u);
  EXPECT_EQ(m.lparam, 'x');
  EXPECT_EQ(context.thread, current_thread_id());

  // Events 0: the descriptor stays ready, nothing runs and nothing wakes.
  ASSERT_TRUE(set_watch_events(window, 77, 0));
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  EXPECT_FALSE(wait_message(30));
  EXPECT_EQ(context.calls, 1);
  ASSERT_TRUE(set_watch_events(window, 77, EPOLLIN));
  EXPECT_TRUE(wait_message(5000));
  drain();
  EXPECT_EQ(context.calls, 2);
  unwatch_descriptor(window, 77);
  EXPECT_FALSE(set_watch_events(window, 77, EPOLLIN));
  close(fds[0]);
  close(fds[1]);
}

void no_pump(void*) {}

// A busy loop of peeks may turn readiness into its message a moment late; a
// wait never sleeps on it, and a foreign loop's peek finds it at once.
TEST_F(MessageLoop, ReadinessJustAfterAPeekIsFoundByTheNextWaitAndByAForeignLoopsPeek) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto handler = [](uint64_t, uint32_t, void* c) {
    char byte;
    (void)!::read(*static_cast<int*>(c), &byte, 1);
    post_message(nullptr, kMsgUser + 51, 0, byte);
  };
  ASSERT_TRUE(watch_descriptor(window, fds[0], 80, EPOLLIN, handler, &fds[0]));
  Message m;
  EXPECT_FALSE(peek_message(&m, true));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(wait_message(0));
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.lparam, 'x');

  ForeignLoop loop;
  loop.pump = &no_pump;
  ASSERT_TRUE(set_foreign_loop(loop));
  EXPECT_FALSE(peek_message(&m, true));
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.lparam, 'y');
  unwatch_descriptor(window, 80);
  close(fds[0]);
  close(fds[1]);
}

// A watch handler runs while its own thread collects, and the notes it posts
// then do not raise the eventfd (that thread is awake and looks at its queue
// next). Waits still find them without sleeping, and a foreign loop, which
// sleeps on the wake descriptor, is told of every one of them.
TEST_F(MessageLoop, NotesPostedWhileTheThreadCollectsEndWaitsAndReachAForeignLoop) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto handler = [](uint64_t, uint32_t, void* c) {
    char byte;
    (void)!::read(*static_cast<int*>(c), &byte, 1);
    post_message(nullptr, kMsgUser + 52, 1, byte);
    post_message(nullptr, kMsgUser + 52, 2, byte);
  };
  ASSERT_TRUE(watch_descriptor(window, fds[0], 81, EPOLLIN, handler, &fds[0]));
  set_clock(&manual);
  const uint32_t start = manual.tick_ms();
  const int wake = wake_descriptor();
  Message m;

  ASSERT_EQ(::write(fds[1], "a", 1), 1);
  ASSERT_TRUE(wait_message(1000));
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.wparam, 1u);
  EXPECT_TRUE(wait_message(1000));  // the second note is there: no sleep
  EXPECT_EQ(manual.tick_ms(), start);

  // A foreign loop that comes while a note waits is told at once ...
  ForeignLoop loop;
  loop.pump = &no_pump;
  ASSERT_TRUE(set_foreign_loop(loop));
  EXPECT_TRUE(readable(wake, 0));
  ASSERT_TRUE(peek_message(&m, true));
  EXPECT_EQ(m.wparam, 2u);
  EXPECT_FALSE(readable(wake, 0));

  // ... and of the notes posted while it runs, also those found by a peek
  // that only looks.
  ASSERT_EQ(::write(fds[1], "b", 1), 1);
  ASSERT_TRUE(peek_message(&m, false));
  EXPECT_TRUE(readable(wake, 0));
  drain();
  EXPECT_FALSE(readable(wake, 0));
  EXPECT_EQ(manual.tick_ms(), start);
  unwatch_descriptor(window, 81);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(MessageLoop, AWatchOfADescriptorEpollCannotWatchFailsAndLeavesNothing) {
  std::FILE* file = std::tmpfile();  // a regular file: epoll refuses it
  ASSERT_NE(file, nullptr);
  auto handler = [](uint64_t, uint32_t, void*) {};
  EXPECT_FALSE(watch_descriptor(window, fileno(file), 78, EPOLLIN, handler, nullptr));
  EXPECT_FALSE(set_watch_events(window, 78, EPOLLIN));  // no watch was kept
  // A watch made with no events yet fails when it is first asked for some.
  ASSERT_TRUE(watch_descriptor(window, fileno(file), 79, 0, handler, nullptr));
  EXPECT_FALSE(set_watch_events(window, 79, EPOLLIN));
  unwatch_descriptor(window, 79);
  EXPECT_FALSE(wait_message(0));
  std::fclose(file);
}

// Fills the process's descriptor table (under a low limit, so it is quick)
// up to two: a queue needs three, so its third cannot be made and the two
// made before it must be given back (and the sanitizers' own pipe probe
// still finds its two). The descriptors go again with the object.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd = ::dup(2); fd >= 0; fd = ::dup(2)) fillers_.push_back(fd);
    for (int i = 0; i < 2 && !fillers_.empty(); ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~DescriptorsExhausted() {
    for (int fd : fillers_) ::close(fd);
  }

 private:
  std::vector<int> fillers_;
};

// Runs in a child process (its descriptors are its own). Every check that
// fails is named on stderr; a call that hangs is ended by the alarm.
void calls_without_a_queue() {
  alarm(20);
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "FAILED: %s\n", what);
      ++failures;
    }
  };
  register_window_class("NoQueueClass", &recording_proc);
  std::thread([&] {
    auto exhausted = std::make_unique<DescriptorsExhausted>();
    Message m;
    check(!post_message(nullptr, kMsgUser, 1, 0), "posting to the own queue fails");
    check(!post_thread_message(current_thread_id(), kMsgUser, 2, 0), "posting to the thread fails");
    check(!peek_message(&m, true), "peek finds nothing");
    check(get_message(&m) == -1, "get_message reports the failure");
    check(set_timer(nullptr, 0, 10) == 0, "a thread timer is refused");
    check(!kill_timer(nullptr, 1), "there is no timer to kill");
    check(create_window("NoQueueClass") == nullptr, "no window without a queue");
    check(wake_descriptor() == -1, "no wake descriptor");
    check(!set_foreign_loop(ForeignLoop{}), "no foreign loop");
    check(!wait_message(-1), "an endless wait fails at once");
    const int a = ::dup(2), b = ::dup(2);
    check(a >= 0 && b >= 0 && ::dup(2) < 0, "the failed attempts gave their descriptors back");
    ::close(a);
    ::close(b);
    const auto t0 = std::chrono::steady_clock::now();
    check(!wait_message(50), "a timed wait finds no message");
    check(std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(40),
          "a timed wait still sleeps its time instead of letting its caller spin");

    exhausted.reset();  // descriptors again: the next call makes the queue
    check(post_message(nullptr, kMsgUser, 3, 0), "posting works once descriptors are back");
    check(get_message(&m) == 1 && m.wparam == 3, "the message comes out");
    check(wake_descriptor() >= 0, "the queue has its wake descriptor");
    Hwnd w = create_window("NoQueueClass");
    check(w != nullptr, "a window can be made");
    check(set_timer(w, 4, 10) == 4, "a timer can be set");
    check(wait_message(5000) && peek_message(&m, true) && m.message == kMsgTimer, "the timer falls due");
    destroy_window(w);
  }).join();
  std::fflush(stderr);
  _exit(failures == 0 ? 0 : 1);
}

TEST(MessageLoopWithoutDescriptors, EveryCallFailsCleanlyAndTheQueueComesWithDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(calls_without_a_queue(), ::testing::ExitedWithCode(0), "");
}

struct Foreign {
  int pipe_read = -1;
  std::atomic<int> pumps{0};
  std::atomic<int> bytes{0};
  Hwnd window = nullptr;
};

void foreign_pump(void* c) {
  auto* f = static_cast<Foreign*>(c);
  ++f->pumps;
  pollfd p{f->pipe_read, POLLIN, 0};
  if (poll(&p, 1, 0) == 1) {
    char b;
    if (::read(f->pipe_read, &b, 1) == 1) {
      ++f->bytes;
      post_message(f->window, kMsgUser + 60, 0, 0);  // the foreign event causes platform work
    }
  }
}

TEST_F(MessageLoop, LibraryWaitsPumpTheForeignLoopWhenItsDescriptorsTurnReady) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Foreign f;
  f.pipe_read = fds[0];
  f.window = window;
  ForeignLoop loop;
  loop.pump = &foreign_pump;
  loop.context = &f;
  loop.descriptors = {fds[0]};
  loop.max_sleep_ms = 60000;  // only the descriptor can wake the wait early
  set_foreign_loop(loop);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)!::write(fds[1], "q", 1);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_message(20000));
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_EQ(f.bytes, 1);
  drain();
  close(fds[0]);
  close(fds[1]);
}

TEST_F(MessageLoop, LibraryWaitsPumpAtLeastEveryMaxSleep) {
  set_clock(&manual);
  Foreign f;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  f.pipe_read = fds[0];
  f.window = window;
  ForeignLoop loop;
  loop.pump = &foreign_pump;
  loop.context = &f;
  loop.max_sleep_ms = 10;
  set_foreign_loop(loop);
  EXPECT_FALSE(wait_message(100));
  EXPECT_EQ(f.pumps, 10);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(MessageLoop, AForeignLoopWatchingTheWakeDescriptorKeepsPlatformWindowsLive) {
  // A minimal foreign loop: it sleeps in poll() on its own descriptor and on
  // the wake descriptor, and runs the platform's messages when that turns ready.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread poster([w = window, out = fds[1]] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      post_message(w, kMsgUser + 70, WParam(i), 0);
    }
    (void)!::write(out, "e", 1);  // the foreign loop's own "quit" event
  });
  bool running = true;
  while (running) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {wake_descriptor(), POLLIN, 0}};
    ASSERT_GT(poll(p, 2, 10000), 0);
    if (p[1].revents & POLLIN) {
      Message m;
      while (peek_message(&m, true)) dispatch_message(m);
    }
    if (p[0].revents & POLLIN) running = false;
  }
  poster.join();
  Message m;
  while (peek_message(&m, true)) dispatch_message(m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].wparam, 2u);
  close(fds[0]);
  close(fds[1]);
}

double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(MessageLoop, AnIdleWaitSleepsInsteadOfSpinning) {
  set_timer(window, 3, 400);  // a timer and a watched nothing: still asleep between them
  const double cpu0 = thread_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  Message m;
  int timers = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500)) {
    if (wait_message(200) && peek_message(&m, true) && m.message == kMsgTimer) ++timers;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_seconds() - cpu0;
  kill_timer(window, 3);
  EXPECT_GE(timers, 2);
  EXPECT_LT(cpu, 0.1 * wall) << "cpu " << cpu << " s in " << wall << " s";
}

struct Hooks {
  CursorShape last = CursorShape::Arrow;
  Hwnd captured = nullptr;
  int released = 0;
};

TEST_F(MessageLoop, CursorAndCaptureReachTheInstalledHooks) {
  Hooks h;
  CursorHooks hooks;
  hooks.set_cursor = [](CursorShape s, void* c) { static_cast<Hooks*>(c)->last = s; };
  hooks.set_capture = [](Hwnd w, void* c) { static_cast<Hooks*>(c)->captured = w; };
  hooks.release_capture = [](void* c) { ++static_cast<Hooks*>(c)->released; };
  hooks.context = &h;
  set_cursor_hooks(hooks);
  set_cursor(CursorShape::Wait);
  EXPECT_EQ(current_cursor(), CursorShape::Wait);
  EXPECT_EQ(h.last, CursorShape::Wait);
  EXPECT_EQ(set_capture(window), nullptr);
  EXPECT_EQ(capture_window(), window);
  EXPECT_EQ(h.captured, window);
  EXPECT_EQ(set_capture(window), window);
  release_capture();
  EXPECT_EQ(capture_window(), nullptr);
  EXPECT_EQ(h.released, 1);
  set_cursor(CursorShape::Arrow);
  set_cursor_hooks(CursorHooks{});
}

}  // namespace
}  // namespace corvane::platform
