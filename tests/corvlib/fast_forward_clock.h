// A clock for tests with several library threads: it runs at real speed, and
// skips ahead to the nearest deadline whenever every participating thread
// is waiting with nothing to do. Waits of seconds then cost no real time,
// while a thread that works is never overtaken by a skipped time-out.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace corvane::corvlib::testing {

class FastForwardClock : public platform::Clock {
 public:
  explicit FastForwardClock(int participants);
  platform::LocalTime local_time() override;
  uint32_t tick_ms() override;
  int wait(pollfd* fds, nfds_t count, int timeout_ms) override;
  void yield() override;

  // A participating thread that will not wait again (it has finished).
  void leave();
  uint64_t skipped_ms();

 private:
  struct Waiter {
    uint64_t deadline;
    std::vector<pollfd> fds;  // a copy, to test readiness from another thread
    int wake_fd;
  };
  uint64_t now_locked() const;
  bool any_ready_locked();
  void skip_if_all_idle_locked();

  std::mutex mutex_;
  std::chrono::steady_clock::time_point start_;
  uint64_t skipped_ = 0;
  int participants_;
  std::vector<Waiter*> waiters_;
};

}  // namespace corvane::corvlib::testing
