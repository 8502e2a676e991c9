// Threads over pthreads: stated stack sizes, exit codes, faults caught at the top.
#include "platform/threads.h"

#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/clock.h"

namespace corvane::platform {
namespace {

// Measured high-water marks of a thread's stack on glibc 2.36/x86-64 (bytes,
// including the thread's start frames): getaddrinfo through files+dns about
// 16 K, gethostbyname, localtime_r, stdio and sockets about 8 K; under
// AddressSanitizer 19 K and 10 K. Name services other than files and dns
// (systemd, mdns, sss) may be configured on a host and need more, so a
// thread gets at least this much whatever it asked for:
constexpr size_t kLibcStack = 256 * 1024;
// Sanitizers enlarge every frame (red zones) of the thread's own code.
constexpr size_t kSanitizedStack = 1024 * 1024;
constexpr size_t kSanitizedFactor = 4;
// glibc carves the thread's static TLS and its descriptor out of the stack;
// this reserve covers the descriptor and the start frames.
constexpr size_t kThreadReserve = 16 * 1024;

int add_tls(dl_phdr_info* info, size_t, void* data) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_TLS) *static_cast<size_t*>(data) += ph.p_memsz + ph.p_align;
  }
  return 0;
}

// The static TLS of the modules loaded now (the thread sanitizer keeps about
// 770 K of its state there).
size_t static_tls_size() {
  static const size_t size = [] {
    size_t total = 0;
    dl_iterate_phdr(add_tls, &total);
    return total;
  }();
  return size;
}

size_t round_to_page(size_t n) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

size_t effective_stack_size(size_t requested) {
#ifdef CORVANE_SANITIZED
  size_t usable = std::max(requested * kSanitizedFactor, kSanitizedStack);
#else
  size_t usable = std::max(requested, kLibcStack);
#endif
  usable = std::max<size_t>(usable, PTHREAD_STACK_MIN);
  return round_to_page(usable + static_tls_size() + kThreadReserve);
}

// What the thread and its owner share.
struct ThreadCore {
  std::function<int()> body;
  std::function<void()> on_fault;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool ended = false;
  bool joined = false;
  int exit_code = 0;
  uint64_t tid = 0;
  pthread_t handle{};
};

struct Thread::State : ThreadCore {};

namespace {

void* thread_top(void* arg) {
  // The creator's reference keeps the state alive until this one is taken.
  auto* holder = static_cast<std::shared_ptr<ThreadCore>*>(arg);
  std::shared_ptr<ThreadCore> state = std::move(*holder);
  delete holder;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->tid = uint64_t(syscall(SYS_gettid));
    state->started = true;
  }
  state->changed.notify_all();

  int code = -1;
  try {
    code = state->body();
  } catch (...) {
    code = -1;
    if (state->on_fault) {
      try {
        state->on_fault();
      } catch (...) {
        // A fault in the fault handler ends the thread all the same.
      }
    }
  }
  state->body = nullptr;
  state->on_fault = nullptr;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->exit_code = code;
    state->ended = true;
  }
  state->changed.notify_all();
  return nullptr;
}

}  // namespace

std::unique_ptr<Thread> Thread::start(std::function<int()> body, size_t stack_size,
                                      std::function<void()> on_fault, int* error_number) {
  auto state = std::make_shared<State>();
  state->body = std::move(body);
  state->on_fault = std::move(on_fault);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_attr_setstacksize(&attr, effective_stack_size(stack_size));
  auto* holder = new std::shared_ptr<ThreadCore>(state);
  if (err == 0) err = pthread_create(&state->handle, &attr, thread_top, holder);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete holder;
    if (error_number) *error_number = err;
    return nullptr;
  }
  {
    // Wait for the id, so id() is valid as soon as start returns.
    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait(lock, [&] { return state->started; });
  }
  std::unique_ptr<Thread> thread(new Thread);
  thread->state_ = std::move(state);
  return thread;
}

Thread::~Thread() {
  if (!state_) return;
  bool ended;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ended = state_->ended;
  }
  if (state_->joined) return;
  if (ended)
    pthread_join(state_->handle, nullptr);
  else
    pthread_detach(state_->handle);
}

bool Thread::running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->ended;
}

bool Thread::join(int timeout_ms) {
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto ended = [&] { return state_->ended; };
    if (timeout_ms < 0)
      state_->changed.wait(lock, ended);
    else if (!state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ended))
      return false;
  }
  if (!state_->joined) {
    pthread_join(state_->handle, nullptr);
    state_->joined = true;
  }
  return true;
}

int Thread::exit_code() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->exit_code;
}

uint64_t Thread::id() const { return state_->tid; }

void yield_thread() { clock().yield(); }

}  // namespace corvane::platform
