// The modem a telnet node plays for the host: the telnet branches of the
// port operations (open, shutdown, carrier, ring, receive ready, read and
// write), with AT answered "OK", the caller announced "RING", the answer
// "CONNECT 57600" and the hang-up "+++". Node numbers 0..255.
#pragma once
#include <cstdint>

namespace corvane::linedrv {

constexpr char kOkText[] = "\nOK\r\n";
constexpr char kConnectText[] = "\r\nCONNECT 57600\r\n";
constexpr int32_t kConnectResult = 17;   // the message without its zero byte
constexpr uint32_t kConnectMapSize = 30;  // what the connect maps of the host's buffer
constexpr char kHangUpText[] = "+++";
constexpr char kConnectLine[] = "    Connect to TELN%d.\r\n";
constexpr char kLoggedOff[] = "TELN%d Logged off and disconnected\r\n";
// How long a hang-up lets the sender pass on what the host wrote before it.
constexpr int kHangUpDrainMs = 1000;

int32_t modem_open_node(int node);
void modem_shutdown_node(int node);
int32_t modem_carrier(int node);
int32_t modem_ring(int node);
int32_t modem_receive_ready(int node);
int32_t modem_read_char(int node);
int32_t modem_read_block(int node, int32_t count, void* caller_buffer);
int32_t modem_write_block(int node, int32_t count, const void* caller_buffer);
int32_t modem_transmit_bytes_available(int node);

}  // namespace corvane::linedrv
