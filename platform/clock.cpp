// The system clock and the manual test clock behind clock.h.
#include "platform/clock.h"

#include <sched.h>
#include <sys/epoll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/never_destroyed.h"

namespace corvane::platform {
namespace {

// The monotonic clock does not jump when the wall time is set. Nanoseconds are truncated: 12 s and
// 345678901 ns give 12345.
uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// tm counts months from 0, LocalTime from 1; tm_year is already years since 1900, as LocalTime
// wants.
LocalTime from_tm(const tm& t, int millisecond) {
  return LocalTime{t.tm_year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millisecond};
}

class SystemClock final : public Clock {
 public:
  LocalTime local_time() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    return from_tm(t, int(ts.tv_nsec / 1000000));
  }

  // Cutting to 32 bits wraps the tick about every 49.7 days; Timeout's unsigned subtraction still
  // gives the right elapsed time across a wrap.
  uint32_t tick_ms() override { return uint32_t(monotonic_ms()); }

  // poll(), resumed after a signal with what is left of the timeout.
  int wait(pollfd* fds, nfds_t count, int timeout_ms) override {
    const uint64_t start = monotonic_ms();
    int left = timeout_ms;
    for (;;) {
      int r = poll(fds, count, left);
      // Ready count, 0 on timeout, or -1 for any error other than an interrupting signal.
      if (r >= 0 || errno != EINTR) return r;
      // A negative timeout means no limit, so left stays as it is. With 1000 ms and a signal after
      // 300 ms, the next poll gets 700.
      if (timeout_ms >= 0) {
        uint64_t spent = monotonic_ms() - start;
        if (spent >= uint64_t(timeout_ms)) return 0;
        left = int(uint64_t(timeout_ms) - spent);
      }
    }
  }

  int wait_epoll(int epoll_fd, epoll_event* events, int max, int timeout_ms) override {
    const uint64_t start = monotonic_ms();
    int left = timeout_ms;
    for (;;) {
      int r = epoll_wait(epoll_fd, events, max, left);
      if (r >= 0 || errno != EINTR) return r;
      if (timeout_ms >= 0) {
        uint64_t spent = monotonic_ms() - start;
        if (spent >= uint64_t(timeout_ms)) return 0;
        left = int(uint64_t(timeout_ms) - spent);
      }
    }
  }

  void yield() override { sched_yield(); }
};

// Never destroyed: threads of the libraries read the clock until their
// unload steps have ended them, after the C++ exit steps.
SystemClock& system_clock() {
  static NeverDestroyed<SystemClock> instance;
  return *instance;
}

// nullptr means the system clock; acquire pairs with set_clock's release so a clock built before
// being installed is seen whole.
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

// Going through wait() lets a ManualClock pass time here too; epoll_wait with 0 then only collects
// the ready events. Timeout (0) and errors are answered as they are.
int Clock::wait_epoll(int epoll_fd, epoll_event* events, int max, int timeout_ms) {
  pollfd p{epoll_fd, POLLIN, 0};
  const int r = wait(&p, 1, timeout_ms);
  if (r <= 0) return r;
  return epoll_wait(epoll_fd, events, max, 0);
}

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : system_clock();
}

void set_clock(Clock* c) { g_clock.store(c, std::memory_order_release); }

// ---- ManualClock ----------------------------------------------------------

struct ManualClock::State {
  // One mutex guards every field below.
  std::mutex mutex;
  uint64_t elapsed_ms = 0;   // since the start time
  time_t start_seconds = 0;  // the start time, counted as if it were UTC
  int start_ms = 0;
  uint32_t tick = 0;
  uint32_t yield_step = 1;

  // Calendar arithmetic runs in UTC so that no daylight saving change bends it.
  void set_start(const LocalTime& t) {
    tm b{};
    b.tm_year = t.year;
    b.tm_mon = t.month - 1;
    b.tm_mday = t.day;
    b.tm_hour = t.hour;
    b.tm_min = t.minute;
    b.tm_sec = t.second;
    // timegm reads the fields as UTC and local_time turns them back with gmtime_r. Restarting
    // elapsed_ms means set_local_time moves local time while the tick keeps counting on.
    start_seconds = timegm(&b);
    start_ms = t.millisecond;
    elapsed_ms = 0;
  }
};

ManualClock::ManualClock(LocalTime start) : state_(new State) { state_->set_start(start); }

ManualClock::~ManualClock() { delete state_; }

LocalTime ManualClock::local_time() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // With start_ms 900 and elapsed 250, ms is 1150: one second is carried and the millisecond is
  // 150.
  uint64_t ms = uint64_t(state_->start_ms) + state_->elapsed_ms;
  time_t seconds = state_->start_seconds + time_t(ms / 1000);
  tm t{};
  gmtime_r(&seconds, &t);
  return from_tm(t, int(ms % 1000));
}

uint32_t ManualClock::tick_ms() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->tick;
}

int ManualClock::wait(pollfd* fds, nfds_t count, int timeout_ms) {
  if (count > 0) {
    // With descriptors, a bounded wait only looks without sleeping; ready descriptors or an error
    // are answered at once, before any time passes.
    int r = poll(fds, count, timeout_ms < 0 ? -1 : 0);
    if (r != 0) return r;
  } else if (timeout_ms < 0) {
    // An unbounded wait on nothing could never end, so it returns at once.
    return 0;
  }
  // A zero timeout moves no time.
  if (timeout_ms > 0) advance(uint32_t(timeout_ms));
  return 0;
}

void ManualClock::yield() {
  uint32_t step;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The step is read under the lock and advance takes the lock again afterwards; std::mutex
    // cannot be locked twice by one thread.
    step = state_->yield_step;
  }
  advance(step);
  sched_yield();
}

void ManualClock::advance(uint32_t ms) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // tick wraps as 32 bits like the system tick; elapsed_ms is 64-bit and does not.
  state_->tick += ms;
  state_->elapsed_ms += ms;
}

void ManualClock::set_local_time(const LocalTime& t) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->set_start(t);
}

void ManualClock::set_yield_step(uint32_t ms) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->yield_step = ms;
}

}  // namespace corvane::platform
