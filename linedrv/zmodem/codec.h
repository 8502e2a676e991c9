// Zmodem's bytes on the line: frame types, header forms, ZDLE escaping and
// decoding, and the check values of headers and data subpackets. Pure
// functions over buffers, so every form can be checked byte for byte; the
// timed reading and writing on a port lives in frames.h.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::linedrv::zmodem {

// Frame types used by the engine.
enum FrameType : int32_t {
  kZrqinit = 0,
  kZrinit = 1,
  kZsinit = 2,
  kZack = 3,
  kZfile = 4,
  kZskip = 5,
  kZfin = 8,
  kZrpos = 9,
  kZdata = 10,
  kZeof = 11,
  kZcrc = 13,  // the receiver asks for the CRC-32 of the start of the file; the sender answers
};

// Header forms: the character after "*" ZDLE that names the form.
enum HeaderForm : uint8_t {
  kFormBin = 'A',    // ZBIN, CRC-16
  kFormHex = 'B',    // ZHEX, CRC-16 as hex digits
  kFormBin32 = 'C',  // ZBIN32, CRC-32
};

// Data subpacket ends.
constexpr uint8_t kZcrce = 'h';  // frame ends, no answer expected
constexpr uint8_t kZcrcg = 'i';  // frame goes on, no answer expected
constexpr uint8_t kZcrcq = 'j';  // frame goes on, ZACK expected
constexpr uint8_t kZcrcw = 'k';  // frame ends, ZACK expected

constexpr uint8_t kZpad = '*';
constexpr uint8_t kZdle = 24;  // also CAN
constexpr uint8_t kCan = 24;
constexpr uint8_t kXon = 17;
constexpr uint8_t kXoff = 19;
constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr uint8_t kZrub0 = 'l';  // ZDLE "l" stands for 127
constexpr uint8_t kZrub1 = 'm';  // ZDLE "m" stands for 255

// ZRINIT flags (F0) the engine reads and announces.
constexpr uint8_t kCanFullDuplex = 1;
constexpr uint8_t kCanOverlapIo = 2;
constexpr uint8_t kCanBreak = 4;
constexpr uint8_t kCanCrc32 = 32;
// ZFILE conversion option (F0) that asks for crash recovery.
constexpr uint8_t kConvResume = 3;

// The longest data subpacket either side handles.
constexpr int32_t kMaxSubpacket = 1024;
// A decoded frame end: the end character plus this.
constexpr int32_t kFrameEndMarker = 256;

// The four data bytes of a header, P0 to P3. For a position P0 is the
// lowest byte; for ZRINIT and ZFILE, P3 is the flag byte F0 and P2 is F1.
using HeaderData = std::array<uint8_t, 4>;
constexpr size_t kP0 = 0, kP1 = 1, kP2 = 2, kP3 = 3;
constexpr size_t kF0 = kP3, kF1 = kP2;

HeaderData position_data(int32_t position);
int32_t data_position(const HeaderData& data);

// The nine bytes the sender escapes: 13, 16, 17, 19, 24, 141, 144, 145, 147.
bool needs_escape(uint8_t byte);
// The byte as it goes on the line: one byte, or ZDLE and the byte with bit
// 64 flipped. Returns the count written to out (room for 2).
size_t escape_byte(uint8_t byte, uint8_t* out);

// Longest header on the line (ZBIN32 with every byte escaped).
constexpr size_t kMaxHeaderBytes = 3 + 2 * (5 + 4);

// A header in the given form, ready for the line; returns its length.
// ZHEX ends with CR LF and, except after ZFIN and ZACK, XON.
size_t encode_header(HeaderForm form, uint8_t type, const HeaderData& data, uint8_t* out);

// CRC-16 over a header's type and data.
uint16_t header_crc16(uint8_t type, const HeaderData& data);
// CRC-32 (inverted, ready to send) over a header's type and data.
uint32_t header_crc32(uint8_t type, const HeaderData& data);

