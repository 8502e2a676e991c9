// The core port operations of the driver interface, behind the exports.
#pragma once
#include <cstdint>

namespace corvane::linedrv {

constexpr int32_t kDllVersion = 5;
constexpr int32_t kSizeofPort = 176;
constexpr int32_t kSizeofWindata = 20000;
constexpr int kOpenBackspaces = 10;
constexpr uint8_t kBackspace = 8;

int32_t open_port(int32_t port, int32_t baud);
int32_t open_port_hot(int32_t port, int32_t line_value);
void close_port(int32_t port);
void close_port_hot(int32_t port);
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
