// The frames' check value: CRC-32 with the reflected polynomial 0xEDB88320,
// started from 0 and never inverted.
#include "corvlib/crc32.h"

#include <array>

namespace corvane::corvlib {
namespace {

// kTables[0] is the common bytewise table; kTables[k][b] is the remainder of
// byte b followed by k zero bytes, so four bytes are taken in one step.
using Table = std::array<uint32_t, 256>;

constexpr std::array<Table, 4> make_tables() {
  std::array<Table, 4> tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][i] = c;
  }
  for (size_t k = 1; k < 4; ++k)
    for (uint32_t i = 0; i < 256; ++i)
      tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
  return tables;
}

constexpr std::array<Table, 4> kTables = make_tables();

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t count) {
  // Four bytes at a time: every received and sent block passes here.
  for (; count >= 4; data += 4, count -= 4) {
    crc ^= uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
    crc = kTables[3][crc & 0xFF] ^ kTables[2][(crc >> 8) & 0xFF] ^ kTables[1][(crc >> 16) & 0xFF] ^
          kTables[0][crc >> 24];
  }
  for (; count > 0; ++data, --count) crc = kTables[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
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
