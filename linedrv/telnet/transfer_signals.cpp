// The counters a transfer on a telnet node sleeps on, and their signalling
// by the node's receiver and sender threads.
#include "linedrv/telnet/transfer_signals.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "linedrv/telnet/node_service.h"

namespace corvane::linedrv {
namespace {

// A counter is written under the node's signal lock, so it is never written
// after its transfer closed it (and its number went to another file).
void signal(int node, int NodeService::*which) {
  NodeService& s = node_service(node);
  std::lock_guard<std::mutex> lock(s.signal_lock);
  const int fd = s.*which;
  if (fd < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);  // a full counter is signalled already
  (void)ignored;
}

}  // namespace

bool open_transfer_signals(int node, NodeSignals* signals) {
  close_transfer_signals(node);
  const int input = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int output = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (input < 0 || output < 0) {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    *signals = NodeSignals{};
    return false;
  }
  NodeService& s = node_service(node);
  {
    std::lock_guard<std::mutex> lock(s.signal_lock);
    s.input_signal = input;
    s.output_signal = output;
  }
  *signals = NodeSignals{input, output};
  return true;
}

void close_transfer_signals(int node) {
  NodeService& s = node_service(node);
  int input, output;
  {
    std::lock_guard<std::mutex> lock(s.signal_lock);
    input = s.input_signal;
    output = s.output_signal;
    s.input_signal = s.output_signal = -1;
  }
  if (input >= 0) ::close(input);
  if (output >= 0) ::close(output);
}

void signal_node_input(int node) { signal(node, &NodeService::input_signal); }
void signal_node_output(int node) { signal(node, &NodeService::output_signal); }

}  // namespace corvane::linedrv
