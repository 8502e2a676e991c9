// Zmodem's bytes on the line checked against golden sequences: header forms,
// escaped data subpackets, the check values and ZDLE decoding.
#include "linedrv/zmodem/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linedrv/engine/crc.h"

namespace corvane::linedrv::zmodem {
namespace {

using Bytes = std::vector<uint8_t>;

// Parses two hex digits per byte with std::stoi in base 16; the loop stops while a pair is
// incomplete, so a trailing odd digit is dropped, and a pair with no hex digit makes std::stoi
// throw.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies each char as one byte, with no escaping or terminator, so control bytes written as "\x18"
// reach the line as they are.
Bytes from_text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The input "123456789" has published check values: 0x31C3 for CRC-16 started at 0 with no final
// step, and 0xCBF43926 for CRC-32 once crc32_final is applied.
TEST(EngineCrc, StandardCheckValues) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc16_update(0, digits, 9), 0x31C3);
  EXPECT_EQ(crc32_final(crc32_update(kCrc32Start, digits, 9)), 0xCBF43926u);
}

// The CRC-32 goes on the line lowest byte first and the CRC-16 highest byte first; the good
// functions accept only those orders, and a one-bit change in the check is rejected.
TEST(EngineCrc, ResidueRules) {
  const uint8_t data[] = {10, 0, 4, 0, 0, 0x5A, 0xFF};
  const uint32_t crc = crc32_final(crc32_update(kCrc32Start, data, sizeof data));
  uint8_t check32[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  EXPECT_TRUE(crc32_good(data, sizeof data, check32));
  // Running the unfinished CRC-32 over the data and then over its own four check bytes always
  // lands on kCrc32Residue, whatever the data was.
  EXPECT_EQ(crc32_update(crc32_update(kCrc32Start, data, sizeof data), check32, 4), kCrc32Residue);
  check32[2] ^= 1;
  EXPECT_FALSE(crc32_good(data, sizeof data, check32));

  // The CRC-16 starts at 0, so for a value such as 0x1234, check16 holds {0x12, 0x34}.
  const uint16_t crc16 = crc16_update(0, data, sizeof data);
  uint8_t check16[2] = {uint8_t(crc16 >> 8), uint8_t(crc16)};
  EXPECT_TRUE(crc16_good(data, sizeof data, check16));
  std::swap(check16[0], check16[1]);  // low byte first is wrong
  EXPECT_FALSE(crc16_good(data, sizeof data, check16));
}

// One golden header: the form (hex, 16-bit binary or 32-bit binary), the frame type, the four
// header data bytes, and the exact bytes the encoder must write.
struct HeaderCase {
  const char* name;
  HeaderForm form;
  uint8_t type;
  HeaderData data;
  Bytes expected;
};
// googletest prints a parameter through this, so failures name the case instead of dumping its
// bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderGolden : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderGolden, EncodesExactly) {
  const HeaderCase& c = GetParam();
  // kMaxHeaderBytes must hold the longest form; encode_header returns how many bytes it wrote, and
  // only those are compared.
  uint8_t out[kMaxHeaderBytes];
  const size_t n = encode_header(c.form, c.type, c.data, out);
  EXPECT_EQ(Bytes(out, out + n), c.expected);
}

// The hex literals are split after "\x18" because a C++ hex escape would otherwise swallow the
// digits that follow, such as the "B0" of the hex form.
const HeaderCase kHeaderCases[] = {
    {"HexZrqinit", kFormHex, kZrqinit, {0, 0, 0, 0},
     from_text("**\x18" "B00000000000000\r\n\x11")},
    // Buffer length 2048 in P0/P1, F0 = 39 in P3.
    {"HexZrinit", kFormHex, kZrinit, {0, 8, 0, 39},
     from_text("**\x18" "B0100080027" "5775\r\n\x11")},
    // ZFIN and ZACK carry no XON.
    {"HexZfinNoXon", kFormHex, kZfin, {0, 0, 0, 0},
     from_text("**\x18" "B0800000000" "022d\r\n")},
    {"HexZackPosition", kFormHex, kZack, position_data(0x12345678),
     from_text("**\x18" "B0378563412" "3e28\r\n")},
    // CRC-16 high byte first.
    {"BinZrpos", kFormBin, kZrpos, position_data(0x1234), from_hex("2a184109341200006367")},
    // Data and check bytes escaped.
    {"BinEscaped", kFormBin, kZrpos, {0x0d, 0x18, 0x11, 0x91},
     from_hex("2a184109184d1858185118d1d8e2")},
    // CRC-32 lowest byte first.
    {"Bin32Zdata", kFormBin32, kZdata, position_data(1024), from_hex("2a18430a0004000060479b8b")},
    {"Bin32Escaped", kFormBin32, kZdata, {0x8d, 0x90, 0x93, 0x13},
     from_hex("2a18430a18cd18d018d31853ada160b0")},
    // ZFILE asking for resume: F0 = 3 sits in P3.
    {"Bin32ZfileResume", kFormBin32, kZfile, {0, 0, 0, kConvResume},
     from_hex("2a184304000000036700abaa")},
};

