// The transfer engine's check values: the Xmodem CRC-16, Kermit's CRC-16 and
// the standard CRC-32, all table-driven, for every protocol that guards
// blocks with them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace corvane::linedrv {

// CRC-16 of Xmodem and Zmodem: polynomial 0x1021, started from 0, not
// inverted, most significant bit first. Running it over data followed by the
// check value itself (high byte first) gives 0.
uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t count);
inline uint16_t crc16_byte(uint16_t crc, uint8_t byte) { return crc16_update(crc, &byte, 1); }

// Kermit's CRC-16 (block check type 3): the same polynomial taken least
// significant bit first (0x8408), started from 0, not inverted. "123456789"
// gives 0x2189.
uint16_t crc16_kermit_update(uint16_t crc, const uint8_t* data, size_t count);

// The standard CRC-32: reflected polynomial 0xEDB88320. A check value is
// started from kCrc32Start and inverted at the end (crc32_final); running the
// register over data followed by the check value (lowest byte first) leaves
// kCrc32Residue.
constexpr uint32_t kCrc32Start = 0xFFFFFFFFu;
constexpr uint32_t kCrc32Residue = 0xDEBB20E3u;
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t count);
inline uint32_t crc32_byte(uint32_t crc, uint8_t byte) { return crc32_update(crc, &byte, 1); }
inline uint32_t crc32_final(uint32_t crc) { return ~crc; }

}  // namespace corvane::linedrv
