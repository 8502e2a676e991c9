// The telnet branches of the port operations: the modem dialogue on a node.
#include "linedrv/telnet/modem_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "linedrv/line/bridge.h"
#include "linedrv/line/port_table.h"
#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/telnet_log.h"
#include "linedrv/telnet/telnet_startup.h"
#include "linedrv/telnet/telnet_service.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/node_rings.h"
#include "linedrv/telnet/node_service.h"
#include "linedrv/telnet/ring_access.h"
#include "platform/clock.h"
#include "platform/sockets.h"

namespace corvane::linedrv {
namespace {

constexpr char kCallerAddress[] = "Remote caller IP address: %3d.%3d.%3d.%3d\r\n";
constexpr uint8_t kWillEcho[3] = {kIac, kWill, kOptionEcho};
constexpr int kDrainStepMs = 5;

void log_connect(int node, int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (socket < 0 || ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET)
    return;
  const uint32_t a = ntohl(address.sin_addr.s_addr);
  char line[80];
  std::snprintf(line, sizeof line, kCallerAddress, int(a >> 24), int((a >> 16) & 255), int((a >> 8) & 255),
                int(a & 255));
  char second[80];
  std::snprintf(second, sizeof second, kConnectLine, node + 1);
  log_telnet_record(line, second);
}

// Hands the host the next part of the CONNECT message; the zero byte goes
// only when the whole message and it fit. Result: message bytes delivered.
int32_t deliver_connect(int node, int32_t count, void* caller_buffer) {
  NodeService& s = node_service(node);
  const int32_t delivered = s.connect_delivered.load();
  if (delivered >= kConnectDone || count <= 0) return 0;
  const uint32_t map_size = std::min<uint32_t>(uint32_t(count), kConnectMapSize);
  MappedBuffer buffer(caller_buffer, map_size);
  if (!buffer) return 0;
  const int32_t left = kConnectMessageBytes - delivered;  // with the zero byte
  const int32_t copied = std::min(left, count);
  std::memcpy(buffer.get(), kConnectText + delivered, size_t(copied));
  s.connect_delivered = delivered + copied >= kConnectResult ? kConnectDone : delivered + copied;
  return std::min(copied, kConnectResult - delivered);
}

// A ringing node becomes connected, unless its caller has just left: the
// test and the change are one step for the caller's threads, which drop a
// call under the same lock. Ringing is cleared only later, in connect(), so
// that the call never looks ended to threads that read the two flags
// without the lock (call_up()).
std::shared_ptr<CallerRecord> begin_connect(int node) {
  TelnetNode& n = telnet_node(node);
  NodeService& s = node_service(node);
  std::lock_guard<std::mutex> lock(s.record_mutex);
  if (n.ring_pending.load() == 0 || n.connected.load() != 0 || s.record == nullptr) return nullptr;
  n.connected = 1;
  return s.record;
}

// The host answers a ringing node with its first block read; the node has
// just become connected to the caller of `record`. Result: message bytes
// delivered, 0 when the caller left before the answer was complete.
int32_t connect(int node, const std::shared_ptr<CallerRecord>& record, int32_t count, void* caller_buffer) {
  TelnetNode& n = telnet_node(node);
  NodeService& s = node_service(node);
  // The record keeps the caller's descriptor open while it is used here.
  log_connect(node, record->socket);
  if (record->socket >= 0) {
    // Lingering off, urgent data inline; failures change nothing.
    const linger graceful{0, 0};
    const int on = 1;
    ::setsockopt(record->socket, SOL_SOCKET, SO_LINGER, &graceful, sizeof graceful);
    ::setsockopt(record->socket, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
  }
  {
    // One step for the listener and the caller's threads: a caller that
    // left meanwhile, or the next caller on the node, is left alone.
    std::lock_guard<std::mutex> lock(s.record_mutex);
    if (s.record != record || n.connected.load() == 0) return 0;
    empty_node_rings(node);
    s.pending_wake = 0;
    s.transfer_mark = 0;
    telnet_write_quiet(node, kWillEcho, 3, true);
    n.ring_pending = 0;
    s.connect_delivered = 0;
  }
  wake_sender(node);
  return deliver_connect(node, count, caller_buffer);
}

// Waits (a bounded time) until the sender has passed on everything the
// host wrote, so that a farewell written just before "+++" reaches the caller.
void drain_transmit_ring(int node, CallerRecord& record) {
  platform::Timeout limit(kHangUpDrainMs);
  for (;;) {
    if (transmit_count(node) == 0 && !record.sending.load()) return;
    {
      std::lock_guard<std::mutex> lock(record.exit_mutex);
      if (!record.sender_running) return;
    }
    if (limit.expired()) return;
    platform::clock().sleep_ms(kDrainStepMs);
  }
}

// "+++" written while connected.
int32_t hang_up(int node, int32_t count) {
  TelnetNode& n = telnet_node(node);
  NodeService& s = node_service(node);
  // Held to the end: the answer below is queued while the ending threads
  // may already have let the record go.
  std::shared_ptr<CallerRecord> record = caller_record(node);
  if (record != nullptr) {
    record->wake.release(1);
    drain_transmit_ring(node, *record);
  }
  char line[80];
  std::snprintf(line, sizeof line, kLoggedOff, node + 1);
  log_telnet_record(line);
  {
    // Unless the node has meanwhile gone to the next caller. The flags go
    // first, so that the threads see a hang-up, not a caller leaving, when
    // their socket calls return.
    std::lock_guard<std::mutex> lock(s.record_mutex);
    if (s.record != record && s.record != nullptr) return count;
    n.connected = 0;
    n.ring_pending = 0;
    take_node_socket_locked(node);
    empty_node_rings(node);
    s.pending_wake = 0;
    s.connect_delivered = kConnectDone;
    s.end_unseen = false;
    if (record != nullptr) receive_queue_unchecked(node, kOkText);
  }
  wake_node_threads(node);
  return count;
}

// The buffer read as a text is exactly "+++" (looking no further than count).
bool is_hang_up(const uint8_t* data, int32_t count) {
  if (data == nullptr || count < 3) return false;
  if (std::memcmp(data, kHangUpText, 3) != 0) return false;
  return count == 3 || data[3] == 0;
}

}  // namespace

int32_t modem_open_node(int node) {
  TelnetNode& n = telnet_node(node);
  if (n.open.load() != 0) return 1;
  node_service(node).end_unseen = false;
  run_telnet_startup();
  // No caller could ever reach the node: the open fails, as a modem that
  // does not answer its AT would (TELNET_LISTENER_STATUS tells why).
  if (telnet_listener_failed()) return 0;
  raise_highest_node(node + 1);
  if (ring_block(n.tx) == nullptr) {
    // The blocks come before the open flag: the listener gives callers only
    // to open nodes, and it must find their rings there.
    uint8_t* tx = new_ring_block();
    if (tx == nullptr) return 0;
    uint8_t* rx = new_ring_block();
    if (rx == nullptr) {
      delete[] tx;
      return 0;
    }
    NodeService& s = node_service(node);
    std::lock_guard<std::mutex> rx_lock(s.rx_lock);
    std::lock_guard<std::mutex> tx_lock(s.tx_lock);
    set_ring_block(n.tx, tx);
    set_ring_block(n.rx, rx);
    empty_ring_positions(n.tx);
    empty_ring_positions(n.rx);
  }
  n.open = 1;
  return 1;
}

void modem_shutdown_node(int node) {
  TelnetNode& n = telnet_node(node);
  NodeService& s = node_service(node);
  {
    std::lock_guard<std::mutex> lock(s.record_mutex);
    n.open = 0;
    n.connected = 0;
    n.ring_pending = 0;
    take_node_socket_locked(node);
  }
  wake_node_threads(node);
  platform::ws_cleanup();
  {
    std::lock_guard<std::mutex> rx_lock(s.rx_lock);
    std::lock_guard<std::mutex> tx_lock(s.tx_lock);
    empty_ring_positions(n.tx);
    empty_ring_positions(n.rx);
    delete[] ring_block(n.tx);
    delete[] ring_block(n.rx);
    set_ring_block(n.tx, nullptr);
    set_ring_block(n.rx, nullptr);
    s.rx_room.notify_all();
  }
  s.pending_wake = 0;
  s.transfer_mark = 0;
  s.connect_delivered = kConnectDone;
  s.end_unseen = false;
}

int32_t modem_carrier(int node) {
  TelnetNode& n = telnet_node(node);
  if (n.connected.load() != 0) return 1;
  NodeService& s = node_service(node);
  s.end_unseen = false;  // the host now knows no call is up
  bool taken = false;
  {
    // Under the record's lock: the listener cannot give the node a caller
    // between the test and the close.
    std::lock_guard<std::mutex> lock(s.record_mutex);
    if (n.ring_pending.load() == 0 && n.connected.load() == 0) taken = take_node_socket_locked(node);
  }
  if (taken) wake_node_threads(node);
  return 0;
}

int32_t modem_ring(int node) {
  if (telnet_node(node).ring_pending.load() == 0) return 0;
  node_service(node).end_unseen = false;  // the host now knows a new call waits
  return 1;
}

int32_t modem_receive_ready(int node) {
  if (node_service(node).connect_delivered.load() < kConnectDone) return 1;
  // From the count: a full ring has equal positions and must still be read.
  return receive_count(node) > 0 ? 1 : 0;
}

int32_t modem_read_char(int node) {
  uint8_t byte = 0;
  int32_t got = 0;
  if (node_service(node).connect_delivered.load() < kConnectDone) got = deliver_connect(node, 1, &byte);
  else got = telnet_read(node, &byte, 1);
  return got == 1 ? int32_t(int8_t(byte)) : 0;
}

int32_t modem_read_block(int node, int32_t count, void* caller_buffer) {
  TelnetNode& n = telnet_node(node);
  if (n.open.load() == 0) return 0;
  // The read answers a ringing node, unless the host is still reading the
  // call before, whose end it has not seen: as a modem that takes no call
  // before it is told to answer, the node shows the ring instead.
  if (n.ring_pending.load() != 0 && n.connected.load() == 0 && !node_service(node).end_unseen.load()) {
    if (auto record = begin_connect(node)) return connect(node, record, count, caller_buffer);
  }
  if (node_service(node).connect_delivered.load() < kConnectDone)
    return deliver_connect(node, count, caller_buffer);
  if (count <= 0) return 0;
  MappedBuffer buffer(caller_buffer, uint32_t(count));
  if (!buffer) return 0;
  return telnet_read(node, static_cast<uint8_t*>(buffer.get()), count);
}

int32_t modem_write_block(int node, int32_t count, const void* caller_buffer) {
  TelnetNode& n = telnet_node(node);
  if (count < 0) count = 0;
  MappedBuffer buffer(caller_buffer, uint32_t(count));
  if (n.open.load() == 0) return 0;
  const auto* data = static_cast<const uint8_t*>(buffer.get());
  if (n.connected.load() != 0) {
    if (is_hang_up(data, count)) return hang_up(node, count);
    return telnet_write(node, data, count, false);
  }
  // Idle: an AT command is answered, everything else dropped.
  if (data != nullptr && count >= 2 && data[0] == 'A' && data[1] == 'T' && n.ring_pending.load() == 0)
    receive_queue(node, kOkText);
  return count;
}

int32_t modem_transmit_bytes_available(int node) { return ring_space_free(telnet_node(node).tx); }

}  // namespace corvane::linedrv
