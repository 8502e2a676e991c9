// The link's byte ring.
#include "netdrv/ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace corvane::netdrv {

bool Ring::put(uint8_t byte) {
  if (!data || count >= kRingCapacity) return false;
  data[write_pos] = byte;
  ++count;
  write_pos = (write_pos + 1) % kRingCapacity;
  return true;
}

uint8_t Ring::get() {
  if (!data || count <= 0) return 0;
  uint8_t byte = data[read_pos];
  advance_read(1);
  return byte;
}

int32_t Ring::put_block(const uint8_t* bytes, int32_t n, int32_t limit) {
  if (!data || n <= 0) return 0;
  const int32_t total = std::min(n, std::min(limit, kRingCapacity) - count);
  int32_t done = 0;
  while (done < total) {  // at most two pieces: up to the wrap, then from 0
    const int32_t piece = std::min(total - done, kRingCapacity - write_pos);
    std::memcpy(data + write_pos, bytes + done, size_t(piece));
    advance_write(piece);
    done += piece;
  }
  return std::max(done, 0);
}

int32_t Ring::get_block(uint8_t* out, int32_t n) {
  if (!data || n <= 0) return 0;
  const int32_t total = std::min(n, count);
  int32_t done = 0;
  while (done < total) {
    const int32_t piece = std::min(total - done, kRingCapacity - read_pos);
    std::memcpy(out + done, data + read_pos, size_t(piece));
    advance_read(piece);
    done += piece;
  }
  return std::max(done, 0);
}

void Ring::reset() {
  // Blocks are kept for the life of the library and reused by later links.
  if (!data) data = new (std::nothrow) uint8_t[kRingBlockSize]();
  read_pos = 0;
  write_pos = 0;
  count = 0;
}

void Ring::advance_write(int32_t n) {
  write_pos = (write_pos + n) % kRingCapacity;
  count += n;
}

void Ring::advance_read(int32_t n) {
  read_pos = (read_pos + n) % kRingCapacity;
  count -= n;
  // An empty ring starts over at its beginning: its room is then one piece,
  // and the next receive or send moves it in one socket call, not two.
  if (count == 0) read_pos = write_pos = 0;
}

}  // namespace corvane::netdrv
