// The receiver thread of a telnet connection: receives from the socket and
// puts the bytes into the link's receive ring, waiting while the ring is full.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "linedrv/line/module.h"
#include "linedrv/line/port_table.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/link_threads.h"
#include "linedrv/telnet/ring_access.h"
#include "linedrv/telnet/telnet_link.h"
#include "platform/message_box.h"
#include "platform/socket_errors.h"

namespace corvane::linedrv {
namespace {

// The call this receiver serves is over: its side says so (the host hung
// up, shut the node down or disconnected), or the socket is no longer this
// connection's.
bool call_over(const CallerRecord& record) {
  return !record.link.up() || record.link.socket->load() != record.socket;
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
  TelnetLink& link = record.link;
  TelnetRing& rx = *link.rx;
  for (;;) {
    if (call_over(record) || ring_block(rx) == nullptr) return 0;
    const uint32_t count = ring_load(rx.count);
    if (count < kReceiveFillLimit) return kReceiveFillLimit - count;
    link.rx_room.wait(lock);
  }
}

// Room to receive into: what the ring can take now.
uint32_t room_to_fill(CallerRecord& record) {
  std::unique_lock<std::mutex> lock(record.link.rx_lock);
  return wait_for_room(record, lock);
}

// Puts what was received into the ring, waiting for room when the host has
// not read enough yet. False when the call ended first (the bytes are
// dropped with it).
bool commit(CallerRecord& record, const uint8_t* data, uint32_t length) {
  TelnetLink& link = record.link;
  TelnetRing& rx = *link.rx;
  std::unique_lock<std::mutex> lock(link.rx_lock);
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
  if (take_own_socket(*record)) wake_link_threads(record->link);
  pass_exit_gate();
  // The first of the two to end wakes the sender, which then finds the call
  // over and ends as well.
  if (caller_thread_ended(record, CallerThread::Receiver)) record->wake.release(1);
}

}  // namespace

int run_receiver(std::shared_ptr<CallerRecord> record) {
  TelnetLink& link = record->link;
  std::vector<uint8_t> buffer(kTelnetRingSize);
  for (;;) {
    const uint32_t room = room_to_fill(*record);
    if (room == 0) break;
    ssize_t k = ::recv(record->socket, buffer.data(), room, 0);
    const int recv_errno = k < 0 ? errno : 0;
    const int error = k < 0 ? platform::socket_error_from_errno(recv_errno) : 0;
    // The host ended the call meanwhile: whatever just came is dropped.
    if (!link.up()) break;
    if (k < 0) {
      if (recv_errno == EINTR) continue;  // a signal, not a cancelled call
      link.receive_failed(*record, error);
      break;
    }
    if (k == 0) {
      link.far_end_closed(*record);
      break;
    }
    if (!commit(*record, buffer.data(), uint32_t(k))) break;
    link.input_arrived();
  }
  receiver_exit(record);
  return 0;
}

void receiver_fault(const std::shared_ptr<CallerRecord>& record) {
  TelnetLink& link = record->link;
  link.forget_wake();
  link.drop(*record);
  if (caller_thread_ended(record, CallerThread::Receiver)) record->wake.release(1);
  platform::message_box(nullptr, link.texts->receiver_crashed, kDriverCaption);
}

}  // namespace corvane::linedrv
