// Per-node state of the telnet service kept beside the core's node record:
// the ring locks, the pending-wake flag, the transfer mark and the counters
// a transfer sleeps on, the current caller record, the node's two threads
// and the CONNECT message in delivery.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "linedrv/line/port_table.h"

namespace corvane::platform {
class Thread;
}

namespace corvane::linedrv {

struct CallerRecord;

// The CONNECT message with its terminating zero; kConnectDone means no part
// of it waits for the host.
constexpr int32_t kConnectMessageBytes = 18;
constexpr int32_t kConnectDone = kConnectMessageBytes;

struct NodeService {
  // Lock order: record_mutex, then rx_lock, then tx_lock. Nobody takes the
  // record mutex while holding a ring lock, nor the receive lock while
  // holding the transmit lock.
  //
  // The two ring locks live as long as the node, not only while a caller is
  // there: a host reading a node at the moment the listener gives it a
  // caller must not race the listener's RING text.
  std::mutex tx_lock;
  std::mutex rx_lock;
  // With rx_lock: the receiver waits here while the receive ring is full.
  std::condition_variable rx_room;

  std::atomic<int32_t> pending_wake{0};
  std::atomic<int32_t> transfer_mark{0};
  // Bytes of the CONNECT message already handed to the host.
  std::atomic<int32_t> connect_delivered{kConnectDone};

  // The counters a transfer on the node sleeps on (transfer_signals.h);
  // -1 while none holds them. A leaf lock: nothing is taken under it.
  std::mutex signal_lock;
  int input_signal = -1;
  int output_signal = -1;

  std::mutex record_mutex;               // guards record
  std::shared_ptr<CallerRecord> record;  // none while no caller thread runs

  // Touched only by the listener, and by the service's stop once the
  // listener has ended.
  std::unique_ptr<platform::Thread> sender_thread;
  std::unique_ptr<platform::Thread> receiver_thread;
};

NodeService& node_service(int node);  // node 0..255

}  // namespace corvane::linedrv
