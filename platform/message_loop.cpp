// Per-thread message queues: posting from any thread, peek and dispatch,
// timers on the replaceable clock, descriptor watches, and waits that sleep on
// one epoll set per queue, so an idle thread costs no CPU.
//
// Each queue owns an epoll set holding an eventfd (readable while posted
// messages or a quit wait), a timerfd (readable when a timer falls due on the
// system clock) and every descriptor watched for it. That epoll set is the
// queue's wake descriptor: a foreign loop that watches it sees platform work
// arrive, and library waits sleep on it through the clock (wait_epoll, or
// wait() beside a foreign loop's own descriptors).
//
// A queue exists only with all three descriptors in its epoll set. A thread
// whose queue cannot be made (the process is out of descriptors) gets each
// call's failure value and the next call tries again; it never sleeps on a
// descriptor that is not there.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/message_loop_internal.h"

namespace corvane::platform {
namespace loop_detail {

namespace {

constexpr uint64_t kEventKey = ~uint64_t(0);
constexpr uint64_t kTimerKey = ~uint64_t(0) - 1;
constexpr int kEventsPerCollect = 64;
// A peek this soon after the last look at the descriptors does not look
// again (see collect_for_peek).
constexpr uint64_t kPeekCollectIntervalNs = 100000;

struct Watch {
  int fd = -1;
  Hwnd window = nullptr;
  uint32_t events = 0;
  bool in_poll_set = false;
  WatchHandler handler = nullptr;
  void* context = nullptr;
};

struct TimerEntry {
  Hwnd window;
  uintptr_t id;
  uint32_t interval;
  uint32_t due;
};

bool is_due(uint32_t due, uint32_t now) { return int32_t(now - due) >= 0; }

}  // namespace

struct ThreadQueue {
  ThreadId thread = 0;
  std::mutex mutex;
  std::deque<Message> posted;
  bool quit = false;
  int quit_code = 0;
  std::vector<TimerEntry> timers;
  uintptr_t next_thread_timer = 1;
  std::unordered_map<uint64_t, Watch> watches;
  int event_fd = -1;
  int epoll_fd = -1;
  int timer_fd = -1;
  bool signalled = false;
  // Touched by the owning thread only.
  ForeignLoop foreign;
  bool has_foreign = false;
  bool pumping = false;
  uint64_t last_collect_ns = 0;  // when collect last asked the epoll set

  ThreadQueue() = default;
  ~ThreadQueue() { close_all(); }
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  // Makes the descriptors; false when any of them cannot be made or put
  // into the epoll set, and then what was made is given back at once.
  bool open() {
    event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (event_fd >= 0 && epoll_fd >= 0 && timer_fd >= 0 && add_fixed(event_fd, kEventKey) &&
        add_fixed(timer_fd, kTimerKey))
      return true;
    close_all();
    return false;
  }

