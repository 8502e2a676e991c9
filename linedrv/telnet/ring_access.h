// Access to a telnet ring's block, positions and count. The host reads them
// without a lock (the space answers, receive ready) while the
// node's threads change them under the ring lock, so every access is atomic.
#pragma once
#include <atomic>
#include <cstdint>

#include "linedrv/line/port_table.h"

namespace corvane::linedrv {

inline uint32_t ring_load(uint32_t& field) {
  return std::atomic_ref<uint32_t>(field).load(std::memory_order_acquire);
}
inline void ring_store(uint32_t& field, uint32_t value) {
  std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
}
inline uint8_t* ring_block(TelnetRing& ring) {
  return std::atomic_ref<uint8_t*>(ring.block).load(std::memory_order_acquire);
}
inline void set_ring_block(TelnetRing& ring, uint8_t* block) {
  std::atomic_ref<uint8_t*>(ring.block).store(block, std::memory_order_release);
}

inline uint32_t ring_next(uint32_t position, uint32_t step = 1) {
  return (position + step) % kTelnetRingSize;
}

// Positions and count back to 0 (the block keeps its bytes). Under the ring's lock.
inline void empty_ring_positions(TelnetRing& ring) {
  ring_store(ring.write_pos, 0);
  ring_store(ring.read_pos, 0);
  ring_store(ring.count, 0);
}

// Bytes waiting, from the positions alone: write minus read, plus the ring
// size when negative, at most size - 1. A full ring reads as 0.
inline int32_t ring_space_used(TelnetRing& ring) {
  int32_t used = int32_t(ring_load(ring.write_pos)) - int32_t(ring_load(ring.read_pos));
  if (used < 0) used += int32_t(kTelnetRingSize);
  if (used > int32_t(kTelnetRingSize) - 1) used = int32_t(kTelnetRingSize) - 1;
  return used;
}
inline int32_t ring_space_free(TelnetRing& ring) {
  return int32_t(kTelnetRingSize) - 1 - ring_space_used(ring);
}

}  // namespace corvane::linedrv
