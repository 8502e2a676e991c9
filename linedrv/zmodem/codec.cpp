// Zmodem's bytes on the line: header forms, ZDLE escaping and decoding,
// check values.
#include "linedrv/zmodem/codec.h"

#include "linedrv/engine/crc.h"

namespace corvane::linedrv::zmodem {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::array<bool, 256> make_escape_table() {
  std::array<bool, 256> table{};
  for (uint8_t b : {13, 16, 17, 19, 24, 141, 144, 145, 147}) table[b] = true;
  return table;
}
constexpr std::array<bool, 256> kEscape = make_escape_table();

// Writes the high nibble first as a lower-case hex digit, then the low nibble, e.g. 0x3c gives
// "3c"; out needs room for two bytes.
size_t put_hex(uint8_t byte, uint8_t* out) {
  out[0] = static_cast<uint8_t>(kHexDigits[byte >> 4]);
  out[1] = static_cast<uint8_t>(kHexDigits[byte & 15]);
  return 2;
}

}  // namespace

// Lowest byte first: 0x01020304 gives {4, 3, 2, 1}; a negative position keeps its two's-complement
// bits through the unsigned cast, so data_position gives it back.
HeaderData position_data(int32_t position) {
  const uint32_t p = static_cast<uint32_t>(position);
  return {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16),
          static_cast<uint8_t>(p >> 24)};
}

int32_t data_position(const HeaderData& data) {
  const uint32_t p = data[0] | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) |
                     (uint32_t{data[3]} << 24);
  return static_cast<int32_t>(p);
}

bool needs_escape(uint8_t byte) { return kEscape[byte]; }

// Escaped bytes get bit 64 flipped, e.g. 24 goes out as 24, 88; ZdleDecoder::feed undoes this.
size_t escape_byte(uint8_t byte, uint8_t* out) {
  if (!kEscape[byte]) {
    out[0] = byte;
    return 1;
  }
  out[0] = kZdle;
  out[1] = static_cast<uint8_t>(byte ^ 64);
  return 2;
}

uint16_t header_crc16(uint8_t type, const HeaderData& data) {
  uint16_t crc = crc16_byte(0, type);
  return crc16_update(crc, data.data(), data.size());
}

// Starts from kCrc32Start, covers the type and then P0 to P3, and applies the final step so the
// value can go out as is.
uint32_t header_crc32(uint8_t type, const HeaderData& data) {
  uint32_t crc = crc32_byte(kCrc32Start, type);
  return crc32_final(crc32_update(crc, data.data(), data.size()));
}

// ZHEX starts "**" ZDLE "B", then 14 hex digits (type, four data bytes, CRC-16 high byte first)
// and CR LF, 21 bytes at most. Binary forms start with a single "*" and escape every byte, with
// CRC-32 lowest byte first. out needs kMaxHeaderBytes.
size_t encode_header(HeaderForm form, uint8_t type, const HeaderData& data, uint8_t* out) {
  size_t n = 0;
  out[n++] = kZpad;
  if (form == kFormHex) {
    out[n++] = kZpad;
    out[n++] = kZdle;
    out[n++] = kFormHex;
    n += put_hex(type, out + n);
    for (uint8_t b : data) n += put_hex(b, out + n);
    const uint16_t crc = header_crc16(type, data);
    n += put_hex(static_cast<uint8_t>(crc >> 8), out + n);
    n += put_hex(static_cast<uint8_t>(crc), out + n);
    out[n++] = kCr;
    out[n++] = kLf;
    if (type != kZfin && type != kZack) out[n++] = kXon;
    return n;
  }
  out[n++] = kZdle;
  out[n++] = form;
  n += escape_byte(type, out + n);
  for (uint8_t b : data) n += escape_byte(b, out + n);
  if (form == kFormBin32) {
    const uint32_t crc = header_crc32(type, data);
    for (int i = 0; i < 4; ++i) n += escape_byte(static_cast<uint8_t>(crc >> (8 * i)), out + n);
  } else {
    const uint16_t crc = header_crc16(type, data);
    n += escape_byte(static_cast<uint8_t>(crc >> 8), out + n);
    n += escape_byte(static_cast<uint8_t>(crc), out + n);
  }
  return n;
}

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Each pair is read high digit first into seven bytes. Upper-case digits fail as non-digits, with
// bad_crc left false.
bool decode_hex_header(const uint8_t digits[14], uint8_t* type, HeaderData* data, bool* bad_crc) {
  uint8_t bytes[7];
  *bad_crc = false;
  for (int i = 0; i < 7; ++i) {
    const int hi = hex_digit(digits[2 * i]);
    const int lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The CRC-16 run over the type, the data and the received check comes to zero only when the
  // check matches, so no separate compare is needed.
  if (crc16_update(0, bytes, 7) != 0) {
    *bad_crc = true;
    return false;
  }
  *type = bytes[0];
  for (int i = 0; i < 4; ++i) (*data)[i] = bytes[1 + i];
  return true;
}

bool crc16_good(const uint8_t* bytes, size_t count, const uint8_t check[2]) {
  return crc16_update(crc16_update(0, bytes, count), check, 2) == 0;
}

bool crc32_good(const uint8_t* bytes, size_t count, const uint8_t check[4]) {
  return crc32_update(crc32_update(kCrc32Start, bytes, count), check, 4) == kCrc32Residue;
}

// The check covers the data and then the end character, so a changed end fails the check too.
void subpacket_check(const uint8_t* data, size_t count, uint8_t end, bool use_crc32, uint8_t out[4],
                     size_t* out_len) {
  if (use_crc32) {
    const uint32_t crc = crc32_final(crc32_byte(crc32_update(kCrc32Start, data, count), end));
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(crc >> (8 * i));
    *out_len = 4;
  } else {
    const uint16_t crc = crc16_byte(crc16_update(0, data, count), end);
    out[0] = static_cast<uint8_t>(crc >> 8);
    out[1] = static_cast<uint8_t>(crc);
    *out_len = 2;
  }
}

// A lone ZDLE only arms the decoder and returns kMore. Each further ZDLE in a row adds to cans_,
// so the first ZDLE and four more reach kCancelCount and give kCancelled. Any other byte after
// ZDLE decodes it and ends the sequence.
int32_t ZdleDecoder::feed(uint8_t byte) {
  if (!after_zdle_) {
    if (byte != kZdle) return byte;
    after_zdle_ = true;
    cans_ = 1;
    return kMore;
  }
  if (byte == kZdle) {
    if (++cans_ >= kCancelCount) {
      reset();
      return kCancelled;
    }
    return kMore;
  }
  // Cleared before decoding so the next feed starts outside an escape.
  reset();
  switch (byte) {
    case kZcrce:
    case kZcrcg:
    case kZcrcq:
    case kZcrcw: return kFrameEndMarker + byte;
    case kZrub0: return 127;
    case kZrub1: return 255;
    // e.g. ZDLE "X" (88) gives 24.
    default: return byte ^ 64;
  }
}

}  // namespace corvane::linedrv::zmodem
