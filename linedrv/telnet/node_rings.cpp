// The node rings' operations with their telnet byte handling.
#include "linedrv/telnet/node_rings.h"

#include <cstring>
#include <mutex>

#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/node_service.h"
#include "linedrv/telnet/ring_access.h"

namespace corvane::linedrv {
namespace {

constexpr uint32_t kRingSize = kTelnetRingSize;

// The answer to a caller's option request: none for ECHO and
// SUPPRESS-GO-AHEAD, agreement to TRANSMIT-BINARY, refusal of the rest. Only
// whether the verb is DO matters.
bool option_answer(uint8_t verb, uint8_t option, uint8_t answer[3]) {
  if (option == kOptionEcho || option == kOptionSuppressGoAhead) return false;
  const bool asked_to_do = verb == kDo;
  answer[0] = kIac;
  if (option == kOptionBinary) answer[1] = asked_to_do ? kWill : kDo;
  else answer[1] = asked_to_do ? kWont : kDont;
  answer[2] = option;
  return true;
}

// Copies length bytes into the ring at its write position; the caller has
// checked the room. Under the ring's lock.
void ring_put(TelnetRing& ring, uint8_t* block, const uint8_t* data, uint32_t length) {
  uint32_t w = ring_load(ring.write_pos);
  uint32_t done = 0;
  while (done < length) {
    uint32_t piece = std::min(length - done, kRingSize - w);
    std::memcpy(block + w, data + done, piece);
    done += piece;
    w = ring_next(w, piece);
  }
  ring_store(ring.write_pos, w);
  ring_store(ring.count, ring_load(ring.count) + length);
}

void queue_text_locked(int node, const char* text) {
  TelnetRing& rx = telnet_node(node).rx;
  uint8_t* block = ring_block(rx);
  if (block == nullptr) return;
  const uint32_t length = uint32_t(std::strlen(text));
  // The whole text or nothing: the count plus the length must stay below
  // the ring size.
  if (ring_load(rx.count) + length >= kRingSize) return;
  ring_put(rx, block, reinterpret_cast<const uint8_t*>(text), length);
}

// Puts bytes into the transmit ring; the caller holds the transmit lock.
int32_t put_locked(TelnetRing& tx, const uint8_t* data, int32_t length, bool raw) {
  int32_t taken = 0;
  uint8_t* block = ring_block(tx);
  if (block == nullptr || data == nullptr) return 0;
  uint32_t w = ring_load(tx.write_pos);
  uint32_t count = ring_load(tx.count);
  while (count < kRingSize && taken < length) {
    const uint8_t byte = data[taken];
    const bool doubled = byte == kIac && !raw;
    // A doubled 255 needs two places; it waits for the next call.
    if (doubled && count + 2 >= kRingSize) break;
    block[w] = byte;
    if (doubled) {
      ++count;
      w = ring_next(w);
      block[w] = kIac;
    }
    ++count;
    w = ring_next(w);
    ++taken;
  }
  ring_store(tx.write_pos, w);
  ring_store(tx.count, count);
  return taken;
}

// The ring part of telnet write, under the transmit lock; no wake-up.
int32_t put_into_transmit_ring(int node, const uint8_t* data, int32_t length, bool raw) {
  std::lock_guard<std::mutex> lock(node_service(node).tx_lock);
  return put_locked(telnet_node(node).tx, data, length, raw);
}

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
  int32_t taken = put_into_transmit_ring(node, data, length, raw);
  after_transmit_write(node);
  return taken;
}

int32_t telnet_write_quiet(int node, const uint8_t* data, int32_t length, bool raw) {
  return put_into_transmit_ring(node, data, length, raw);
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

namespace {

// An answer goes into the transmit ring whole, raw, without waking the
// sender; without room for all three bytes it is dropped, as it is when the
// ring is full. A cut answer would make the caller take the host's next data
// byte for its option.
bool put_answer(int node, const uint8_t answer[3]) {
  TelnetRing& tx = telnet_node(node).tx;
  std::lock_guard<std::mutex> lock(node_service(node).tx_lock);
  if (ring_load(tx.count) + 3 > kRingSize) return false;
  return put_locked(tx, answer, 3, true) == 3;
}

// The ring part of telnet read, under the receive lock.
int32_t read_receive_ring(int node, uint8_t* destination, int32_t length, bool& answered) {
  NodeService& s = node_service(node);
  TelnetRing& rx = telnet_node(node).rx;
  std::lock_guard<std::mutex> lock(s.rx_lock);
  uint8_t* block = ring_block(rx);
  if (block == nullptr || destination == nullptr) return 0;
  int32_t delivered = 0;
  uint32_t r = ring_load(rx.read_pos);
  uint32_t count = ring_load(rx.count);
  const uint32_t count_before = count;
  while (delivered < length && count > 0) {
    const uint8_t byte = block[r];
    if (byte != kIac) {
      destination[delivered++] = byte;
      r = ring_next(r);
      --count;
      continue;
    }
    if (count < 2) break;  // the command stays for a later read
    const uint8_t verb = block[ring_next(r)];
    if (verb == kIac) {
      destination[delivered++] = kIac;
      r = ring_next(r, 2);
      count -= 2;
      continue;
    }
    if (count < 3) break;
    const uint8_t option = block[ring_next(r, 2)];
    r = ring_next(r, 3);
    count -= 3;
    uint8_t answer[3];
    // Receive lock, then transmit lock: the one nesting of the two.
    if (option_answer(verb, option, answer) && put_answer(node, answer)) answered = true;
  }
  ring_store(rx.read_pos, r);
  ring_store(rx.count, count);
  if (count < count_before) s.rx_room.notify_all();
  return delivered;
}

}  // namespace

int32_t telnet_read(int node, uint8_t* destination, int32_t length) {
  NodeService& s = node_service(node);
  // An idle or failed sender gets another turn.
  if (s.transfer_mark.load() == 0 && s.pending_wake.exchange(0) != 0) wake_sender(node);

  bool answered = false;
  const int32_t delivered = read_receive_ring(node, destination, length, answered);
  // The sender is woken outside the receive lock: waking looks the caller
  // record up, and the record's lock is never taken under a ring lock.
  if (answered) after_transmit_write(node);
  return delivered;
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

void receive_queue_unchecked(int node, const char* text) {
  if (text == nullptr) return;
  NodeService& s = node_service(node);
  std::lock_guard<std::mutex> lock(s.rx_lock);
  queue_text_locked(node, text);
}

void empty_node_rings(int node) {
  NodeService& s = node_service(node);
  TelnetNode& n = telnet_node(node);
  std::lock_guard<std::mutex> rx_lock(s.rx_lock);
  std::lock_guard<std::mutex> tx_lock(s.tx_lock);
  empty_ring_positions(n.rx);
  empty_ring_positions(n.tx);
  s.rx_room.notify_all();
}

void clear_transmit_ring(int node) {
  NodeService& s = node_service(node);
  std::lock_guard<std::mutex> lock(s.tx_lock);
  empty_ring_positions(telnet_node(node).tx);
}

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
