// The transfer engine's check values: the Xmodem and Kermit CRC-16s and the
// standard CRC-32.
#include "linedrv/engine/crc.h"

#include <array>

namespace corvane::linedrv {
namespace {

// Each entry puts the byte in the top of the 16-bit register and shifts it out eight times, with
// 0x1021 fed back whenever bit 15 leaves; the cast drops the bits that pile up above bit 15.
constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 8;
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
    table[i] = static_cast<uint16_t>(c);
  }
  return table;
}

// These are reflected tables: the byte sits in the low bits, the register shifts right, and the
// feedback applies when bit 0 falls out.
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

// All three tables are built at compile time, so no start-up call is needed before the first
// update.
constexpr std::array<uint16_t, 256> kCrc16Table = make_crc16_table();
constexpr std::array<uint16_t, 256> kCrc16KermitTable = make_crc16_kermit_table();
constexpr std::array<uint32_t, 256> kCrc32Table = make_crc32_table();

}  // namespace

// For each byte, the register's high byte XOR the data byte selects the entry, which is XORed with
// the register shifted left eight and truncated to 16 bits.
uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

// The register's low byte XOR the data selects the entry, and the register is shifted right eight.
uint16_t crc16_kermit_update(uint16_t crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = static_cast<uint16_t>(kCrc16KermitTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

// Neither the start value nor the final inversion happens here: callers start from kCrc32Start and
// end with crc32_final.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = kCrc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace corvane::linedrv
