// Threads with a stated stack size, exit codes, and a running test.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvane::platform {

// The stack the system gives its own threads.
constexpr size_t kSystemThreadStack = 49152;

// The stack actually used for a requested size: the request, raised to what
// the C library needs for the calls the thread makes (and, in sanitizer
// builds, to what the sanitizer needs).
size_t effective_stack_size(size_t requested);

class Thread {
 public:
  // Starts body on a new thread; its result is the exit code. An exception
  // escaping the body is caught at the thread's top: on_fault (if given) runs
  // on that thread and the exit code is -1. Returns nullptr when the thread
  // cannot be started (*error_number then holds errno).
  static std::unique_ptr<Thread> start(std::function<int()> body, size_t stack_size,
                                       std::function<void()> on_fault = {},
                                       int* error_number = nullptr);
  ~Thread();  // detaches a thread still running, joins one that ended

  bool running() const;
  // Waits up to timeout_ms (-1: no limit); true when the thread ended. The
  // wait is in real time: it synchronises threads and lets no system time-out pass.
  bool join(int timeout_ms = -1);
  int exit_code() const;  // valid once ended
  uint64_t id() const;    // the kernel's thread id (gettid), valid once start returned

 private:
  Thread() = default;
  struct State;
  std::shared_ptr<State> state_;
};

// A short pause that gives other threads the processor (clock().yield(), so
// that a test clock moves on).
void yield_thread();

}  // namespace corvane::platform
