// The caller record: creation, shared holding, the end of its two threads.
#include "linedrv/telnet/caller_record.h"

#include <sys/socket.h>
#include <unistd.h>

#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/node_service.h"

namespace corvane::linedrv {

CallerRecord::CallerRecord(TelnetLink& owner, int connection_socket) : link(owner), socket(connection_socket) {}

CallerRecord::~CallerRecord() {
  // The descriptor closes only here, when the last holder lets go, so its number cannot be reused
  // while a thread or host operation still holds the record.
  if (socket >= 0) ::close(socket);
}

std::shared_ptr<CallerRecord> link_record(TelnetLink& link) {
  // The copy is made under record_mutex, so the caller keeps the record alive even if an ending
  // thread resets link.record just after.
  std::lock_guard<std::mutex> lock(link.record_mutex);
  return link.record;
}

std::shared_ptr<CallerRecord> caller_record(int node) { return link_record(node_service(node)); }

bool has_caller_record(int node) { return caller_record(node) != nullptr; }

bool caller_thread_ended(const std::shared_ptr<CallerRecord>& record, CallerThread which) {
  bool other_running;
  {
    std::lock_guard<std::mutex> lock(record->exit_mutex);
    if (which == CallerThread::Sender) {
      record->sender_running = false;
      other_running = record->receiver_running;
    } else {
      record->receiver_running = false;
      other_running = record->sender_running;
    }
  }
  if (other_running) return true;
  TelnetLink& link = record->link;
  std::lock_guard<std::mutex> lock(link.record_mutex);
  // Only the second thread to end clears the link's record, and only when it is still this one, so
  // a record put in place for the next caller stays.
  if (link.record == record) link.record.reset();
  return false;
}

void wake_link_sender(TelnetLink& link) {
  if (auto record = link_record(link)) record->wake.release(1);
}

void wake_sender(int node) { wake_link_sender(node_service(node)); }

namespace {

// With a negative expected, whatever descriptor the entry holds is taken; otherwise only a
// matching one. Example: the record's socket is 7 but the entry now holds 9, so the compare fails
// and false is returned.
bool take_entry(std::atomic<int>& entry, int expected) {
  int taken = kNoSocket;
  if (expected < 0) {
    taken = entry.exchange(kNoSocket);
  } else if (entry.compare_exchange_strong(expected, kNoSocket)) {
    taken = expected;
  }
  if (taken < 0) return false;
  ::shutdown(taken, SHUT_RDWR);
  return true;
}

}  // namespace

bool take_own_socket(const CallerRecord& record) { return take_entry(*record.link.socket, record.socket); }

bool take_link_socket_locked(TelnetLink& link) { return take_entry(*link.socket, -1); }

bool take_node_socket_locked(int node) { return take_link_socket_locked(node_service(node)); }

void wake_link_threads(TelnetLink& link) {
  {
    // Under the lock, so that a receiver about to wait for room cannot miss it.
    std::lock_guard<std::mutex> lock(link.rx_lock);
    link.rx_room.notify_all();
  }
  // The sender's semaphore is released after rx_lock is let go.
  wake_link_sender(link);
}

void wake_node_threads(int node) { wake_link_threads(node_service(node)); }

}  // namespace corvane::linedrv
