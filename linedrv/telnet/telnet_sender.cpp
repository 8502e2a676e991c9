// The sender thread of a telnet connection: waits to be woken, then sends
// the transmit ring's contents one contiguous piece at a time.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// Takes the next contiguous piece out of the transmit ring into the
// sender's own buffer: from the read position up to the write position, or
// up to the end of the ring. The bytes leave the ring here, before the
// socket call, so that a ring emptied or cleared meanwhile is never
// accounted twice and never sent twice.
uint32_t take_piece(CallerRecord& record, uint8_t* piece) {
  TelnetLink& link = record.link;
  TelnetRing& tx = *link.tx;
  std::lock_guard<std::mutex> lock(link.tx_lock);
  uint8_t* block = ring_block(tx);
  const uint32_t count = ring_load(tx.count);
  if (block == nullptr || count == 0) return 0;
  // Marked before the count drops, so that whoever sees the ring empty
  // also sees the bytes still on their way.
  record.sending = true;
  const uint32_t r = ring_load(tx.read_pos);
  const uint32_t k = std::min(count, kTelnetRingSize - r);
  std::memcpy(piece, block + r, k);
  ring_store(tx.read_pos, ring_next(r, k));
  ring_store(tx.count, count - k);
  return k;
}

// Sends all of a piece; 0, or the socket error number.
int send_piece(int socket, const uint8_t* piece, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::send(socket, piece + done, length - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::socket_error_from_errno(errno);
    }
    done += uint32_t(n);
  }
  return 0;
}

void sender_exit(const std::shared_ptr<CallerRecord>& record, bool after_error) {
  TelnetLink& link = record->link;
  if (!after_error) link.forget_wake();
  record->sending = false;
  if (take_own_socket(*record)) wake_link_threads(link);
  pass_exit_gate();
  caller_thread_ended(record, CallerThread::Sender);
}

}  // namespace

int run_sender(std::shared_ptr<CallerRecord> record) {
  TelnetLink& link = record->link;
  std::vector<uint8_t> piece(kTelnetRingSize);
  for (;;) {
    if (!link.up()) break;
    if (!record->wake.wait(-1)) {
      link.drop(*record);
      break;
    }
    for (;;) {
      const uint32_t k = take_piece(*record, piece.data());
      if (k == 0) break;
      link.output_taken();
      const int error = send_piece(record->socket, piece.data(), k);
      record->sending = false;
      if (error != 0) {
        link.send_failed(*record, error);
        sender_exit(record, true);
        return 0;
      }
    }
    link.sender_idle();
  }
  sender_exit(record, false);
  return 0;
}

void sender_fault(const std::shared_ptr<CallerRecord>& record) {
  TelnetLink& link = record->link;
  link.forget_wake();
  record->sending = false;
  link.drop(*record);
  caller_thread_ended(record, CallerThread::Sender);
  platform::message_box(nullptr, link.texts->sender_crashed, kDriverCaption);
}

}  // namespace corvane::linedrv
