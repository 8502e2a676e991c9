// Starting a telnet link's two threads and waiting for their end.
#include "linedrv/telnet/link_threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "linedrv/line/module.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/telnet_link.h"
#include "platform/message_box.h"
#include "platform/never_destroyed.h"
#include "platform/threads.h"

namespace corvane::linedrv {
namespace {

constexpr int kLastThreadsWaitMs = 5000;

// Test switches (tests/support/linedrv_seams.h): the next start of a
// thread fails as if the system refused it, or the thread faults at once.
// Bit 1 the sender, bit 2 the receiver.
std::atomic<int> g_refuse_start{0};
std::atomic<int> g_fault_at_start{0};

// Test switch: while held, a connection's threads whose call is over wait
// before letting their record go, until released.
struct ExitGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool held = false;
};
// Never destroyed, as every table of the library: no exit step of its own.
ExitGate& exit_gate() {
  static platform::NeverDestroyed<ExitGate> gate;
  return *gate;
}
std::atomic<bool> g_exit_gate_held{false};

int bit_of(CallerThread which) { return which == CallerThread::Sender ? 1 : 2; }
bool take_switch(std::atomic<int>& switches, CallerThread which) {
  return (switches.fetch_and(~bit_of(which)) & bit_of(which)) != 0;
}

std::unique_ptr<platform::Thread> start_thread(const std::shared_ptr<CallerRecord>& record, CallerThread which) {
  if (take_switch(g_refuse_start, which)) return nullptr;
  const bool fault = take_switch(g_fault_at_start, which);
  if (which == CallerThread::Sender) {
    return platform::Thread::start(
        [record, fault] {
          if (fault) throw std::runtime_error("sender fault");
          return run_sender(record);
        },
        platform::kSystemThreadStack, [record] { sender_fault(record); });
  }
  return platform::Thread::start(
      [record, fault] {
        if (fault) throw std::runtime_error("receiver fault");
        return run_receiver(record);
      },
      platform::kSystemThreadStack, [record] { receiver_fault(record); });
}

bool join_one(std::unique_ptr<platform::Thread>& thread, int timeout_ms) {
  if (thread && !thread->join(timeout_ms)) return false;
  thread.reset();
  return true;
}

}  // namespace

bool join_link_threads(TelnetLink& link, int timeout_ms) {
  const bool sender_gone = join_one(link.sender_thread, timeout_ms);
  const bool receiver_gone = join_one(link.receiver_thread, timeout_ms);
  return sender_gone && receiver_gone;
}

bool start_link_threads(const std::shared_ptr<CallerRecord>& record) {
  TelnetLink& link = record->link;
  join_link_threads(link, kLastThreadsWaitMs);
  // Threads still running after that are let go of (a handle kept here
  // would be replaced below anyway).
  link.sender_thread.reset();
  link.receiver_thread.reset();
  bool failed = false;
  link.sender_thread = start_thread(record, CallerThread::Sender);
  if (!link.sender_thread) {
    platform::message_box(nullptr, link.texts->sender_not_started, kDriverCaption);
    caller_thread_ended(record, CallerThread::Sender);
    failed = true;
  }
  link.receiver_thread = start_thread(record, CallerThread::Receiver);
  if (!link.receiver_thread) {
    platform::message_box(nullptr, link.texts->receiver_not_started, kDriverCaption);
    if (caller_thread_ended(record, CallerThread::Receiver)) record->wake.release(1);
    failed = true;
  }
  if (failed) link.drop(*record);
  return !failed;
}

void pass_exit_gate() {
  if (!g_exit_gate_held.load()) return;
  ExitGate& gate = exit_gate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  gate.opened.wait(lock, [&] { return !gate.held; });
}

void hold_link_thread_exits(bool hold) {
  ExitGate& gate = exit_gate();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.held = hold;
    if (hold) g_exit_gate_held = true;
  }
  if (!hold) gate.opened.notify_all();
}

void refuse_next_link_thread(CallerThread which) { g_refuse_start.fetch_or(bit_of(which)); }
void fault_next_link_thread(CallerThread which) { g_fault_at_start.fetch_or(bit_of(which)); }

}  // namespace corvane::linedrv
