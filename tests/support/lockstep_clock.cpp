// The lockstep test clock: real sleeps on descriptors, time moved on only
// while every participating thread waits.
#include "tests/support/lockstep_clock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace corvane::testing {
namespace {

// Longest real sleep between two looks at whether time may move on (a
// safety net: every change that matters also wakes the sleepers).
constexpr int kRealSliceMs = 50;

// The clock the calling thread takes part in, set by Participant's constructor and cleared by its
// destructor; participating() compares it with this, so a thread takes part in at most one clock
// at a time.
thread_local const LockstepClock* t_clock = nullptr;

// Each thread's wake-up counter, closed when the thread ends.
struct WakeCounter {
  // Nonblocking, so draining a counter nobody signalled returns at once instead of sleeping.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~WakeCounter() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local WakeCounter t_wake;

// Adds one to the eventfd counter, which makes it readable and ends a poll sleeping on it.
void signal(int fd) {
  const uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

// An eventfd read resets the counter to zero, so an old wake-up cannot end a later poll early.
void drain(int fd) {
  uint64_t value;
  ssize_t ignored = ::read(fd, &value, sizeof value);
  (void)ignored;
}

// Polls a copy with zero timeout so the caller's revents stay untouched; it spots input that
// arrived while its waiter was between polls.
bool any_ready(const pollfd* fds, nfds_t count) {
  if (fds == nullptr || count == 0) return false;
  std::vector<pollfd> copy(count);
  for (nfds_t i = 0; i < count; ++i) copy[i] = pollfd{fds[i].fd, fds[i].events, 0};
  return ::poll(copy.data(), count, 0) > 0;
}

}  // namespace

LockstepClock::~LockstepClock() = default;

// A thread announced by expect_participants is already counted, so joining only uses up one
// expected slot; an unannounced thread adds itself.
LockstepClock::Participant::Participant(LockstepClock& clock) : clock_(clock) {
  std::lock_guard<std::mutex> lock(clock_.mutex_);
  if (clock_.expected_ > 0) {
    --clock_.expected_;
  } else {
    ++clock_.participants_;
  }
  t_clock = &clock_;
}

// Example: expect_participants(2) gives participants_ 2 and expected_ 2; after both Participants
// join, 2 and 0, so the first thread to wait cannot move time alone.
void LockstepClock::expect_participants(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  participants_ += count;
  expected_ += count;
}

// Leaving lowers the number of waiters needed, so the remaining threads may now all be waiting;
// checking here moves time for them without a real slice passing.
LockstepClock::Participant::~Participant() {
  std::lock_guard<std::mutex> lock(clock_.mutex_);
  --clock_.participants_;
  t_clock = nullptr;
  clock_.advance_if_all_wait_locked();
}

bool LockstepClock::participating() const { return t_clock == this; }

// Caller holds mutex_. Example: at tick 1000 with every participant waiting on deadlines 1300 and
// 11000 and nothing ready, time moves 300 and only the first waiter is marked due and woken.
void LockstepClock::advance_if_all_wait_locked() {
  if (participants_ <= 0 || static_cast<int>(waiters_.size()) < participants_) return;
  uint64_t earliest = UINT64_MAX;
  for (Waiter* w : waiters_) {
    if (w->due || any_ready(w->fds, w->count)) return;  // someone is about to run
    earliest = std::min(earliest, w->deadline);
  }
  if (earliest == UINT64_MAX) return;  // all wait without limit: nothing can move time
  const uint64_t now = tick_ms();
  if (earliest > now) advance(static_cast<uint32_t>(earliest - now));
  const uint64_t after = tick_ms();
  for (Waiter* w : waiters_) {
    if (w->deadline <= after) {
      w->due = true;
      signal(w->wake_fd);
    }
  }
}

// A participant registers a Waiter on its stack and sleeps for real on its descriptors plus its
// wake counter, kRealSliceMs at a time; it returns the number of ready descriptors, or 0 once due.
int LockstepClock::wait(pollfd* fds, nfds_t count, int timeout_ms) {
  if (!participating()) return platform::ManualClock::wait(fds, count, timeout_ms);
  // A zero timeout never registers, so the thread still counts as running and time cannot move
  // past it.
  if (timeout_ms == 0) return count > 0 ? ::poll(fds, count, 0) : 0;
  if (timeout_ms < 0 && count == 0) return 0;  // nothing could ever end it
  Waiter w;
  w.fds = fds;
  w.count = count;
  // No limit becomes UINT64_MAX, which never wins the search for the earliest deadline.
  w.deadline = timeout_ms < 0 ? UINT64_MAX : tick_ms() + static_cast<uint64_t>(timeout_ms);
  w.wake_fd = t_wake.fd;
  // Drained before registering, so only wakes sent for this wait can end it.
  drain(w.wake_fd);
  std::vector<pollfd> set(count + 1);
  std::unique_lock<std::mutex> lock(mutex_);
  waiters_.push_back(&w);
  // This thread may be the last to wait, and so the one that moves time.
  advance_if_all_wait_locked();
  int result = 0;
  for (;;) {
    if (w.due) break;
    for (nfds_t i = 0; i < count; ++i) set[i] = pollfd{fds[i].fd, fds[i].events, 0};
    set[count] = pollfd{w.wake_fd, POLLIN, 0};
    lock.unlock();
    // Unlocked so other threads can register, signal and advance while this one sleeps.
    const int r = ::poll(set.data(), count + 1, kRealSliceMs);
    lock.lock();
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].revents = set[i].revents;
      if (set[i].revents != 0) ++ready;
    }
    if (ready > 0) {
      result = ready;
      break;
    }
    // The counter is signalled only after due is set, so after draining the loop ends on the due
    // check.
    if (set[count].revents != 0) drain(w.wake_fd);
    // Only a whole slice with nothing ready retries advancing, the net for a change no one
    // signalled.
    if (r == 0) advance_if_all_wait_locked();
  }
  // Removed under the lock, so no later advance touches this stack-held Waiter.
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  return result;
}

void LockstepClock::yield() {
  if (!participating()) {
    platform::ManualClock::yield();
    return;
  }
  // A 1 ms wait with no descriptors: time stands still while any other participant runs, then
  // moves at most 1 ms.
  wait(nullptr, 0, 1);
}

}  // namespace corvane::testing
