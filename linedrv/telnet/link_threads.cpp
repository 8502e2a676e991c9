// Starting a telnet link's two threads and waiting for their end.
#include "linedrv/telnet/link_threads.h"

#include "linedrv/line/module.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/telnet_link.h"
#include "platform/message_box.h"
#include "platform/threads.h"

namespace corvane::linedrv {
namespace {

constexpr int kLastThreadsWaitMs = 5000;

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
  link.sender_thread = platform::Thread::start([record] { return run_sender(record); },
                                               platform::kSystemThreadStack, [record] { sender_fault(record); });
  if (!link.sender_thread) {
    platform::message_box(nullptr, link.texts->sender_not_started, kDriverCaption);
    caller_thread_ended(record, CallerThread::Sender);
    failed = true;
  }
  link.receiver_thread = platform::Thread::start([record] { return run_receiver(record); },
                                                 platform::kSystemThreadStack, [record] { receiver_fault(record); });
  if (!link.receiver_thread) {
    platform::message_box(nullptr, link.texts->receiver_not_started, kDriverCaption);
    if (caller_thread_ended(record, CallerThread::Receiver)) record->wake.release(1);
    failed = true;
  }
  if (failed) link.drop(*record);
  return !failed;
}

}  // namespace corvane::linedrv