// The generated test name is the case's name, so the names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, HeaderGolden, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One golden subpacket: its data, the byte that ends it, whether the check is CRC-32 (four bytes)
// or CRC-16 (two), and the exact escaped bytes on the line.
struct SubpacketCase {
  const char* name;
  Bytes data;
  uint8_t end;
  bool crc32;
  Bytes expected;
};
void PrintTo(const SubpacketCase& c, std::ostream* os) { *os << c.name; }

class SubpacketGolden : public ::testing::TestWithParam<SubpacketCase> {};

TEST_P(SubpacketGolden, WritesExactly) {
  const SubpacketCase& c = GetParam();
  Bytes line;
  SubpacketStep step{};
  // The sink takes one byte at a time and returns 0 to accept it; write_subpacket reports any
  // other return value and records in step which part it was sending.
  const int32_t r = write_subpacket(
      [&](uint8_t b) {
        line.push_back(b);
        return 0;
      },
      c.data.data(), c.data.size(), c.end, c.crc32, &step);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(line, c.expected);
}

TEST_P(SubpacketGolden, DecodesBack) {
  // The line bytes through the decoder give the data, the end marker and
  // the check bytes, and the check holds.
  const SubpacketCase& c = GetParam();
  // feed returns kMore while an escape is still open, a byte value from 0 to 255, kFrameEndMarker
  // plus the end byte for ZDLE followed by a frame end, or a negative value on cancel.
  ZdleDecoder decoder;
  Bytes data;
  int32_t end = -1;
  Bytes check;
  for (uint8_t b : c.expected) {
    const int32_t v = decoder.feed(b);
    if (v == ZdleDecoder::kMore) continue;
    ASSERT_GE(v, 0);
    // Bytes before the end marker are data. Only the next two or four bytes after it are check
    // bytes, so the XON that follows a ZCRCW end is ignored.
    if (v >= kFrameEndMarker) {
      end = v - kFrameEndMarker;
    } else if (end < 0) {
      data.push_back(static_cast<uint8_t>(v));
    } else if (check.size() < (c.crc32 ? 4u : 2u)) {
      check.push_back(static_cast<uint8_t>(v));
    }
  }
  EXPECT_EQ(data, c.data);
  EXPECT_EQ(end, c.end);
  // The check covers the data and then the end byte, so the end byte is appended before the check
  // is tested.
  Bytes covered = data;
  covered.push_back(c.end);
  if (c.crc32)
    EXPECT_TRUE(crc32_good(covered.data(), covered.size(), check.data()));
  else
    EXPECT_TRUE(crc16_good(covered.data(), covered.size(), check.data()));
}

const SubpacketCase kSubpacketCases[] = {
    {"PlainCrc16", from_text("AB"), kZcrcg, false, from_hex("41421869bcbc")},
    // CR is escaped whatever precedes it, "@" included; XON after ZCRCW.
    {"CarriageReturnZcrcw", {13}, kZcrcw, true, from_hex("184d186b62d4172e11")},
    {"CarriageReturnAfterAt", from_text("@\r"), kZcrcg, true, from_hex("40184d186963f31b0e")},
    {"AllNineEscaped", {13, 16, 17, 19, 24, 141, 144, 145, 147}, kZcrce, true,
     from_hex("184d185018511853185818cd18d018d118d3186854e1f4a2")},
    // The check value itself is escaped (0x91 in the CRC-32).
    {"EmptyZcrceEscapedCheck", {}, kZcrce, true, from_hex("1868e7066b18d1")},
    {"EmptyZcrcwCrc16", {}, kZcrcw, false, from_hex("186bddcd11")},
    // 255, 127, NUL and "*" go as they are.
    {"UnescapedHighBytes", {255, 127, 0, '*'}, kZcrcq, false, from_hex("ff7f002a186ae8f5")},
};

