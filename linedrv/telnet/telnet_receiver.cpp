// The receiver thread of a telnet caller: receives from the socket and puts
// the bytes into the node's receive ring, waiting while the ring is full.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "linedrv/line/module.h"
#include "linedrv/line/port_table.h"
#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/telnet_log.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/node_service.h"
#include "linedrv/telnet/node_threads.h"
#include "linedrv/telnet/ring_access.h"
#include "linedrv/telnet/transfer_signals.h"
#include "platform/message_box.h"
#include "platform/socket_errors.h"

namespace corvane::linedrv {
namespace {

constexpr char kReadError[] = "    Error %s occured in TelnetIn Read\r\n";

// The call this receiver serves is over: the host hung up (or shut the node
// down), or the node's socket is no longer this caller's.
bool call_over(const CallerRecord& record) {
  return !call_up(record.node) || server_socket(record.node).load() != record.socket;
}

// The receiver leaves the last place of the ring free: the space exports
// and TELNET_PEEK_CHAR look only at the positions, which cannot tell a full
// ring from an empty one, and a reader that believed a full ring empty would
// never read it again while the receiver waited for room.
constexpr uint32_t kReceiveFillLimit = kTelnetRingSize - 1;

// Waits until the receive ring has room or the call is over (under the
// receive lock; the host's reads and every end of a call notify). Returns
// the room, 0 when the call is over.
uint32_t wait_for_room(CallerRecord& record, std::unique_lock<std::mutex>& lock) {
  NodeService& s = node_service(record.node);
  TelnetRing& rx = telnet_node(record.node).rx;
  for (;;) {
    if (call_over(record) || ring_block(rx) == nullptr) return 0;
    const uint32_t count = ring_load(rx.count);
    if (count < kReceiveFillLimit) return kReceiveFillLimit - count;
    s.rx_room.wait(lock);
  }
}

// Room to receive into: what the ring can take now.
uint32_t room_to_fill(CallerRecord& record) {
  std::unique_lock<std::mutex> lock(node_service(record.node).rx_lock);
  return wait_for_room(record, lock);
}

// Puts what was received into the ring, waiting for room when the host has
// not read enough yet. False when the call ended first (the bytes are
// dropped with it).
bool commit(CallerRecord& record, const uint8_t* data, uint32_t length) {
  NodeService& s = node_service(record.node);
  TelnetRing& rx = telnet_node(record.node).rx;
  std::unique_lock<std::mutex> lock(s.rx_lock);
  while (length > 0) {
    const uint32_t room = wait_for_room(record, lock);
    if (room == 0) return false;
    uint8_t* block = ring_block(rx);
    uint32_t w = ring_load(rx.write_pos);
    const uint32_t take = std::min(room, length);
    for (uint32_t done = 0; done < take;) {
      const uint32_t piece = std::min(take - done, kTelnetRingSize - w);
      std::memcpy(block + w, data + done, piece);
      done += piece;
      w = ring_next(w, piece);
    }
    ring_store(rx.write_pos, w);
    ring_store(rx.count, ring_load(rx.count) + take);
    data += take;
    length -= take;
  }
  return true;
}

void receiver_exit(const std::shared_ptr<CallerRecord>& record) {
  if (take_own_socket(*record)) wake_node_threads(record->node);
  // The first of the two to end wakes the sender, which then finds the node
  // neither connected nor ringing and ends as well.
  if (caller_thread_ended(record, CallerThread::Receiver)) record->wake.release(1);
}

}  // namespace

int run_receiver(std::shared_ptr<CallerRecord> record) {
  const int node = record->node;
  std::vector<uint8_t> buffer(kTelnetRingSize);
  for (;;) {
    const uint32_t room = room_to_fill(*record);
    if (room == 0) break;
    ssize_t k = ::recv(record->socket, buffer.data(), room, 0);
    const int recv_errno = k < 0 ? errno : 0;
    const int error = k < 0 ? platform::socket_error_from_errno(recv_errno) : 0;
    // The host hung up meanwhile: whatever just came is dropped.
    if (!call_up(node)) break;
    if (k < 0) {
      if (recv_errno == EINTR) continue;  // a signal, not a cancelled call
      if (error != platform::kWSAECONNABORTED) log_telnet_event(kReadError, error, false);
      if (drops_line(error)) log_node_line(kDisconnectedAfterError, node);
      drop_call(*record);
      break;
    }
    if (k == 0) {
      // The caller closed the connection.
      drop_call(*record);
      log_node_line(kDisconnectedNormally, node);
      break;
    }
    if (!commit(*record, buffer.data(), uint32_t(k))) break;
    signal_node_input(node);
  }
  receiver_exit(record);
  return 0;
}

void receiver_fault(const std::shared_ptr<CallerRecord>& record) {
  const int node = record->node;
  node_service(node).pending_wake = 0;
  drop_call(*record);
  if (caller_thread_ended(record, CallerThread::Receiver)) record->wake.release(1);
  platform::message_box(nullptr, kReceiverCrashed, kDriverCaption);
}

}  // namespace corvane::linedrv
