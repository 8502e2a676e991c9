// The port operations of the driver interface by port number, behind the
// exports.
#pragma once
#include <cstdint>

namespace corvane::linedrv {

struct PortObject;

constexpr int kOpenBackspaces = 10;
constexpr uint8_t kBackspace = 8;

// The opens: 1 at once for a port without a device; for a serial line 1
// only when its port object stands open, else 0; for a telnet node what its
// modem answers (the hot open refuses one).
int32_t open_port(int32_t port, int32_t baud);
int32_t open_port_hot(int32_t port, int32_t line_value);
void close_port(int32_t port);
void close_port_hot(int32_t port);
// A close in two steps, for a line whose object must outlive the close (a
// transfer's worker still holds it): the serial line's object taken out of
// the table, so that the line reads as closed (nullptr when it is not an
// open serial line), and later closed as close_port or close_port_hot
// would.
PortObject* take_serial_object(int32_t port);
void close_port_object(PortObject* p);
void close_port_object_hot(PortObject* p);
void shutdown_node(int32_t port);
int32_t port_carrier(int32_t port);
int32_t port_ring(int32_t port);
int32_t port_receive_ready(int32_t port);
int32_t port_read_char(int32_t port);
int32_t port_read_block(int32_t port, int32_t count, void* buffer);
int32_t port_write_block(int32_t port, int32_t count, const void* buffer);
int32_t port_transmit_bytes_available(int32_t port);
int32_t time_secs();

}  // namespace corvane::linedrv
