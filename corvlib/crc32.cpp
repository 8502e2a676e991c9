// The frames' check value: CRC-32 with the reflected polynomial 0xEDB88320,
// started from 0 and never inverted.
#include "corvlib/crc32.h"

#include <array>

namespace corvane::corvlib {
namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t frame_check_value(uint8_t sequence, int32_t command, const uint8_t* data, uint8_t length) {
  const uint32_t cmd = static_cast<uint32_t>(command);
  const uint8_t head[4] = {sequence, static_cast<uint8_t>(cmd & 0xFF),
                           static_cast<uint8_t>((cmd >> 8) & 0xFF), length};
  uint32_t crc = crc32_update(0, head, sizeof head);
  return crc32_update(crc, data, length);
}

}  // namespace corvane::corvlib