INSTANTIATE_TEST_SUITE_P(Subpackets, SubpacketGolden, ::testing::ValuesIn(kSubpacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each of the 256 byte values is escaped and decoded back. v starts at kMore, so an escape that
// wrote no bytes would fail, and exactly nine values may take two bytes.
TEST(ZmodemEscaping, ExactlyNineBytesAndEveryByteRoundTrips) {
  int escaped = 0;
  for (int b = 0; b < 256; ++b) {
    uint8_t out[2];
    const size_t n = escape_byte(static_cast<uint8_t>(b), out);
    escaped += n == 2;
    ZdleDecoder decoder;
    int32_t v = ZdleDecoder::kMore;
    for (size_t i = 0; i < n; ++i) v = decoder.feed(out[i]);
    EXPECT_EQ(v, b) << "byte " << b;
  }
  EXPECT_EQ(escaped, 9);
}

// The sink's call count is zero-based. For "x\r", bytes 0 to 2 are the x and the escaped CR, byte
// 3 is the ZDLE before the end, byte 4 is the end byte, and the check starts at byte 5; a failure
// at byte 9 is still reported as Terminator.
TEST(ZmodemEscaping, WriterReportsTheStepThatFailed) {
  // A sink that fails at the n-th byte tells which part was being sent.
  const Bytes data = from_text("x\r");
  struct Case {
    int fail_at;
    SubpacketStep step;
  } cases[] = {{0, SubpacketStep::Data},       {2, SubpacketStep::Data},
               {3, SubpacketStep::Zdle},       {4, SubpacketStep::Terminator},
               {5, SubpacketStep::Crc32},      {9, SubpacketStep::Terminator}};
  for (const Case& c : cases) {
    int count = 0;
    SubpacketStep step{};
    const int32_t r = write_subpacket(
        [&](uint8_t) { return count++ == c.fail_at ? -615 : 0; }, data.data(), data.size(), kZcrcw,
        true, &step);
    EXPECT_EQ(r, -615) << c.fail_at;
    EXPECT_EQ(step, c.step) << c.fail_at;
  }
}

// ZDLE is the CAN byte, so a run of CAN cancels only at five. ZDLE followed by 'M' gives 13 ('M'
// with bit 0x40 cleared), and 'l' and 'm' stand for 127 and 255.
TEST(ZdleDecoding, SpecialSequences) {
  struct Case {
    Bytes line;
    int32_t result;
  } cases[] = {
      {{kZdle, 'l'}, 127},
      {{kZdle, 'm'}, 255},
      {{kZdle, 'h'}, kFrameEndMarker + 'h'},
      {{kZdle, 'k'}, kFrameEndMarker + 'k'},
      {{kZdle, 'M'}, 13},
      {{kZdle, kZdle, kZdle, 'i'}, kFrameEndMarker + 'i'},  // fewer than five CAN
      {{kZdle, kZdle, kZdle, kZdle, kZdle}, ZdleDecoder::kCancelled},
      {{kXon}, kXon},  // no XON/XOFF filtering here
      {{0x8d}, 0x8d},
  };
  for (const Case& c : cases) {
    ZdleDecoder decoder;
    int32_t v = ZdleDecoder::kMore;
    // Every byte but the last must give kMore, so the result comes only from the final byte of
    // each sequence.
    for (size_t i = 0; i < c.line.size(); ++i) {
      v = decoder.feed(c.line[i]);
      if (i + 1 < c.line.size()) {
        EXPECT_EQ(v, ZdleDecoder::kMore);
      }
    }
    EXPECT_EQ(v, c.result);
  }
}

// out + 4 skips the "**", the ZDLE and the 'B'; the 14 characters that follow are 2 type digits, 8
// data digits and 4 CRC digits.
TEST(ZhexDecoding, DigitsAndCheck) {
  uint8_t out[kMaxHeaderBytes];
  encode_header(kFormHex, kZrpos, position_data(0x00ABCDEF), out);
  uint8_t type = 0xFF;
  HeaderData data{};
  bool bad_crc = true;
  ASSERT_TRUE(decode_hex_header(out + 4, &type, &data, &bad_crc));
  EXPECT_EQ(type, kZrpos);
  EXPECT_EQ(data_position(data), 0x00ABCDEF);

  uint8_t upper[14];
  std::copy(out + 4, out + 18, upper);
  // Index 9 lies among the data digits. The decode fails without bad_crc being set, so a bad digit
  // is told apart from a bad check.
  upper[9] = 'B';  // upper-case hex is not a ZHEX digit
  EXPECT_FALSE(decode_hex_header(upper, &type, &data, &bad_crc));
  EXPECT_FALSE(bad_crc);

  uint8_t wrong[14];
  std::copy(out + 4, out + 18, wrong);
  // The last CRC digit is swapped for another valid lower-case digit, so only the check fails, and
  // bad_crc says so.
  wrong[13] = wrong[13] == '0' ? '1' : '0';
  EXPECT_FALSE(decode_hex_header(wrong, &type, &data, &bad_crc));
  EXPECT_TRUE(bad_crc);
}

TEST(HeaderPositions, LowestByteFirstAndFullRange) {
  // The lowest byte comes first, so 0x01020304 gives {4, 3, 2, 1}, and the largest position,
  // 0x7FFFFFFF, comes back whole.
  EXPECT_EQ(position_data(0x01020304), (HeaderData{4, 3, 2, 1}));
  EXPECT_EQ(data_position({0xFF, 0xFF, 0xFF, 0x7F}), 0x7FFFFFFF);
}

}  // namespace
}  // namespace corvane::linedrv::zmodem
