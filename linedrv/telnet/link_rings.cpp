// The byte moves on a telnet link's rings with their telnet byte handling.
#include "linedrv/telnet/link_rings.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "linedrv/line/port_object.h"
#include "linedrv/telnet/ring_access.h"

namespace corvane::linedrv {
namespace {

constexpr uint32_t kRingSize = kTelnetRingSize;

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

// Puts bytes into the transmit ring; the caller holds the transmit lock.
// Runs of bytes that go in as they are (all of them when raw, else those
// up to the next 255) are copied whole.
int32_t put_locked(TelnetRing& tx, const uint8_t* data, int32_t length, bool raw) {
  int32_t taken = 0;
  uint8_t* block = ring_block(tx);
  if (block == nullptr || data == nullptr) return 0;
  uint32_t w = ring_load(tx.write_pos);
  uint32_t count = ring_load(tx.count);
  while (count < kRingSize && taken < length) {
    const uint32_t most = std::min({uint32_t(length - taken), kRingSize - count, kRingSize - w});
    uint32_t run = most;
    if (!raw) {
      const void* iac = std::memchr(data + taken, kIac, most);
      if (iac != nullptr) run = uint32_t(static_cast<const uint8_t*>(iac) - (data + taken));
    }
    if (run > 0) {
      std::memcpy(block + w, data + taken, run);
      w = ring_next(w, run);
      count += run;
      taken += int32_t(run);
      continue;
    }
    // A 255 to double needs two places; it waits for the next call.
    if (count + 2 >= kRingSize) break;
    block[w] = kIac;
    w = ring_next(w);
    block[w] = kIac;
    w = ring_next(w);
    count += 2;
    ++taken;
  }
  ring_store(tx.write_pos, w);
  ring_store(tx.count, count);
  return taken;
}

// An answer goes into the transmit ring whole, raw, without waking the
// sender; without room for all of it it is dropped, as it is when the ring
// is full. A cut answer would make the far side take the host's next data
// byte for its option.
bool put_answer(TelnetLink& link, const uint8_t* answer, size_t length) {
  TelnetRing& tx = *link.tx;
  std::lock_guard<std::mutex> lock(link.tx_lock);
  if (ring_load(tx.count) + length > kRingSize) return false;
  return put_locked(tx, answer, int32_t(length), true) == int32_t(length);
}

// Whether 255 and this second byte take a third, the option.
bool takes_option(uint8_t verb, const TelnetCommands& commands) {
  if (!commands.knows_subnegotiation()) return true;
  return verb >= kSb && verb <= kDont;
}

// One byte of a subnegotiation being skipped. False once it ran too long.
bool skip_subnegotiation_byte(TelnetCommands& c, uint8_t byte) {
  if (c.subnegotiation_iac) {
    c.subnegotiation_iac = false;
    if (byte == kSe) {
      c.reset_subnegotiation();
      return true;
    }
    // 255 255 is a 255 of the contents.
  } else if (byte == kIac) {
    c.subnegotiation_iac = true;
  }
  return ++c.subnegotiation_bytes <= kLongestSubnegotiation;
}

}  // namespace

uint8_t* new_ring_block() {
  if (!allocation_allowed()) return nullptr;
  return new (std::nothrow) uint8_t[kTelnetRingSize]();
}

int32_t link_write(TelnetLink& link, const uint8_t* data, int32_t length, bool raw) {
  std::lock_guard<std::mutex> lock(link.tx_lock);
  return put_locked(*link.tx, data, length, raw);
}

LinkRead link_read(TelnetLink& link, uint8_t* destination, int32_t length, TelnetCommands& commands) {
  LinkRead result;
  TelnetRing& rx = *link.rx;
  std::lock_guard<std::mutex> lock(link.rx_lock);
  uint8_t* block = ring_block(rx);
  if (block == nullptr || destination == nullptr) return result;
  int32_t& delivered = result.delivered;
  uint32_t r = ring_load(rx.read_pos);
  uint32_t count = ring_load(rx.count);
  const uint32_t count_before = count;
  while (delivered < length && count > 0) {
    const uint8_t byte = block[r];
    if (commands.in_subnegotiation) {
      r = ring_next(r);
      --count;
      if (!skip_subnegotiation_byte(commands, byte)) {
        result.overlong = true;
        break;
      }
      continue;
    }
    if (byte != kIac) {
      // The data up to the next 255, the end of the ring or the length, at once.
      const uint32_t most = std::min({count, kRingSize - r, uint32_t(length - delivered)});
      const void* iac = std::memchr(block + r, kIac, most);
      const uint32_t run = iac != nullptr ? uint32_t(static_cast<const uint8_t*>(iac) - (block + r)) : most;
      std::memcpy(destination + delivered, block + r, run);
      delivered += int32_t(run);
      r = ring_next(r, run);
      count -= run;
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
    if (!takes_option(verb, commands)) {
      // A two-byte command (NOP, GA, a stray SE...): nothing to answer.
      r = ring_next(r, 2);
      count -= 2;
      continue;
    }
    if (count < 3) break;
    const uint8_t option = block[ring_next(r, 2)];
    r = ring_next(r, 3);
    count -= 3;
    uint8_t answer[kLongestAnswer];
    const size_t answer_length = commands.answer(verb, option, answer);
    // Receive lock, then transmit lock: the one nesting of the two.
    if (answer_length > 0 && put_answer(link, answer, answer_length)) result.answered = true;
    if (verb == kSb && commands.knows_subnegotiation()) {
      commands.reset_subnegotiation();
      commands.in_subnegotiation = true;
    }
  }
  ring_store(rx.read_pos, r);
  ring_store(rx.count, count);
  if (count < count_before) link.rx_room.notify_all();
  return result;
}

void queue_link_text(TelnetLink& link, const char* text) {
  if (text == nullptr) return;
  TelnetRing& rx = *link.rx;
  std::lock_guard<std::mutex> lock(link.rx_lock);
  uint8_t* block = ring_block(rx);
  if (block == nullptr) return;
  const uint32_t length = uint32_t(std::strlen(text));
  // The whole text or nothing: the count plus the length must stay below
  // the ring size.
  if (ring_load(rx.count) + length >= kRingSize) return;
  ring_put(rx, block, reinterpret_cast<const uint8_t*>(text), length);
}

void empty_link_rings(TelnetLink& link) {
  std::lock_guard<std::mutex> rx_lock(link.rx_lock);
  std::lock_guard<std::mutex> tx_lock(link.tx_lock);
  empty_ring_positions(*link.rx);
  empty_ring_positions(*link.tx);
  link.rx_room.notify_all();
}

void clear_link_transmit(TelnetLink& link) {
  std::lock_guard<std::mutex> lock(link.tx_lock);
  empty_ring_positions(*link.tx);
}

}  // namespace corvane::linedrv
