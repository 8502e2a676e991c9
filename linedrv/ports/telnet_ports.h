// The telnet-node branches of the core port operations.
#pragma once
#include <cstdint>

namespace corvane::linedrv {

// The node-open steps: start-up, open flag, highest node, ring blocks.
// 1 open, 0 when the ring blocks cannot be had.
int32_t telnet_open_node(int index);
// Tears an open node down: socket, flags, rings.
void telnet_shutdown_node(int index);
int32_t telnet_carrier(int index);
int32_t telnet_ring(int index);
int32_t telnet_receive_ready(int index);
int32_t telnet_read_char(int index);
int32_t telnet_read_block(int index, int32_t count, void* caller_buffer);
int32_t telnet_write_block(int index, int32_t count, const void* caller_buffer);
int32_t telnet_transmit_bytes_available(int index);

}  // namespace corvane::linedrv
