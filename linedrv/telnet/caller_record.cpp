// The caller record: creation, shared holding, the end of its two threads.
#include "linedrv/telnet/caller_record.h"

#include <sys/socket.h>
#include <unistd.h>

#include "linedrv/line/port_table.h"
#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/node_service.h"

namespace corvane::linedrv {

CallerRecord::CallerRecord(int node_number, int caller_socket) : node(node_number), socket(caller_socket) {}

CallerRecord::~CallerRecord() {
  if (socket >= 0) ::close(socket);
}

std::shared_ptr<CallerRecord> caller_record(int node) {
  NodeService& s = node_service(node);
  std::lock_guard<std::mutex> lock(s.record_mutex);
  return s.record;
}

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
  NodeService& s = node_service(record->node);
  std::lock_guard<std::mutex> lock(s.record_mutex);
  if (s.record == record) s.record.reset();
  return false;
}

void wake_sender(int node) {
  if (auto record = caller_record(node)) record->wake.release(1);
}

namespace {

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

bool take_own_socket(const CallerRecord& record) {
  return take_entry(server_socket(record.node), record.socket);
}

bool take_node_socket_locked(int node) { return take_entry(server_socket(node), -1); }

void wake_node_threads(int node) {
  NodeService& s = node_service(node);
  {
    // Under the lock, so that a receiver about to wait for room cannot miss it.
    std::lock_guard<std::mutex> lock(s.rx_lock);
    s.rx_room.notify_all();
  }
  wake_sender(node);
}

void drop_call(const CallerRecord& record) {
  NodeService& s = node_service(record.node);
  TelnetNode& n = telnet_node(record.node);
  {
    std::lock_guard<std::mutex> lock(s.record_mutex);
    n.connected = 0;
    n.ring_pending = 0;
    take_own_socket(record);
  }
  wake_node_threads(record.node);
}

void end_node_call(int node) {
  {
    std::lock_guard<std::mutex> lock(node_service(node).record_mutex);
    take_node_socket_locked(node);
  }
  wake_node_threads(node);
}

}  // namespace corvane::linedrv