 private:
  void close_all() {
    for (int* fd : {&event_fd, &epoll_fd, &timer_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  bool add_fixed(int fd, uint64_t key) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = key;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e) == 0;
  }
};

namespace {

// Queues by thread; never destroyed, so that threads ending during process
// exit still find it.
struct QueueRegistry {
  std::mutex mutex;
  std::unordered_map<ThreadId, std::shared_ptr<ThreadQueue>> queues;
};

QueueRegistry& registry() {
  static QueueRegistry* r = new QueueRegistry;
  return *r;
}

// The calling thread's hold on its queue; the queue leaves the registry when
// the thread ends (posters still holding it finish harmlessly).
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (!queue) return;
    QueueRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.queues.find(queue->thread);
    if (it != r.queues.end() && it->second == queue) r.queues.erase(it);
  }
};

thread_local QueueHolder t_holder;

// The queue whose watch handlers run on this thread (inside collect).
thread_local ThreadQueue* t_collecting = nullptr;

// Keeps the eventfd readable exactly while something waits in the queue.
void signal_locked(ThreadQueue& q) {
  const bool want = !q.posted.empty() || q.quit;
  if (want && !q.signalled) {
    uint64_t one = 1;
    if (::write(q.event_fd, &one, sizeof one) == sizeof one) q.signalled = true;
  } else if (!want && q.signalled) {
    uint64_t value;
    if (::read(q.event_fd, &value, sizeof value) == sizeof value || errno == EAGAIN) q.signalled = false;
  }
}

// Arms the timerfd for the earliest timer, so the wake descriptor turns
// readable when it falls due. False when the timerfd refused.
bool arm_timer_fd_locked(ThreadQueue& q) {
  itimerspec when{};
  if (!q.timers.empty()) {
    const uint32_t now = clock().tick_ms();
    int32_t soonest = INT32_MAX;
    for (const TimerEntry& t : q.timers) soonest = std::min(soonest, int32_t(t.due - now));
    if (soonest <= 0) {
      when.it_value.tv_nsec = 1;  // due already: readable at once
    } else {
      when.it_value.tv_sec = soonest / 1000;
      when.it_value.tv_nsec = long(soonest % 1000) * 1000000L;
    }
  }
  return timerfd_settime(q.timer_fd, 0, &when, nullptr) == 0;
}

// Puts the watch's descriptor into the poll set for the events, or takes it
// out for events 0. False when the epoll set refused (a descriptor epoll
// cannot watch, no memory for one more): the watch keeps its former events,
// so that the next change tries again.
bool apply_watch_events_locked(ThreadQueue& q, uint64_t key, Watch& w, uint32_t events) {
  if (events == w.events && (events == 0) != w.in_poll_set) return true;  // nothing changes
  if (events == 0) {
    // Its result does not matter: a descriptor already closed has left the
    // set by itself.
    if (w.in_poll_set) epoll_ctl(q.epoll_fd, EPOLL_CTL_DEL, w.fd, nullptr);
    w.in_poll_set = false;
    w.events = 0;
    return true;
  }
  epoll_event e{};
  e.events = events;
  e.data.u64 = key;
  const bool done = w.in_poll_set ? epoll_ctl(q.epoll_fd, EPOLL_CTL_MOD, w.fd, &e) == 0
                                  : epoll_ctl(q.epoll_fd, EPOLL_CTL_ADD, w.fd, &e) == 0 ||
                                        (errno == EEXIST && epoll_ctl(q.epoll_fd, EPOLL_CTL_MOD, w.fd, &e) == 0);
  if (!done) return false;
  w.events = events;
  w.in_poll_set = true;
  return true;
}

// Real time, whatever clock is installed: the peek interval is about the
// cost of system calls, not about the system's own time.
uint64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Turns the ready events epoll gave into messages: runs the handlers of
// ready watches and re-arms the timerfd once it fired.
void handle_ready(ThreadQueue& q, const epoll_event* events, int n) {
  bool timer_fired = false;
  for (int i = 0; i < n; ++i) {
    const uint64_t key = events[i].data.u64;
    if (key == kEventKey) continue;
    if (key == kTimerKey) {
      uint64_t expirations;
      while (::read(q.timer_fd, &expirations, sizeof expirations) > 0) {
      }
      timer_fired = true;
      continue;
    }
    WatchHandler handler = nullptr;
    void* context = nullptr;
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      auto it = q.watches.find(key);
      if (it == q.watches.end() || it->second.events == 0) continue;
      handler = it->second.handler;
      context = it->second.context;
    }
    // Outside the queue's lock: the handler posts to this queue.
    if (handler) {
      ThreadQueue* const outer = t_collecting;
      t_collecting = &q;
      handler(key, events[i].events, context);
      t_collecting = outer;
    }
  }
  if (timer_fired) {
    std::lock_guard<std::mutex> lock(q.mutex);
    arm_timer_fd_locked(q);
  }
}

// Asks the epoll set without waiting and turns what is ready into messages.
void collect(ThreadQueue& q) {
  q.last_collect_ns = monotonic_ns();
  {
    // Only watched descriptors and the timer turn into messages here:
    // without either there is nothing to collect (posted messages wait in
    // the queue itself), and a thread that only looks for messages (a
    // transfer worker does between its writes) makes no system call.
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.watches.empty() && q.timers.empty()) return;
  }
  epoll_event events[kEventsPerCollect];
  handle_ready(q, events, epoll_wait(q.epoll_fd, events, kEventsPerCollect, 0));
}

// A thread that peeks in a busy loop (a library that pumps one message
// between two driver calls) asks the epoll set at most every 0.1 ms: each
// ask is a system call, and socket readiness turned into a message 0.1 ms
// later changes nothing for such a loop. Posted messages, quit and timers
// are seen at every peek all the same, and a wait that sleeps ends at once
// on a ready descriptor and then asks. A thread with a foreign loop always
// asks: that loop wakes on the wake descriptor and must find the message at
// once, or it would spin.
void collect_for_peek(ThreadQueue& q) {
  if (!q.has_foreign && monotonic_ns() - q.last_collect_ns < kPeekCollectIntervalNs) return;
  collect(q);
}

bool due_timer_locked(ThreadQueue& q, uint32_t now) {
  for (const TimerEntry& t : q.timers)
    if (is_due(t.due, now)) return true;
  return false;
}

