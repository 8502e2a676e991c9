// Blocks byte for byte: the size rule, the check values, and Ymodem's
// block 0 built and read back.
#include "linedrv/xymodem/blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace corvane::linedrv::xymodem {
namespace {

// Plain Xmodem stays at 128 bytes even with 5000 left; the other kinds switch to 1024 only above
// 896, so 897 gives 1024 and 896 gives 128, while 10, zero and negative remainders all give 128.
TEST(BlockSize, LongBlocksWhileMoreThan896BytesRemainExceptForPlainXmodem) {
  struct Case {
    uint8_t kind;
    int64_t remaining;
    int32_t size;
  } cases[] = {
      {kKindXmodem, 5000, 128},   {kKindXmodem1k, 897, 1024}, {kKindXmodem1k, 896, 128},
      {kKindYmodem, 1000, 1024},  {kKindYmodemG, 2000, 1024}, {kKindXmodem1kG, 10, 128},
      {kKindYmodem, 0, 128},      {kKindYmodem, -5, 128},
  };
  for (const Case& c : cases) EXPECT_EQ(block_size_for(c.kind, c.remaining), c.size) << int(c.kind) << " " << c.remaining;
}

TEST(CheckValues, ChecksumAndTheXmodemCrc) {
  const std::string text = "123456789";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(block_crc(bytes, text.size()), 0x31C3);  // CRC-16/XMODEM check value
  // The checksum is the byte sum modulo 256: the digits are 49 to 57, which sum to 477, so the
  // expected value is 221.
  EXPECT_EQ(block_checksum(bytes, text.size()), (49 + 50 + 51 + 52 + 53 + 54 + 55 + 56 + 57) % 256);
  const std::string high(128, '\xff');
  // 128 bytes of 255 sum to 32640, which leaves 128 modulo 256; this shows that the sum wraps.
  EXPECT_EQ(block_checksum(reinterpret_cast<const uint8_t*>(high.data()), high.size()), (255 * 128) % 256);
}

TEST(Block0, CarriesNameSizeAndOctalUtcTime) {
  uint8_t block[kShortBlock];
  // The time is an octal literal and is written as octal digits, while the size is written in
  // decimal; 10 name bytes plus the NUL plus 15 bytes of fields make the 26 compared bytes.
  build_block0(block, "report.txt", 70001, 01234567);
  const std::string want = std::string("report.txt\0" "70001 1234567 0", 26);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), want.size()), want);
  for (size_t i = want.size(); i < sizeof block; ++i) EXPECT_EQ(block[i], 0) << i;

  // Reading the built block back must give every field as it was written.
  const ReceivedFileInfo info = read_block0(block, kShortBlock);
  EXPECT_EQ(info.name, "report.txt");
  EXPECT_TRUE(info.size_given);
  EXPECT_EQ(info.size, 70001);
  EXPECT_EQ(info.utc_seconds, 01234567);
}

TEST(Block0, AnEmptyNameGivesTheTerminationBlock) {
  uint8_t block[kShortBlock];
  // The 0x55 fill shows that build_block0 clears the whole block rather than relying on zeroed
  // memory.
  std::memset(block, 0x55, sizeof block);
  build_block0(block, "", 0, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), sizeof block), std::string(kShortBlock, '\0'));
}

TEST(Block0, ALongNameIsCutSoTheSizeAndTimeStillFit) {
  uint8_t block[kShortBlock];
  const std::string name = std::string(300, 'n') + ".tar.gz";
  // Both fields are at their widest here, so the name has to give up the room.
  build_block0(block, name, 2147483647, 077777777777LL);
  EXPECT_EQ(block[kShortBlock - 1], 0) << "always terminated";
  const ReceivedFileInfo info = read_block0(block, kShortBlock);
  EXPECT_EQ(info.size, 2147483647);
  EXPECT_EQ(info.utc_seconds, 077777777777LL);
  EXPECT_EQ(info.name.substr(info.name.size() - 3), ".gz") << "the extension is kept";
  EXPECT_LT(info.name.size(), 128u);

  // Never inside a UTF-8 character.
  std::string wide;
  // Each unit is two bytes, so an even length shows the cut fell between units.
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
  build_block0(block, wide, 1, 1);
  const std::string cut = read_block0(block, kShortBlock).name;
  EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(Block0, ReadsWhatOtherSendersPut) {
  struct Case {
    std::string block;
    std::string name;
    bool size_given;
    int64_t size;
    int64_t time;
  } cases[] = {
      // lrzsz's sb: size, time, mode, serial, files left, bytes left.
      {std::string("f.txt\0" "300 14574031137 100644 0 3 9000", 37), "f.txt", true, 300, 014574031137},
      {std::string("old\0", 4), "old", false, 0, -1},  // a sender that gives no size
      {std::string("z\0" "0", 3), "z", true, 0, -1},    // an empty file
  };
  // The reader uses only the first two fields after the name; a missing field gives size_given
  // false or a time of -1.
  for (const Case& c : cases) {
    std::string block = c.block;
    block.resize(kShortBlock, '\0');
    const ReceivedFileInfo info = read_block0(reinterpret_cast<const uint8_t*>(block.data()), kShortBlock);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.size_given, c.size_given) << c.name;
    EXPECT_EQ(info.size, c.size) << c.name;
    EXPECT_EQ(info.utc_seconds, c.time) << c.name;
  }
  // A 1024-byte block 0 holds a longer name.
  std::string big = std::string(900, 'b') + std::string("\0" "5", 2);
  big.resize(kLongBlock, '\0');
  const ReceivedFileInfo info = read_block0(reinterpret_cast<const uint8_t*>(big.data()), kLongBlock);
  EXPECT_EQ(info.name.size(), 900u);
  EXPECT_EQ(info.size, 5);
}

}  // namespace
}  // namespace corvane::linedrv::xymodem
