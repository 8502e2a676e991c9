// The transfer engine's check values: the Xmodem and Kermit CRC-16s and the
// standard CRC-32.
#include "linedrv/engine/crc.h"

#include <array>

namespace corvane::linedrv {
namespace {

constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 8;
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
    table[i] = static_cast<uint16_t>(c);
  }
  return table;
}

constexpr std::array<uint16_t, 256> make_crc16_kermit_table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x8408 ^ (c >> 1) : c >> 1;
    table[i] = static_cast<uint16_t>(c);
  }
  return table;
}

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// The CRC-32 table and three more derived from it: table k gives the
// effect of a byte followed by k zero bytes, so that four bytes are taken
// in one step (the same register as four single steps).
constexpr std::array<std::array<uint32_t, 256>, 4> make_crc32_slices() {
  std::array<std::array<uint32_t, 256>, 4> slices{};
  slices[0] = make_crc32_table();
  for (int k = 1; k < 4; ++k)
    for (uint32_t i = 0; i < 256; ++i)
      slices[k][i] = slices[0][slices[k - 1][i] & 0xFF] ^ (slices[k - 1][i] >> 8);
  return slices;
}

constexpr std::array<uint16_t, 256> kCrc16Table = make_crc16_table();
constexpr std::array<uint16_t, 256> kCrc16KermitTable = make_crc16_kermit_table();
constexpr std::array<std::array<uint32_t, 256>, 4> kCrc32Slices = make_crc32_slices();
constexpr const std::array<uint32_t, 256>& kCrc32Table = kCrc32Slices[0];

}  // namespace

uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

uint16_t crc16_kermit_update(uint16_t crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = static_cast<uint16_t>(kCrc16KermitTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    crc ^= static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
           static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
    crc = kCrc32Slices[3][crc & 0xFF] ^ kCrc32Slices[2][(crc >> 8) & 0xFF] ^ kCrc32Slices[1][(crc >> 16) & 0xFF] ^
          kCrc32Slices[0][crc >> 24];
  }
  for (; i < count; ++i) crc = kCrc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace corvane::linedrv
