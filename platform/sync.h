// Counting semaphores with a maximum count, and mutexes.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvane::platform {

class Semaphore {
 public:
  Semaphore(int32_t initial, int32_t maximum);
  // Adds count; refused (false, nothing changed) when it would pass the maximum.
  bool release(int32_t count = 1, int32_t* previous = nullptr);
  // Takes one; waits up to timeout_ms (-1: no limit, 0: do not wait), in
  // real time: it synchronises threads and lets no system time-out pass.
  bool wait(int timeout_ms = -1);
  int32_t count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int32_t count_;
  int32_t maximum_;
};

// A plain mutual-exclusion lock.
using Mutex = std::mutex;
using LockGuard = std::lock_guard<std::mutex>;

}  // namespace corvane::platform
