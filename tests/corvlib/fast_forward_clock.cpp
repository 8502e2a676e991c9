// A clock for tests with several library threads: real speed, skipping ahead
// while every participant waits idle.
#include "tests/corvlib/fast_forward_clock.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace corvane::corvlib::testing {
namespace {

// The deadline of a wait without time-out. It is never chosen as the target of a skip.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// Real sleeps are capped so a waiter re-checks at least once a second, picking up time that was
// skipped meanwhile.
constexpr uint64_t kLongestRealSleepMs = 1000;

// Each thread's own doorbell, rung when skipped time reaches its deadline.
int thread_wake_fd() {
  // Created on each thread's first call and kept for that thread's lifetime.
  thread_local int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

}  // namespace

FastForwardClock::FastForwardClock(int participants)
    : start_(std::chrono::steady_clock::now()), participants_(participants) {}

uint64_t FastForwardClock::now_locked() const {
  const auto real = std::chrono::steady_clock::now() - start_;
  // Real milliseconds since construction plus all skipped time.
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(real).count()) + skipped_;
}

platform::LocalTime FastForwardClock::local_time() {
  uint64_t ms;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wraps at one day. For example, 3,723,004 ms gives 01:02:03.004; the date fields keep the
    // initializer's values.
    ms = now_locked() % (24ull * 3600 * 1000);
  }
  platform::LocalTime t{100, 1, 1, 0, 0, 0, 0};
  t.hour = int(ms / 3600000);
  t.minute = int(ms / 60000 % 60);
  t.second = int(ms / 1000 % 60);
  t.millisecond = int(ms % 1000);
  return t;
}

uint32_t FastForwardClock::tick_ms() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Truncated to 32 bits, so the tick wraps after about 49.7 days of clock time.
  return uint32_t(now_locked());
}

void FastForwardClock::yield() { sched_yield(); }

void FastForwardClock::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  --participants_;
  // With one participant fewer, the threads still waiting may now be all of them, so a skip is
  // tried at once.
  skip_if_all_idle_locked();
}

uint64_t FastForwardClock::skipped_ms() {
  std::lock_guard<std::mutex> lock(mutex_);
  return skipped_;
}

bool FastForwardClock::any_ready_locked() {
  for (Waiter* w : waiters_) {
    if (w->fds.empty()) continue;
    std::vector<pollfd> copy = w->fds;
    // Polls a copy with zero time-out, so the waiter's own revents are left untouched. Any ready
    // descriptor prevents a skip.
    if (::poll(copy.data(), nfds_t(copy.size()), 0) > 0) return true;
  }
  return false;
}

void FastForwardClock::skip_if_all_idle_locked() {
  // A skip needs at least as many waiters as participants, and none of them with input ready.
  if (waiters_.empty() || int(waiters_.size()) < participants_ || any_ready_locked()) return;
  const uint64_t now = now_locked();
  uint64_t nearest = kNever;
  for (Waiter* w : waiters_) nearest = std::min(nearest, w->deadline);
  if (nearest == kNever || nearest <= now) return;
  // Moves the clock exactly to the nearest deadline. With now 500 and deadlines 2000 and 5000,
  // 1500 ms are skipped, and only the first waiter is rung.
  skipped_ += nearest - now;
  const uint64_t one = 1;
  for (Waiter* w : waiters_)
    if (w->deadline <= nearest) (void)!::write(w->wake_fd, &one, sizeof one);
}

int FastForwardClock::wait(pollfd* fds, nfds_t count, int timeout_ms) {
  // A zero time-out just polls and never registers as a waiter, so it cannot take part in a skip.
  if (timeout_ms == 0) return count ? ::poll(fds, count, 0) : 0;
  std::vector<pollfd> set(fds, fds + count);
  const int wake_fd = thread_wake_fd();
  set.push_back(pollfd{wake_fd, POLLIN, 0});

  std::unique_lock<std::mutex> lock(mutex_);
  // The Waiter lives on this stack frame and is removed from waiters_ before returning.
  Waiter me{timeout_ms < 0 ? kNever : now_locked() + uint64_t(timeout_ms),
            std::vector<pollfd>(fds, fds + count), wake_fd};
  waiters_.push_back(&me);
  int result = 0;
  for (;;) {
    skip_if_all_idle_locked();
    const uint64_t now = now_locked();
    if (now >= me.deadline) break;
    lock.unlock();
    const int sleep = int(std::min(me.deadline - now, kLongestRealSleepMs));
    for (auto& p : set) p.revents = 0;
    int r = ::poll(set.data(), nfds_t(set.size()), sleep);
    // The doorbell is drained and not counted, so only the caller's descriptors give a non-zero
    // result. A bare ring loops back and then finds the deadline reached.
    if (r > 0 && set.back().revents) {
      uint64_t drained;
      (void)!::read(wake_fd, &drained, sizeof drained);
      --r;
    }
    lock.lock();
    // A poll error (negative r) also ends the wait and is returned as is.
    if (r != 0) {
      result = r;
      break;
    }
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
  // Copies back the revents of the caller's descriptors; the appended doorbell entry is left out.
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = set[i].revents;
  return result;
}

}  // namespace corvane::corvlib::testing
