// The frames' check value: CRC-32 with the reflected polynomial 0xEDB88320,
// started from 0 and never inverted.
#pragma once
#include <cstddef>
#include <cstdint>

namespace corvane::corvlib {

// Continues crc over the bytes (table-driven, as the bytewise definition).
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t count);

// The check value of a frame: over the sequence number, the two low bytes of
// the command, the data length and the data. The two high command bytes are
// not covered.
uint32_t frame_check_value(uint8_t sequence, int32_t command, const uint8_t* data, uint8_t length);

}  // namespace corvane::corvlib
