// The link's byte ring.
#include "netdrv/ring.h"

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
  read_pos = (read_pos + 1) % kRingCapacity;
  --count;
  return byte;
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
}

}  // namespace corvane::netdrv