// "0" to "9" and "a" to "f" give 0 to 15, anything else -1.
int hex_digit(uint8_t c);
// The five pairs and the CRC pair of a ZHEX header (14 hex digits): false
// when a digit is not a lower-case hex digit; bad_crc tells the two apart.
bool decode_hex_header(const uint8_t digits[14], uint8_t* type, HeaderData* data, bool* bad_crc);

// Whether a CRC-16 check (high byte first) or CRC-32 check (lowest byte
// first) over the bytes is good: the residue rules.
bool crc16_good(const uint8_t* bytes, size_t count, const uint8_t check[2]);
bool crc32_good(const uint8_t* bytes, size_t count, const uint8_t check[4]);

// ZDLE decoding, one line byte at a time. A byte other than ZDLE comes back
// unchanged. After ZDLE: "h" to "k" give the frame-end marker (character
// plus 256), "l" 127, "m" 255, another ZDLE counts a CAN (the first ZDLE
// being the first), anything else the byte with bit 64 flipped.
class ZdleDecoder {
 public:
  static constexpr int32_t kMore = -1;        // needs another byte
  static constexpr int32_t kCancelled = -2;   // five CAN in a row
  static constexpr int kCancelCount = 5;

  int32_t feed(uint8_t byte);
  void reset() { after_zdle_ = false; cans_ = 0; }

 private:
  bool after_zdle_ = false;
  int cans_ = 0;
};

// The check bytes of a subpacket in line order (4 for CRC-32, else 2).
void subpacket_check(const uint8_t* data, size_t count, uint8_t end, bool use_crc32, uint8_t out[4],
                     size_t* out_len);

// Room a subpacket of `count` data bytes may take on the line.
constexpr size_t subpacket_line_room(size_t count) { return 2 * count + 2 + 2 * 4 + 1; }
// The subpacket's line bytes, as write_subpacket gives them one by one,
// laid out in `out` (subpacket_line_room(count) bytes) in one pass: their
// count, and in *data_line how many of them carry the data (the ZDLE of the
// end follows there).
size_t lay_out_subpacket(const uint8_t* data, size_t count, uint8_t end, bool use_crc32, uint8_t* out,
                         size_t* data_line);

// A data subpacket as it goes on the line: the escaped data, ZDLE and the
// end character, the escaped check value (CRC-32 lowest byte first, else
// CRC-16 high byte first) over data and end, and XON after ZCRCW. The one
// writer both the engine and the tests use: put(byte) returns 0 or a
// negative code; the step that failed tells which trace to give.
enum class SubpacketStep { Data, Zdle, Terminator, Crc32, Crc16 };

template <typename Put>
int32_t write_subpacket(Put&& put, const uint8_t* data, size_t count, uint8_t end, bool use_crc32,
                        SubpacketStep* failed_step) {
  auto put_escaped = [&](uint8_t b) -> int32_t {
    uint8_t out[2];
    const size_t n = escape_byte(b, out);
    for (size_t i = 0; i < n; ++i)
      if (int32_t r = put(out[i]); r < 0) return r;
    return 0;
  };
  auto fail = [&](SubpacketStep step, int32_t r) {
    if (failed_step != nullptr) *failed_step = step;
    return r;
  };
  for (size_t i = 0; i < count; ++i)
    if (int32_t r = put_escaped(data[i]); r < 0) return fail(SubpacketStep::Data, r);
  if (int32_t r = put(kZdle); r < 0) return fail(SubpacketStep::Zdle, r);
  if (int32_t r = put(end); r < 0) return fail(SubpacketStep::Terminator, r);
  uint8_t check[4];
  size_t check_len;
  subpacket_check(data, count, end, use_crc32, check, &check_len);
  const SubpacketStep crc_step = use_crc32 ? SubpacketStep::Crc32 : SubpacketStep::Crc16;
  for (size_t i = 0; i < check_len; ++i)
    if (int32_t r = put_escaped(check[i]); r < 0) return fail(crc_step, r);
  if (end == kZcrcw)
    if (int32_t r = put(kXon); r < 0) return fail(SubpacketStep::Terminator, r);
  return 0;
}

}  // namespace corvane::linedrv::zmodem
