// Per-node state of the telnet server kept beside the core's node record:
// the node's telnet link (rings, locks, caller record, threads) with what
// the server decides for its callers' threads, the pending-wake flag, the
// transfer mark and the counters a transfer sleeps on, and the CONNECT
// message in delivery.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "linedrv/line/port_table.h"
#include "linedrv/telnet/telnet_link.h"

namespace corvane::linedrv {

// The CONNECT message with its terminating zero; kConnectDone means no part
// of it waits for the host.
constexpr int32_t kConnectMessageBytes = 18;
constexpr int32_t kConnectDone = kConnectMessageBytes;

constexpr char kSenderCrashed[] = "TCP/IP Sender Thread crashed!";
constexpr char kReceiverCrashed[] = "TCP/IP Receiver Thread crashed!";
constexpr char kFailedSender[] = "Failed to create Sender Thread";
constexpr char kFailedReceiver[] = "Failed to create Receiver Thread";
constexpr char kDisconnectedAfterError[] = "TELN%d disconnected after error\r\n";
constexpr char kDisconnectedNormally[] = "TELN%d disconnected normally \r\n";

struct NodeService : TelnetLink {
  std::atomic<int32_t> pending_wake{0};
  std::atomic<int32_t> transfer_mark{0};
  // Bytes of the CONNECT message already handed to the host.
  std::atomic<int32_t> connect_delivered{kConnectDone};
  // An answered call ended from the caller's side (or the line failed) and
  // the host has not yet looked at the carrier or the ring since: its next
  // block read does not answer a new caller, who is meant for a host that
  // knows the last call is over.
  std::atomic<bool> end_unseen{false};

  // The counters a transfer on the node sleeps on (transfer_signals.h);
  // -1 while none holds them. A leaf lock: nothing is taken under it.
  std::mutex signal_lock;
  int input_signal = -1;
  int output_signal = -1;

  // A caller's threads: the call is up while the node rings or is connected.
  bool up() const override;
  void drop(const CallerRecord& record) override;
  void send_failed(const CallerRecord& record, int error) override;
  void receive_failed(const CallerRecord& record, int error) override;
  void far_end_closed(const CallerRecord& record) override;
  void sender_idle() override;
  void forget_wake() override;
  void output_taken() override;
  void input_arrived() override;
};

NodeService& node_service(int node);  // node 0..255

// Whether the node's call is still up (connected or ringing).
bool call_up(int node);
// Whether a socket error number ends the line with "disconnected after error".
bool drops_line(int socket_error);

}  // namespace corvane::linedrv
