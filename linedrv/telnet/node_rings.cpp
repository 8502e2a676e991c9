// The node rings' operations: the link's byte moves with the server's
// answers to a caller's option requests and its rules for waking the sender.
#include "linedrv/telnet/node_rings.h"

#include <mutex>

#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/node_service.h"
#include "linedrv/telnet/ring_access.h"

namespace corvane::linedrv {
namespace {

// The answer to a caller's option request: none for ECHO and
// SUPPRESS-GO-AHEAD, agreement to TRANSMIT-BINARY, refusal of the rest. Only
// whether the verb is DO matters. Every 255 that is not doubled starts a
// three-byte command.
class NodeCommands : public TelnetCommands {
 public:
  size_t answer(uint8_t verb, uint8_t option, uint8_t (&out)[kLongestAnswer]) override {
    if (option == kOptionEcho || option == kOptionSuppressGoAhead) return 0;
    const bool asked_to_do = verb == kDo;
    out[0] = kIac;
    if (option == kOptionBinary) out[1] = asked_to_do ? kWill : kDo;
    else out[1] = asked_to_do ? kWont : kDont;
    out[2] = option;
    return 3;
  }
};

// After bytes went into the transmit ring. While a transfer runs, its poll
// wakes the sender, so that a protocol writing byte by byte does not wake it
// for every byte.
void after_transmit_write(int node) {
  NodeService& s = node_service(node);
  if (s.transfer_mark.load() != 0) s.pending_wake = 1;
  else wake_sender(node);
}

}  // namespace

int32_t telnet_write(int node, const uint8_t* data, int32_t length, bool raw) {
  int32_t taken = link_write(node_service(node), data, length, raw);
  after_transmit_write(node);
  return taken;
}

int32_t telnet_write_quiet(int node, const uint8_t* data, int32_t length, bool raw) {
  return link_write(node_service(node), data, length, raw);
}

int32_t telnet_write_all(int node, const uint8_t* data, int32_t length, bool raw) {
  int32_t total = 0;
  while (total < length) {
    int32_t taken = telnet_write(node, data + total, length - total, raw);
    if (taken <= 0) break;
    total += taken;
  }
  return total;
}

int32_t telnet_read(int node, uint8_t* destination, int32_t length) {
  NodeService& s = node_service(node);
  // An idle or failed sender gets another turn.
  if (s.transfer_mark.load() == 0 && s.pending_wake.exchange(0) != 0) wake_sender(node);

  NodeCommands commands;  // keeps nothing from one read to the next
  const LinkRead read = link_read(s, destination, length, commands);
  // The sender is woken outside the receive lock: waking looks the caller
  // record up, and the record's lock is never taken under a ring lock.
  if (read.answered) after_transmit_write(node);
  return read.delivered;
}

int32_t telnet_read_all(int node, uint8_t* destination, int32_t length) {
  int32_t total = 0;
  while (total < length) {
    int32_t got = telnet_read(node, destination + total, length - total);
    if (got <= 0) break;
    total += got;
  }
  return total;
}

void receive_queue(int node, const char* text) {
  // Holding the record keeps the caller there for the length of the call.
  auto record = caller_record(node);
  if (record == nullptr) return;
  receive_queue_unchecked(node, text);
}

void receive_queue_unchecked(int node, const char* text) { queue_link_text(node_service(node), text); }

void empty_node_rings(int node) { empty_link_rings(node_service(node)); }

void clear_transmit_ring(int node) { clear_link_transmit(node_service(node)); }

int32_t peek_receive_ring(int node) {
  TelnetRing& rx = telnet_node(node).rx;
  // Under the receive lock: the node's shutdown frees the block under it,
  // and the receiver's bytes are written under it.
  std::lock_guard<std::mutex> lock(node_service(node).rx_lock);
  const uint32_t r = ring_load(rx.read_pos);
  if (r == ring_load(rx.write_pos)) return -1;
  const uint8_t* block = ring_block(rx);
  return block != nullptr ? int32_t(block[r]) : -1;
}

uint32_t receive_count(int node) { return ring_load(telnet_node(node).rx.count); }
uint32_t transmit_count(int node) { return ring_load(telnet_node(node).tx.count); }

void set_transfer_mark(int node, bool on) { node_service(node).transfer_mark = on ? 1 : 0; }
bool transfer_mark(int node) { return node_service(node).transfer_mark.load() != 0; }
bool pending_wake(int node) { return node_service(node).pending_wake.load() != 0; }

void transfer_poll(int node) {
  if (node_service(node).pending_wake.exchange(0) != 0) wake_sender(node);
}

void push_transfer_output(int node) {
  if (transmit_count(node) > 0) transfer_poll(node);
}

}  // namespace corvane::linedrv
