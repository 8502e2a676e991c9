// The per-index tables of the driver interface and the open test.
#include "linedrv/line/port_table.h"

#include <errno.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/threads.h"

namespace corvane::linedrv {
namespace {

PortRecord g_records[kPortIndexes];
TelnetNode g_nodes[kTelnetNodes];
std::atomic<int32_t> g_highest_node{0};

// Programs dropped from a slot while they still ran, reaped when they end.
// A fixed table, built before any code runs and never destroyed, since the
// unload's steps may still add to it; one per port index is the most that
// can be waiting at once (each replacement reaps the ended ones first).
std::mutex g_replaced_mutex;
pid_t g_replaced[kPortIndexes] = {};
size_t g_replaced_count = 0;

// True while the process runs. One that has ended is reaped here; one that
// is not (or no longer) our child counts as ended.
bool process_running(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  return got == 0;
}

// Drops the programs that have ended; the lock is held.
void reap_replaced_locked() {
  size_t kept = 0;
  for (size_t i = 0; i < g_replaced_count; ++i)
    if (process_running(g_replaced[i])) g_replaced[kept++] = g_replaced[i];
  g_replaced_count = kept;
}

void keep_for_reaping(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_replaced_mutex);
  reap_replaced_locked();
  if (g_replaced_count < kPortIndexes) g_replaced[g_replaced_count++] = pid;
}

}  // namespace

void WorkerSlot::hold_thread(std::unique_ptr<platform::Thread> thread) {
  clear();
  std::lock_guard<std::mutex> lock(mutex_);
  thread_ = thread.release();
}

void WorkerSlot::hold_process(pid_t pid) {
  clear();
  std::lock_guard<std::mutex> lock(mutex_);
  pid_ = pid;
}

bool WorkerSlot::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_ == nullptr && pid_ <= 0;
}

bool WorkerSlot::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_ != nullptr) return thread_->running();
  if (pid_ > 0) {
    if (process_running(pid_)) return true;
    pid_ = 0;  // reaped: nothing left to ask about
  }
  return false;
}

void WorkerSlot::clear() {
  std::unique_ptr<platform::Thread> thread;
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread.reset(thread_);
    thread_ = nullptr;
    pid = pid_;
    pid_ = 0;
  }
  if (pid > 0 && process_running(pid)) keep_for_reaping(pid);
  // `thread` goes here: one still running is detached and ends on its own.
}

void WorkerSlot::clear_and_join() {
  std::unique_ptr<platform::Thread> thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread.reset(thread_);
    thread_ = nullptr;
  }
  if (thread != nullptr) thread->join();
  clear();
}

bool WorkerSlot::join_thread() {
  std::unique_ptr<platform::Thread> thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread.reset(thread_);
    thread_ = nullptr;
  }
  if (thread == nullptr) return false;
  thread->join();
  return true;
}

std::unique_ptr<platform::Thread> WorkerSlot::take_thread() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<platform::Thread> thread(thread_);
  thread_ = nullptr;
  return thread;
}

void reap_replaced_programs() {
  std::lock_guard<std::mutex> lock(g_replaced_mutex);
  reap_replaced_locked();
}

PortRecord& port_record(int index) { return g_records[static_cast<unsigned>(index) % kPortIndexes]; }

TelnetNode& telnet_node(int node) { return g_nodes[static_cast<unsigned>(node) % kTelnetNodes]; }

int32_t highest_node() { return g_highest_node.load(); }

void raise_highest_node(int32_t node_plus_one) {
  int32_t current = g_highest_node.load();
  while (current < node_plus_one && !g_highest_node.compare_exchange_weak(current, node_plus_one)) {
  }
}

bool passes_open_test(int32_t port) {
  if (has_no_device(port)) return false;
  int index = port_index(port);
  if (is_telnet_index(index)) return telnet_node(index - kSerialLines).open.load() != 0;
  PortRecord& r = port_record(index);
  return r.serial_open.load() != 0 && r.port_object.load() != nullptr;
}

int32_t current_thread_id32() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

void reset_port_tables() {
  for (PortRecord& r : g_records) {
    r.owner_thread = 0;
    r.worker.clear_and_join();
    r.serial_open = 0;
    r.port_object = nullptr;
  }
  for (TelnetNode& n : g_nodes) {
    delete[] n.tx.block;
    delete[] n.rx.block;
    n.tx = TelnetRing{};
    n.rx = TelnetRing{};
    n.open = 0;
    n.connected = 0;
    n.ring_pending = 0;
  }
  g_highest_node = 0;
}

}  // namespace corvane::linedrv
