// The closer thread that lets busy telnet callers go a second after their
// busy text, in the order they came.
#include "linedrv/telnet/busy_callers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/never_destroyed.h"
#include "platform/threads.h"

namespace corvane::linedrv {
namespace {

constexpr int kStopWaitMs = 5000;
// What a caller sent before being let go is read and dropped, so that the
// close does not turn into a reset; a caller who keeps sending is not
// waited for beyond this much.
constexpr int kDrainReads = 64;
constexpr size_t kDrainBlock = 512;

struct Waiting {
  int socket;
  uint32_t due;  // clock tick
};

struct Closer {
  std::mutex mutex;
  // Every caller waits the same time, so arrival order is due order. A list
  // holds no memory while empty, so an unloaded library leaves none behind.
  std::list<Waiting> waiting;
  std::unique_ptr<platform::Thread> thread;
  int wake = -1;  // eventfd: a new first caller, or the stop
  bool stopping = false;
};

// Never destroyed: at process exit the library's unload, which ends the
// closer thread, runs after the C++ statics have gone.
Closer& closer() {
  static platform::NeverDestroyed<Closer> instance;
  return *instance;
}

void raise_event(int event) {
  const uint64_t one = 1;
  (void)::write(event, &one, sizeof one);
}

void clear_event(int event) {
  uint64_t value;
  (void)::read(event, &value, sizeof value);
}

// The busy text is already on its way: shutdown for writing queues the end
// behind it, and the close leaves the system to deliver both.
void close_gracefully(int socket) {
  ::shutdown(socket, SHUT_WR);
  char scratch[kDrainBlock];
  for (int i = 0; i < kDrainReads; ++i) {
    if (::recv(socket, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
  }
  ::close(socket);
}

// Milliseconds until the tick `due`; 0 once it has passed (the tick wraps).
int remaining_ms(uint32_t due) {
  const int32_t left = int32_t(due - platform::clock().tick_ms());
  return left > 0 ? int(left) : 0;
}

int run_closer(int wake) {
  Closer& state = closer();
  std::unique_lock<std::mutex> lock(state.mutex);
  while (!state.stopping) {
    int timeout = -1;
    if (!state.waiting.empty()) {
      timeout = remaining_ms(state.waiting.front().due);
      if (timeout == 0) {
        const int socket = state.waiting.front().socket;
        state.waiting.pop_front();
        lock.unlock();
        close_gracefully(socket);
        lock.lock();
        continue;
      }
    }
    lock.unlock();
    pollfd p{wake, POLLIN, 0};
    if (platform::clock().wait(&p, 1, timeout) > 0) clear_event(wake);
    lock.lock();
  }
  std::list<Waiting> rest;
  rest.swap(state.waiting);
  lock.unlock();
  for (const Waiting& w : rest) close_gracefully(w.socket);
  return 0;
}

// Under the closer's mutex: the closer thread runs, started if need be.
bool closer_running_locked() {
  Closer& state = closer();
  if (state.thread) return true;
  state.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state.wake < 0) return false;
  const int wake = state.wake;
  state.thread = platform::Thread::start([wake] { return run_closer(wake); }, platform::kSystemThreadStack);
  if (state.thread) return true;
  ::close(state.wake);
  state.wake = -1;
  return false;
}

}  // namespace

void let_go_busy_caller(int socket) {
  Closer& state = closer();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.stopping && closer_running_locked()) {
      const bool first = state.waiting.empty();
      state.waiting.push_back({socket, platform::clock().tick_ms() + uint32_t(kBusyCloseDelayMs)});
      if (first) raise_event(state.wake);
      return;
    }
  }
  // No closer (the service is stopping, or no thread could be started):
  // the caller has the text and goes now.
  close_gracefully(socket);
}

void stop_busy_callers() {
  Closer& state = closer();
  std::unique_ptr<platform::Thread> thread;
  int wake;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    thread = std::move(state.thread);
    wake = state.wake;
    state.wake = -1;
    if (!thread) return;
    state.stopping = true;
  }
  raise_event(wake);
  const bool ended = thread->join(kStopWaitMs);
  thread.reset();
  // A closer that did not end still polls its event: leave it open.
  if (ended) ::close(wake);
  std::lock_guard<std::mutex> lock(state.mutex);
  state.stopping = false;
}

}  // namespace corvane::linedrv