// How a wait asks the descriptors before it looks at the queue.
enum class Ask {
  kAsPeek,  // before the first sleep: a descriptor ready now ends the sleep
            // at once, and the ask after it finds what it was
  kNone,    // before the first sleep on the epoll set alone: that sleep
            // ends at once for a ready descriptor and takes its events, so
            // asking first would be a system call that tells nothing new
  kNow,     // after a sleep that only learnt that something is ready
  kDone,    // after a sleep on the epoll set that took its ready events
};

bool has_pending(ThreadQueue& q, Ask ask) {
  if (ask == Ask::kNow)
    collect(q);
  else if (ask == Ask::kAsPeek)
    collect_for_peek(q);
  std::lock_guard<std::mutex> lock(q.mutex);
  return !q.posted.empty() || q.quit || due_timer_locked(q, clock().tick_ms());
}

// Milliseconds until the earliest timer, -1 without timers.
int until_next_timer(ThreadQueue& q) {
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.timers.empty()) return -1;
  const uint32_t now = clock().tick_ms();
  int32_t soonest = INT32_MAX;
  for (const TimerEntry& t : q.timers) soonest = std::min(soonest, int32_t(t.due - now));
  return soonest < 0 ? 0 : soonest;
}

int shorter(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

void run_pump(ThreadQueue& q) {
  if (!q.has_foreign || !q.foreign.pump || q.pumping) return;
  q.pumping = true;  // a pump that waits in the library does not pump again
  q.foreign.pump(q.foreign.context);
  q.pumping = false;
}

std::shared_ptr<ThreadQueue> queue_of_window(Hwnd window) {
  ThreadId owner;
  if (!window_owner(window, &owner)) return nullptr;
  return find_queue(owner);
}

bool post_to(ThreadQueue& q, const Message& m) {
  std::lock_guard<std::mutex> lock(q.mutex);
  q.posted.push_back(m);
  // A note that a watch handler posts while its own thread collects needs no
  // eventfd: that thread is awake, and the peek or wait that collects finds
  // it in the queue. A thread with a foreign loop is told all the same (its
  // loop sleeps on the wake descriptor); so is every other poster.
  if (t_collecting == &q && !q.has_foreign) return true;
  signal_locked(q);
  return true;
}

// After a message was taken: the eventfd goes quiet once nothing waits. It
// is not raised for notes left unsignalled (see post_to).
void unsignal_if_idle_locked(ThreadQueue& q) {
  if (q.posted.empty() && !q.quit) signal_locked(q);
}

}  // namespace

ThreadQueue* current_queue() {
  if (!t_holder.queue) {
    auto q = std::make_shared<ThreadQueue>();
    if (!q->open()) return nullptr;
    q->thread = current_thread_id();
    QueueRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.queues[q->thread] = q;
    t_holder.queue = q;
  }
  return t_holder.queue.get();
}

std::shared_ptr<ThreadQueue> find_queue(ThreadId thread) {
  QueueRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.queues.find(thread);
  return it == r.queues.end() ? nullptr : it->second;
}

void purge_window(ThreadQueue& q, Hwnd window) {
  std::lock_guard<std::mutex> lock(q.mutex);
  q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                [window](const Message& m) { return m.window == window; }),
                 q.posted.end());
  q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(),
                                [window](const TimerEntry& t) { return t.window == window; }),
                 q.timers.end());
  for (auto it = q.watches.begin(); it != q.watches.end();) {
    if (it->second.window == window) {
      apply_watch_events_locked(q, it->first, it->second, 0);
      it = q.watches.erase(it);
    } else {
      ++it;
    }
  }
  signal_locked(q);
  arm_timer_fd_locked(q);
}

}  // namespace loop_detail

using loop_detail::ThreadQueue;

ThreadId current_thread_id() {
  thread_local ThreadId id = ThreadId(syscall(SYS_gettid));
  return id;
}

bool post_message(Hwnd window, uint32_t message, WParam wparam, LParam lparam) {
  Message m{window, message, wparam, lparam, clock().tick_ms()};
  if (!window) {
    ThreadQueue* own = loop_detail::current_queue();
    return own && loop_detail::post_to(*own, m);
  }
  auto q = loop_detail::queue_of_window(window);
  return q && loop_detail::post_to(*q, m);
}

bool post_thread_message(ThreadId thread, uint32_t message, WParam wparam, LParam lparam) {
  auto q = loop_detail::find_queue(thread);
  return q && loop_detail::post_to(*q, Message{nullptr, message, wparam, lparam, clock().tick_ms()});
}

