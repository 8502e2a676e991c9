// The link's byte ring: 5000 bytes in a 5001-byte block that is allocated by
// the first reset and kept for the life of the library.
#pragma once
#include <cstdint>

namespace corvane::netdrv {

constexpr int32_t kRingCapacity = 5000;
constexpr int32_t kRingBlockSize = 5001;  // the last byte is never used
constexpr int32_t kWriteLimit = 4999;     // the data exports stop filling here

struct Ring {
  uint8_t* data = nullptr;
  int32_t read_pos = 0;
  int32_t write_pos = 0;
  int32_t count = 0;

  bool usable() const { return data != nullptr; }
  // Drops the byte when the ring is full; false then.
  bool put(uint8_t byte);
  // 0 when nothing waits.
  uint8_t get();
  // As many puts of the bytes as keep the count below limit; the number put.
  int32_t put_block(const uint8_t* bytes, int32_t n, int32_t limit);
  // As many gets as bytes wait, at most n; the number taken.
  int32_t get_block(uint8_t* out, int32_t n);
  // Allocates the block on first use (zero-filled) and empties the ring.
  void reset();
  // After a receive straight into the ring at write_pos.
  void advance_write(int32_t n);
  // After a send straight from the ring at read_pos. Emptied, the ring
  // starts over at the beginning of its block.
  void advance_read(int32_t n);
};

}  // namespace corvane::netdrv
