// The telnet-node branches of the core port operations.
//
// Opening a node and shutting it down work on the node's records here. The
// node's data path and modem conversation (carrier, reading and writing the
// rings with telnet command handling, the AT commands) belong to the telnet
// service; until it fills them in, those branches answer as for a node that
// is not open.
#include "linedrv/core/telnet_ports.h"

#include <new>

#include "linedrv/core/port_object.h"
#include "linedrv/core/port_table.h"
#include "linedrv/core/socket_tables.h"
#include "linedrv/core/telnet_startup.h"

namespace corvane::linedrv {
namespace {

uint8_t* new_ring_block() {
  if (!allocation_allowed()) return nullptr;
  return new (std::nothrow) uint8_t[kTelnetRingSize]();
}

void empty_ring(TelnetRing& ring) { ring.write_pos = ring.read_pos = ring.count = 0; }

}  // namespace

int32_t telnet_open_node(int index) {
  const int node = index - kSerialLines;
  TelnetNode& n = telnet_node(node);
  if (n.open.load() != 0) return 1;
  run_telnet_startup();
  n.open = 1;
  raise_highest_node(node + 1);
  if (n.tx.block != nullptr) return 1;
  uint8_t* tx = new_ring_block();
  if (tx == nullptr) {
    n.open = 0;
    return 0;
  }
  uint8_t* rx = new_ring_block();
  if (rx == nullptr) {
    delete[] tx;
    n.open = 0;
    return 0;
  }
  n.tx = TelnetRing{tx, 0, 0, 0};
  n.rx = TelnetRing{rx, 0, 0, 0};
  return 1;
}

void telnet_shutdown_node(int index) {
  const int node = index - kSerialLines;
  TelnetNode& n = telnet_node(node);
  close_socket_entry(server_socket(node));
  n.open = 0;
  n.connected = 0;
  // The socket library's release for this node comes with the socket service.
  empty_ring(n.tx);
  empty_ring(n.rx);
  n.ring_pending = 0;
  delete[] n.tx.block;
  delete[] n.rx.block;
  n.tx.block = nullptr;
  n.rx.block = nullptr;
}

int32_t telnet_ring(int index) {
  return telnet_node(index - kSerialLines).ring_pending.load() != 0 ? 1 : 0;
}

int32_t telnet_receive_ready(int index) {
  const TelnetRing& rx = telnet_node(index - kSerialLines).rx;
  return rx.read_pos != rx.write_pos ? 1 : 0;
}

int32_t telnet_transmit_bytes_available(int index) {
  const TelnetRing& tx = telnet_node(index - kSerialLines).tx;
  int32_t used = static_cast<int32_t>(tx.write_pos) - static_cast<int32_t>(tx.read_pos);
  if (used < 0) used += static_cast<int32_t>(kTelnetRingSize);
  if (used > static_cast<int32_t>(kTelnetRingSize) - 1) used = kTelnetRingSize - 1;
  return static_cast<int32_t>(kTelnetRingSize) - 1 - used;
}

// Filled in by the telnet service (modem emulation and telnet buffers).
int32_t telnet_carrier(int) { return 0; }
int32_t telnet_read_char(int) { return 0; }
int32_t telnet_read_block(int, int32_t, void*) { return 0; }
int32_t telnet_write_block(int, int32_t, const void*) { return 0; }

}  // namespace corvane::linedrv
