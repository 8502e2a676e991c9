// Block sizes, check values and Ymodem's block 0.
#include "linedrv/xymodem/blocks.h"

#include <algorithm>
#include <cstring>

#include "linedrv/engine/crc.h"

namespace corvane::linedrv::xymodem {

int32_t block_size_for(uint8_t kind, int64_t remaining) {
  return kind != kKindXmodem && remaining > kShortTail ? kLongBlock : kShortBlock;
}

uint8_t block_checksum(const uint8_t* data, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += data[i];
  return static_cast<uint8_t>(sum);
}

uint16_t block_crc(const uint8_t* data, size_t count) { return crc16_update(0, data, count); }

void build_block0(uint8_t* block, const std::string& name, int32_t size, int64_t utc_seconds) {
  std::memset(block, 0, kShortBlock);
  if (name.empty()) return;
  // One byte stays NUL at the end, so the text is always terminated.
  build_file_info(reinterpret_cast<char*>(block), kShortBlock - 1, name, size, utc_seconds);
}

ReceivedFileInfo read_block0(const uint8_t* block, int32_t length) {
  const size_t count = static_cast<size_t>(std::clamp(length, 0, kLongBlock));
  return parse_file_info(block, count);
}

}  // namespace corvane::linedrv::xymodem