void post_quit_message(int exit_code) {
  ThreadQueue* own = loop_detail::current_queue();
  if (!own) return;  // no queue, so no loop to end
  ThreadQueue& q = *own;
  std::lock_guard<std::mutex> lock(q.mutex);
  q.quit = true;
  q.quit_code = exit_code;
  loop_detail::signal_locked(q);
}

LResult send_message(Hwnd window, uint32_t message, WParam wparam, LParam lparam) {
  WindowProc proc = loop_detail::window_proc(window);
  return proc ? proc(window, message, wparam, lparam) : 0;
}

bool peek_message(Message* out, bool remove) {
  ThreadQueue* own = loop_detail::current_queue();
  if (!own) return false;
  ThreadQueue& q = *own;
  loop_detail::collect_for_peek(q);
  std::lock_guard<std::mutex> lock(q.mutex);
  if (!q.posted.empty()) {
    if (out) *out = q.posted.front();
    if (remove) {
      q.posted.pop_front();
      loop_detail::unsignal_if_idle_locked(q);
    }
    return true;
  }
  const uint32_t now = clock().tick_ms();
  if (q.quit) {
    if (out) *out = Message{nullptr, kMsgQuit, WParam(q.quit_code), 0, now};
    if (remove) {
      q.quit = false;
      loop_detail::unsignal_if_idle_locked(q);
    }
    return true;
  }
  // Timers come last and only once per fall-due, however many intervals passed.
  for (loop_detail::TimerEntry& t : q.timers) {
    if (!loop_detail::is_due(t.due, now)) continue;
    if (out) *out = Message{t.window, kMsgTimer, t.id, 0, now};
    if (remove) {
      t.due = now + t.interval;
      loop_detail::arm_timer_fd_locked(q);
    }
    return true;
  }
  return false;
}

LResult dispatch_message(const Message& msg) {
  if (!msg.window) return 0;
  WindowProc proc = loop_detail::window_proc(msg.window);
  return proc ? proc(msg.window, msg.message, msg.wparam, msg.lparam) : 0;
}

bool wait_message(int timeout_ms) {
  ThreadQueue* own = loop_detail::current_queue();
  if (!own) {
    // No message can arrive: a timed wait still takes its time, so that a
    // caller's polling loop sleeps instead of spinning; an endless one fails.
    if (timeout_ms > 0) clock().sleep_ms(timeout_ms);
    return false;
  }
  ThreadQueue& q = *own;
  const Timeout limit(timeout_ms < 0 ? 0u : uint32_t(timeout_ms));
  std::vector<pollfd> fds;
  const loop_detail::Ask first = q.has_foreign ? loop_detail::Ask::kAsPeek : loop_detail::Ask::kNone;
  loop_detail::Ask ask = first;
  for (;;) {
    if (loop_detail::has_pending(q, ask)) return true;
    int sleep = timeout_ms < 0 ? -1 : limit.remaining();
    if (timeout_ms >= 0 && sleep == 0) {
      if (ask != first) return false;
      return loop_detail::has_pending(q, loop_detail::Ask::kNow);  // no sleep: ask once for real
    }
    sleep = loop_detail::shorter(sleep, loop_detail::until_next_timer(q));
    if (!q.has_foreign) {
      // The sleep itself takes the ready events: waking costs one call.
      epoll_event events[loop_detail::kEventsPerCollect];
      const int n = clock().wait_epoll(q.epoll_fd, events, loop_detail::kEventsPerCollect, sleep);
      q.last_collect_ns = loop_detail::monotonic_ns();
      loop_detail::handle_ready(q, events, n);
      ask = loop_detail::Ask::kDone;
      continue;
    }
    fds.assign(1, pollfd{q.epoll_fd, POLLIN, 0});
    sleep = loop_detail::shorter(sleep, std::max(0, q.foreign.max_sleep_ms));
    for (int fd : q.foreign.descriptors) fds.push_back(pollfd{fd, POLLIN, 0});
    clock().wait(fds.data(), nfds_t(fds.size()), sleep);
    ask = loop_detail::Ask::kNow;
    loop_detail::run_pump(q);
  }
}

int get_message(Message* out) {
  Message local;
  Message* m = out ? out : &local;
  for (;;) {
    if (!loop_detail::current_queue()) return -1;
    if (peek_message(m, true)) return m->message != kMsgQuit ? 1 : 0;
    wait_message(-1);
  }
}

