// The replaceable clock: local time of day, a millisecond tick, and the one
// place where timed waits let time pass, so tests can run minutes in microseconds.
#pragma once
#include <cstdint>
#include <poll.h>

struct epoll_event;

namespace corvane::platform {

// Broken-down local time, in the units the system's texts use.
struct LocalTime {
  int year;         // years since 1900 (95 for 1995, 100 for 2000)
  int month;        // 1..12
  int day;          // 1..31
  int hour;         // 0..23
  int minute;       // 0..59
  int second;       // 0..59
  int millisecond;  // 0..999
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime local_time() = 0;
  // Milliseconds since an arbitrary start; wraps like a 32-bit tick counter.
  virtual uint32_t tick_ms() = 0;
  // Lets time pass: waits until one of the descriptors is ready or timeout_ms
  // has passed (-1: no limit). Returns what poll() returns. Every timed wait
  // of the system goes through here.
  virtual int wait(pollfd* fds, nfds_t count, int timeout_ms) = 0;
  // Sleep and yield are waits on no descriptor.
  void sleep_ms(int ms) { wait(nullptr, 0, ms); }
  virtual void yield() = 0;
  // The same wait on one epoll set, taking up to max of its ready events in
  // the same step; answers what epoll_wait() answers. By default a wait()
  // on the set, then a look at it that does not wait; the system clock does
  // both in one call, so a woken thread makes one system call, not two.
  virtual int wait_epoll(int epoll_fd, epoll_event* events, int max, int timeout_ms);
};

// The clock in use (the system clock unless a test installed another).
Clock& clock();
// Installs a clock; nullptr restores the system clock. Not thread-safe
// against concurrent use: tests install it before starting work.
void set_clock(Clock* c);

// Seconds since local midnight.
inline int seconds_since_midnight(const LocalTime& t) {
  return t.hour * 3600 + t.minute * 60 + t.second;
}

// A clock for tests: time stands still until advanced. A wait that finds no
// descriptor ready advances the time by its whole timeout at once; yield
// advances it by the yield step (default 1 ms), so spin-waits end. A wait
// without limit (-1) on descriptors sleeps for real until one is ready; on no
// descriptor it returns 0 at once (nothing could ever end it). Local time
// moves on with the tick. Safe to use from several threads.
class ManualClock : public Clock {
 public:
  explicit ManualClock(LocalTime start = {100, 1, 1, 0, 0, 0, 0});
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  LocalTime local_time() override;
  uint32_t tick_ms() override;
  int wait(pollfd* fds, nfds_t count, int timeout_ms) override;
  void yield() override;

  void advance(uint32_t ms);
  void set_local_time(const LocalTime& t);
  void set_yield_step(uint32_t ms);

 private:
  struct State;
  State* state_;
};

// Deadline helper over the clock in use (start, expired, remaining).
class Timeout {
 public:
  explicit Timeout(uint32_t ms) : start_(clock().tick_ms()), ms_(ms) {}
  uint32_t elapsed() const { return clock().tick_ms() - start_; }
  bool expired() const { return elapsed() >= ms_; }
  int remaining() const { uint32_t e = elapsed(); return e >= ms_ ? 0 : int(ms_ - e); }

 private:
  uint32_t start_;
  uint32_t ms_;
};

}  // namespace corvane::platform
