// The telnet server's per-node table, and what the server decides for its
// callers' threads: when a call is over, what a failure logs, who is told.
#include "linedrv/telnet/node_service.h"

#include <array>
#include <cstdio>

#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/telnet_log.h"
#include "linedrv/telnet/transfer_signals.h"
#include "platform/never_destroyed.h"
#include "platform/socket_errors.h"

namespace corvane::linedrv {
namespace {

constexpr char kSendError[] = "    Error %s occured in TelnetIn Send\r\n";
constexpr char kReadError[] = "    Error %s occured in TelnetIn Read\r\n";

constexpr LinkTexts kNodeTexts{kFailedSender, kFailedReceiver, kSenderCrashed, kReceiverCrashed};

struct NodeTable {
  NodeTable() {
    for (int n = 0; n < kTelnetNodes; ++n)
      nodes[n].bind(n, &telnet_node(n).tx, &telnet_node(n).rx, &server_socket(n), &kNodeTexts);
  }
  std::array<NodeService, kTelnetNodes> nodes;
};

// Never destroyed: caller threads wait on the nodes' locks and conditions
// until the unload step has ended them, which runs after the C++ exit steps
// when the process ends.
NodeTable& table() {
  static platform::NeverDestroyed<NodeTable> instance;
  return *instance;
}

// Logs "TELN%d ..." for the node.
void log_node_line(const char* format, int node) {
  char text[80];
  std::snprintf(text, sizeof text, format, node + 1);
  log_telnet_record(text);
}

}  // namespace

NodeService& node_service(int node) { return table().nodes[static_cast<unsigned>(node) % kTelnetNodes]; }

bool call_up(int node) {
  const TelnetNode& n = telnet_node(node);
  // Read without the record mutex, so the order matters. The answer raises
  // connected before it clears ringing; read the other way round, a thread
  // paused between the two reads while the host answers would find both
  // clear, end a call that is up and lose the caller.
  return n.ring_pending.load() != 0 || n.connected.load() != 0;
}

bool drops_line(int error) {
  return error == platform::kWSAESHUTDOWN || error == platform::kWSAENOTSOCK ||
         error == platform::kWSAEBADF || error == platform::kWSAEINTR;
}

bool NodeService::up() const { return call_up(index); }

// Connected and ringing cleared and the socket taken, at once with respect
// to the host's answer, then both threads woken.
void NodeService::drop(const CallerRecord& record) {
  TelnetNode& n = telnet_node(index);
  {
    std::lock_guard<std::mutex> lock(record_mutex);
    if (n.connected.load() != 0) end_unseen = true;
    n.connected = 0;
    n.ring_pending = 0;
    take_own_socket(record);
  }
  wake_link_threads(*this);
}

// The line is dropped. When the host hung up meanwhile, the failure is the
// hang-up's and nothing is logged.
void NodeService::send_failed(const CallerRecord& record, int error) {
  pending_wake = 1;
  if (call_up(index)) {
    log_telnet_event(kSendError, error, false);
    if (drops_line(error)) log_node_line(kDisconnectedAfterError, index);
  }
  drop(record);
}

void NodeService::receive_failed(const CallerRecord& record, int error) {
  if (error != platform::kWSAECONNABORTED) log_telnet_event(kReadError, error, false);
  if (drops_line(error)) log_node_line(kDisconnectedAfterError, index);
  drop(record);
}

void NodeService::far_end_closed(const CallerRecord& record) {
  drop(record);
  log_node_line(kDisconnectedNormally, index);
}

void NodeService::sender_idle() { pending_wake = 1; }
void NodeService::forget_wake() { pending_wake = 0; }
// Room in the ring for a waiting transfer; bytes for it.
void NodeService::output_taken() { signal_node_output(index); }
void NodeService::input_arrived() { signal_node_input(index); }

}  // namespace corvane::linedrv