uintptr_t set_timer(Hwnd window, uintptr_t id, uint32_t interval_ms) {
  std::shared_ptr<ThreadQueue> owner;
  ThreadQueue* q = window ? nullptr : loop_detail::current_queue();
  if (!window && !q) return 0;
  if (window) {
    owner = loop_detail::queue_of_window(window);
    if (!owner) return 0;
    q = owner.get();
  }
  const uint32_t interval = std::max<uint32_t>(interval_ms, 1);
  std::lock_guard<std::mutex> lock(q->mutex);
  if (!window && id == 0) id = q->next_thread_timer++;
  if (id == 0 && window) return 0;
  const uint32_t due = clock().tick_ms() + interval;
  auto it = std::find_if(q->timers.begin(), q->timers.end(), [&](const loop_detail::TimerEntry& t) {
    return t.window == window && t.id == id;
  });
  const bool known = it != q->timers.end();
  const loop_detail::TimerEntry before = known ? *it : loop_detail::TimerEntry{window, id, 0, 0};
  if (known) {
    it->interval = interval;
    it->due = due;
  } else {
    q->timers.push_back(loop_detail::TimerEntry{window, id, interval, due});
  }
  if (loop_detail::arm_timer_fd_locked(*q)) return id;
  // A timer the wake descriptor would not announce is no timer: as it was.
  if (known) {
    *std::find_if(q->timers.begin(), q->timers.end(), [&](const loop_detail::TimerEntry& t) {
      return t.window == window && t.id == id;
    }) = before;
  } else {
    q->timers.pop_back();
  }
  loop_detail::arm_timer_fd_locked(*q);
  return 0;
}

bool kill_timer(Hwnd window, uintptr_t id) {
  std::shared_ptr<ThreadQueue> owner;
  ThreadQueue* q = window ? nullptr : loop_detail::current_queue();
  if (!window && !q) return false;
  if (window) {
    owner = loop_detail::queue_of_window(window);
    if (!owner) return false;
    q = owner.get();
  }
  std::lock_guard<std::mutex> lock(q->mutex);
  auto it = std::find_if(q->timers.begin(), q->timers.end(), [&](const loop_detail::TimerEntry& t) {
    return t.window == window && t.id == id;
  });
  if (it == q->timers.end()) return false;
  q->timers.erase(it);
  loop_detail::arm_timer_fd_locked(*q);
  return true;
}

bool set_foreign_loop(const ForeignLoop& loop) {
  ThreadQueue* q = loop_detail::current_queue();
  if (!q) return false;
  q->foreign = loop;
  q->has_foreign = loop.pump != nullptr || !loop.descriptors.empty();
  // Notes posted without the eventfd before: the foreign loop must see them.
  std::lock_guard<std::mutex> lock(q->mutex);
  loop_detail::signal_locked(*q);
  return true;
}

void clear_foreign_loop() {
  ThreadQueue* q = loop_detail::current_queue();
  if (!q) return;
  q->foreign = ForeignLoop{};
  q->has_foreign = false;
}

int wake_descriptor() {
  ThreadQueue* q = loop_detail::current_queue();
  return q ? q->epoll_fd : -1;
}

bool watch_descriptor(Hwnd window, int fd, uint64_t key, uint32_t events, WatchHandler handler,
                      void* context) {
  if (fd < 0 || !handler || key >= loop_detail::kTimerKey) {
    errno = EINVAL;
    return false;
  }
  auto q = loop_detail::queue_of_window(window);
  if (!q) {
    errno = EINVAL;  // no window, or its thread has ended
    return false;
  }
  std::lock_guard<std::mutex> lock(q->mutex);
  loop_detail::Watch& w = q->watches[key];
  if (w.in_poll_set && w.fd != fd) loop_detail::apply_watch_events_locked(*q, key, w, 0);
  w.fd = fd;
  w.window = window;
  w.handler = handler;
  w.context = context;
  if (loop_detail::apply_watch_events_locked(*q, key, w, events)) return true;
  // The descriptor cannot be watched: no watch is left that would never fire.
  const int why = errno;
  loop_detail::apply_watch_events_locked(*q, key, w, 0);
  q->watches.erase(key);
  errno = why;
  return false;
}

bool set_watch_events(Hwnd window, uint64_t key, uint32_t events) {
  auto q = loop_detail::queue_of_window(window);
  if (!q) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> lock(q->mutex);
  auto it = q->watches.find(key);
  if (it == q->watches.end()) {
    errno = EINVAL;
    return false;
  }
  return loop_detail::apply_watch_events_locked(*q, key, it->second, events);
}

void unwatch_descriptor(Hwnd window, uint64_t key) {
  auto q = loop_detail::queue_of_window(window);
  if (!q) return;
  std::lock_guard<std::mutex> lock(q->mutex);
  auto it = q->watches.find(key);
  if (it == q->watches.end()) return;
  loop_detail::apply_watch_events_locked(*q, key, it->second, 0);
  q->watches.erase(it);
}

}  // namespace corvane::platform
