// Counting semaphores with a maximum count.
#include "platform/sync.h"

#include <algorithm>
#include <chrono>

namespace corvane::platform {

// Both values are clamped: a negative maximum becomes 0 and the initial count stays within 0 to
// the maximum, so Semaphore(5, 3) starts at 3.
Semaphore::Semaphore(int32_t initial, int32_t maximum)
    : count_(std::clamp<int32_t>(initial, 0, std::max<int32_t>(maximum, 0))),
      maximum_(std::max<int32_t>(maximum, 0)) {}

bool Semaphore::release(int32_t count, int32_t* previous) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (previous) *previous = count_;
    // Written as a difference so the sum cannot overflow: at count 2 of maximum 3, release(2) is
    // refused since 2 exceeds 1. previous is reported even when refused.
    if (count <= 0 || count > maximum_ - count_) return false;
    count_ += count;
  }
  // Notifies after the lock is released; a release of one wakes one waiter, a larger release wakes
  // all.
  if (count == 1)
    changed_.notify_one();
  else
    changed_.notify_all();
  return true;
}

bool Semaphore::wait(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto available = [&] { return count_ > 0; };
  if (timeout_ms < 0)
    changed_.wait(lock, available);
  else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), available))
    return false;
  --count_;
  return true;
}

int32_t Semaphore::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace corvane::platform
