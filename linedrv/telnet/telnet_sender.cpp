// The sender thread of a telnet caller: waits to be woken, then sends the
// transmit ring's contents one contiguous piece at a time.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <vector>

#include "linedrv/line/module.h"
#include "linedrv/line/port_table.h"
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

constexpr char kSendError[] = "    Error %s occured in TelnetIn Send\r\n";

// Takes the next contiguous piece out of the transmit ring into the
// sender's own buffer: from the read position up to the write position, or
// up to the end of the ring. The bytes leave the ring here, before the
// socket call, so that a ring emptied or cleared meanwhile is never
// accounted twice and never sent twice.
uint32_t take_piece(CallerRecord& record, uint8_t* piece) {
  NodeService& s = node_service(record.node);
  TelnetRing& tx = telnet_node(record.node).tx;
  std::lock_guard<std::mutex> lock(s.tx_lock);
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
  if (!after_error) node_service(record->node).pending_wake = 0;
  record->sending = false;
  if (take_own_socket(*record)) wake_node_threads(record->node);
  caller_thread_ended(record, CallerThread::Sender);
}

// A send failed: the line is dropped. When the host hung up meanwhile, the
// failure is the hang-up's and nothing is logged.
void send_failed(const std::shared_ptr<CallerRecord>& record, int error) {
  const int node = record->node;
  node_service(node).pending_wake = 1;
  if (call_up(node)) {
    log_telnet_event(kSendError, error, false);
    if (drops_line(error)) log_node_line(kDisconnectedAfterError, node);
  }
  drop_call(*record);
}

}  // namespace

bool call_up(int node) {
  const TelnetNode& n = telnet_node(node);
  // Read without the record mutex, so the order matters. The answer raises
  // connected before it clears ringing; read the other way round, a thread
  // paused between the two reads while the host answers would find both
  // clear, end a call that is up and lose the caller.
  return n.ring_pending.load() != 0 || n.connected.load() != 0;
}

bool drops_line(int error) {
  return error == platform::kWSAESHUTDOWN || error == platform::kWSAENOTSOCK ||
         error == platform::kWSAEBADF || error == platform::kWSAEINTR;
}

void log_node_line(const char* format, int node) {
  char text[80];
  std::snprintf(text, sizeof text, format, node + 1);
  log_telnet_record(text);
}

int run_sender(std::shared_ptr<CallerRecord> record) {
  const int node = record->node;
  NodeService& s = node_service(node);
  std::vector<uint8_t> piece(kTelnetRingSize);
  for (;;) {
    if (!call_up(node)) break;
    if (!record->wake.wait(-1)) {
      telnet_node(node).connected = 0;
      break;
    }
    for (;;) {
      const uint32_t k = take_piece(*record, piece.data());
      if (k == 0) break;
      signal_node_output(node);  // room in the ring for a waiting transfer
      const int error = send_piece(record->socket, piece.data(), k);
      record->sending = false;
      if (error != 0) {
        send_failed(record, error);
        sender_exit(record, true);
        return 0;
      }
    }
    s.pending_wake = 1;
  }
  sender_exit(record, false);
  return 0;
}

void sender_fault(const std::shared_ptr<CallerRecord>& record) {
  const int node = record->node;
  node_service(node).pending_wake = 0;
  record->sending = false;
  drop_call(*record);
  caller_thread_ended(record, CallerThread::Sender);
  platform::message_box(nullptr, kSenderCrashed, kDriverCaption);
}

}  // namespace corvane::linedrv
