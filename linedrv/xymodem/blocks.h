// The Xmodem block on the line: its control characters, the block size a
// sender chooses, the checksum and CRC-16 that guard it, and Ymodem's
// block 0 with the file's name, size and time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "linedrv/engine/file_info.h"
#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv::xymodem {

// Control characters.
constexpr uint8_t kSoh = 1;    // a 128-byte block follows
constexpr uint8_t kStx = 2;    // a 1024-byte block follows
constexpr uint8_t kEot = 4;    // end of the file
constexpr uint8_t kAck = 6;
constexpr uint8_t kNak = 21;   // bad block, or: start with the checksum
constexpr uint8_t kCan = 24;   // two in a row cancel
constexpr uint8_t kWantCrc = 'C';     // start, with CRC-16
constexpr uint8_t kWantStream = 'G';  // start, streaming

constexpr int32_t kShortBlock = 128;
constexpr int32_t kLongBlock = 1024;
// Xmodem-1K and Ymodem send the tail of a file in 128-byte blocks once this
// much or less remains.
constexpr int64_t kShortTail = 896;

// Ten consecutive errors end a run.
constexpr int32_t kMaxErrors = 10;

// The size of the next block: 1024 bytes when the kind is not plain Xmodem
// and more than 896 bytes remain, else 128.
int32_t block_size_for(uint8_t kind, int64_t remaining);

// The arithmetic checksum: the sum of the data bytes modulo 256.
uint8_t block_checksum(const uint8_t* data, size_t count);
// The Xmodem CRC-16 of the data bytes (polynomial 0x1021, from 0).
uint16_t block_crc(const uint8_t* data, size_t count);

// Ymodem's block 0 (128 bytes, zero-filled): the name, NUL, the size in
// decimal, the time in octal (seconds since 1970 UTC; 0 when unknown) and
// " 0". A name too long for it is cut (extension kept, never inside a UTF-8
// character), so the size and time always fit. An empty name gives the
// all-zero block that ends the batch.
void build_block0(uint8_t* block, const std::string& name, int32_t size, int64_t utc_seconds);

// What a receiver reads from block 0 (128 or 1024 bytes).
ReceivedFileInfo read_block0(const uint8_t* block, int32_t length);

}  // namespace corvane::linedrv::xymodem
