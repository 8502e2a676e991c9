// The telnet-node branches of the core port operations: each hands the node
// to the telnet service's modem (linedrv/telnet/modem_ports.h).
#include "linedrv/ports/telnet_ports.h"

#include "linedrv/line/port_table.h"
#include "linedrv/telnet/modem_ports.h"

namespace corvane::linedrv {
namespace {

// Telnet indexes follow the serial lines in the port table, so index kSerialLines + 3 gives node
// 3.
int node_of(int index) { return index - kSerialLines; }

}  // namespace

// Nothing here checks that the index is a telnet one, so callers must test it first; the result is
// whatever the modem answers for the node.
int32_t telnet_open_node(int index) { return modem_open_node(node_of(index)); }
void telnet_shutdown_node(int index) { modem_shutdown_node(node_of(index)); }
int32_t telnet_carrier(int index) { return modem_carrier(node_of(index)); }
int32_t telnet_ring(int index) { return modem_ring(node_of(index)); }
int32_t telnet_receive_ready(int index) { return modem_receive_ready(node_of(index)); }
int32_t telnet_read_char(int index) { return modem_read_char(node_of(index)); }
// Unlike the serial branch in driver_ports.cpp, the count is not checked and the buffer is not
// mapped here: the modem gets the caller's pointer and count as given.
int32_t telnet_read_block(int index, int32_t count, void* caller_buffer) {
  return modem_read_block(node_of(index), count, caller_buffer);
}
int32_t telnet_write_block(int index, int32_t count, const void* caller_buffer) {
  return modem_write_block(node_of(index), count, caller_buffer);
}
int32_t telnet_transmit_bytes_available(int index) { return modem_transmit_bytes_available(node_of(index)); }

}  // namespace corvane::linedrv
