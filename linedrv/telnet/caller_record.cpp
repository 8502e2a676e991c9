// The caller record: creation, shared holding, the end of its two threads.
#include "linedrv/telnet/caller_record.h"

#include <sys/socket.h>
#include <unistd.h>

#include "linedrv/core/socket_tables.h"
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

bool take_node_socket(int node, int socket) {
  std::atomic<int>& entry = server_socket(node);
  int taken = kNoSocket;
  if (socket < 0) {
    taken = entry.exchange(kNoSocket);
  } else {
    int expected = socket;
    if (entry.compare_exchange_strong(expected, kNoSocket)) taken = socket;
  }
  if (taken < 0) return false;
  ::shutdown(taken, SHUT_RDWR);
  return true;
}

void wake_node_threads(int node) {
  NodeService& s = node_service(node);
  {
    // Under the lock, so that a receiver about to wait for room cannot miss it.
    std::lock_guard<std::mutex> lock(s.rx_lock);
    s.rx_room.notify_all();
  }
  wake_sender(node);
}

bool release_node_socket(int node, int socket) {
  const bool taken = take_node_socket(node, socket);
  wake_node_threads(node);
  return taken;
}

}  // namespace corvane::linedrv
