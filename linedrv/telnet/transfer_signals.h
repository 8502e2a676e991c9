// The counters a transfer running on a telnet node sleeps on while it waits
// for the line: one the node's receiver signals when bytes land in the
// receive ring, one its sender signals when it takes bytes out of the
// transmit ring (room appears). They exist while a transfer holds them.
#pragma once

namespace corvane::linedrv {

struct NodeSignals {
  int input = -1;   // eventfd: bytes arrived in the receive ring
  int output = -1;  // eventfd: bytes left the transmit ring
};

// Makes the node's two counters (replacing any left); false when the system
// gives none (the transfer then sleeps a plain tick between looks).
bool open_transfer_signals(int node, NodeSignals* signals);
// Closes them; a receiver or sender signalling meanwhile signals nothing.
void close_transfer_signals(int node);

// Called by the node's threads after they moved bytes; nothing when no
// transfer holds counters.
void signal_node_input(int node);
void signal_node_output(int node);

}  // namespace corvane::linedrv
