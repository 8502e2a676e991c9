// The telnet client: outgoing telnet connections, numbered 0 to 255 by
// their own connection index, independent of the server's nodes. Each has
// its two 4096-byte rings and two threads that move bytes between them and
// its socket; the host only moves bytes between its buffers and the rings.
#pragma once
#include <cstdint>

namespace corvane::linedrv {

constexpr int kClientConnections = 256;

// Results of client_connect besides the index.
constexpr int32_t kClientAllTaken = -2;
constexpr int32_t kClientConnectFailed = -3;
constexpr int32_t kClientNotDotted = -4;
constexpr int32_t kClientNoMemory = -5;
constexpr int32_t kClientNoSocket = -10;

// How long a disconnect gives the connection's threads to end.
constexpr int kClientDisconnectWaitMs = 500;

constexpr char kFailedSenderOut[] = "Failed to create SenderOut Thread";
constexpr char kFailedReceiverOut[] = "Failed to create ReceiverOut Thread";
constexpr char kSenderOutCrashed[] = "TCP/IP SenderOut Thread crashed!";
constexpr char kReceiverOutCrashed[] = "TCP/IP ReceiverOut Thread crashed!";

// Connects to a dotted IPv4 address (leading blanks skipped; no name is
// looked up) at the TCP port, waiting on the calling thread until the
// connection is made or refused, and sends IAC WILL SUPPRESS-GO-AHEAD
// first. Runs the telnet start-up. Result: the lowest free connection
// index, or one of the codes above.
int32_t client_connect(const char* address, int32_t port);

// Every operation below refuses an index outside 0 to 255.

// 1 while connected. A connection whose far side has left (or whose socket
// failed) is disconnected first, which frees its index.
int32_t client_is_connected(int32_t index);
// The ours flags of the option negotiation (client_options.h), 0 for a bad index.
int32_t client_option(int32_t index);
// Puts data into the transmit ring (255 doubled) and wakes the sender:
// bytes taken, fewer when the ring is full; -1 when not connected.
int32_t client_send(int32_t index, const uint8_t* data, int32_t count);
// Takes data from the receive ring, answering the far side's telnet
// commands on the way: bytes delivered; -1 when not connected.
int32_t client_receive(int32_t index, uint8_t* destination, int32_t count);
// Ends the connection: shuts its socket down, gives the threads 500 ms on
// the clock to end (and waits for them), frees the rings and the index.
// 1, or 0 for a bad index. Calls for an index that is free, or that
// another call is disconnecting, change nothing more.
int32_t client_disconnect(int32_t index);

// The unload's stop: every connection ended at once, its threads waited
// for, its rings freed, every index free.
void stop_telnet_clients();

}  // namespace corvane::linedrv
