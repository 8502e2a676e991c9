// A test clock for two or more threads that talk to each other (two transfer
// engines over an in-memory line): time stands still while any of them
// works, and jumps to the nearest deadline once all of them wait.
//
// ManualClock lets every wait that finds nothing ready pass its whole timeout
// at once, which suits one thread. Two engines on two threads would then
// time each other out while the peer has merely not been scheduled yet. Here
// a thread that takes part (a Participant for its lifetime) sleeps for real
// on its descriptors; only when every participant waits and none of their
// descriptors is ready does time move on, straight to the earliest deadline.
// A silent peer's ten-second timeouts pass in microseconds, and a busy peer
// is never timed out. Threads that do not take part (the test's own) get
// ManualClock's behaviour.
#pragma once
#include <poll.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace corvane::testing {

class LockstepClock : public platform::ManualClock {
 public:
  using platform::ManualClock::ManualClock;
  ~LockstepClock() override;

  // The calling thread takes part while this object lives.
  class Participant {
   public:
    explicit Participant(LockstepClock& clock);
    ~Participant();
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

   private:
    LockstepClock& clock_;
  };

  // Counts `count` participants before their threads have started, so that
  // time does not run away with the first thread while the others are still
  // on their way; each of them then joins with a Participant.
  void expect_participants(int count);

  int wait(pollfd* fds, nfds_t count, int timeout_ms) override;
  void yield() override;

 private:
  struct Waiter {
    pollfd* fds = nullptr;
    nfds_t count = 0;
    uint64_t deadline = 0;  // UINT64_MAX: no limit
    int wake_fd = -1;
    bool due = false;
  };
  bool participating() const;
  void advance_if_all_wait_locked();

  std::mutex mutex_;
  int participants_ = 0;
  int expected_ = 0;  // counted in participants_, not joined yet
  std::vector<Waiter*> waiters_;
};

}  // namespace corvane::testing
