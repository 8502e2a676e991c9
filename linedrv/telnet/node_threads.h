// A telnet caller's two threads: the sender empties the node's transmit ring
// onto the caller's socket, the receiver fills the receive ring from it.
#pragma once
#include <memory>

namespace corvane::linedrv {

struct CallerRecord;

constexpr char kSenderCrashed[] = "TCP/IP Sender Thread crashed!";
constexpr char kReceiverCrashed[] = "TCP/IP Receiver Thread crashed!";
constexpr char kDisconnectedAfterError[] = "TELN%d disconnected after error\r\n";
constexpr char kDisconnectedNormally[] = "TELN%d disconnected normally \r\n";

// Thread bodies; each holds the record until it ends.
int run_sender(std::shared_ptr<CallerRecord> record);
int run_receiver(std::shared_ptr<CallerRecord> record);
// What a fault inside a body leaves to do (run on the faulting thread).
void sender_fault(const std::shared_ptr<CallerRecord>& record);
void receiver_fault(const std::shared_ptr<CallerRecord>& record);

// Whether the node's call is still up (connected or ringing).
bool call_up(int node);
// Whether a socket error number ends the line with "disconnected after error".
bool drops_line(int socket_error);
// Logs "TELN%d ..." for the node.
void log_node_line(const char* format, int node);

}  // namespace corvane::linedrv
