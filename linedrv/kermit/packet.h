// Kermit on the line as characters: packets built and checked, the block
// checks, the S-init parameters and how the two sides' values combine, the
// data encoding with its control, 8th-bit and repeat prefixes, and the
// attribute text. Pure functions over bytes; link.h puts them on the port.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "linedrv/engine/engine_clock.h"

namespace corvane::linedrv::kermit {

constexpr uint8_t kMark = 1;             // SOH starts every packet
constexpr uint8_t kCarriageReturn = 13;  // the end of line both sides ask for
// The packet buffer (the job's block buffer): MARK, LEN and at most 94
// characters after LEN, with room to spare.
constexpr int32_t kPacketBufferSize = 128;
// The longest packet either side may send: LEN "~", 94 characters after LEN.
constexpr int32_t kLongestPacket = 94;
// The most characters after LEN a received packet may have: whatever still
// fits the packet buffer behind LEN. Some peers count one past 94 (a LEN of
// DEL); a LEN beyond this is a damaged packet, never a longer read.
constexpr int32_t kLongestAccepted = kPacketBufferSize - 1;
// SEQ, TYPE and a one-character check: the fewest characters after LEN.
constexpr int32_t kShortestPacket = 3;
constexpr int32_t kSequenceModulo = 64;
// Most bytes one repeat prefix stands for.
constexpr int32_t kLongestRun = 94;
// Runs shorter than this go out byte by byte.
constexpr int32_t kShortestRun = 3;
// Seconds to wait for a packet unless the other side asks otherwise.
constexpr int32_t kDefaultTime = 10;
// A peer that leaves MAXL blank takes the protocol's default; one that
// announces less than the shortest sensible length gets that.
constexpr int32_t kBlankMaxl = 80;
constexpr int32_t kShortestMaxl = 10;
// CAPAS bit of attribute packets.
constexpr uint8_t kCapasAttributes = 8;
// The block check types: 1 (one character, 6 bits) and 3 (three
// characters, Kermit's CRC-16).
constexpr int kCheckSum6 = 1;
constexpr int kCheckCrc16 = 3;
// The longest data field a received packet can carry.
constexpr int32_t kLongestData = kLongestAccepted - 2 - 1;
// A data field decodes to at most this many bytes (every three characters a
// run of 94).
constexpr int32_t kLongestDecoded = (kLongestData / 3 + 1) * kLongestRun;

constexpr uint8_t tochar(int32_t value) { return static_cast<uint8_t>(value + 32); }
constexpr int32_t unchar(uint8_t c) { return static_cast<int32_t>(c) - 32; }
constexpr uint8_t ctl(uint8_t c) { return static_cast<uint8_t>(c ^ 64); }

// Packet types.
enum PacketType : uint8_t {
  kSendInit = 'S',
  kAck = 'Y',
  kNak = 'N',
  kFileHeader = 'F',
  kAttributes = 'A',
  kData = 'D',
  kEndOfFile = 'Z',
  kBreak = 'B',
  kError = 'E',
};

// Type 1: with S the sum of the characters, (S + ((S AND 192) / 64)) AND 63.
int32_t block_check_1(const uint8_t* chars, size_t count);
// Characters the check of a type takes.
constexpr int check_length(int check_type) { return check_type == kCheckCrc16 ? 3 : 1; }
// The check characters (printable) of `count` characters from LEN to the
// end of DATA.
void check_characters(int check_type, const uint8_t* chars, size_t count, uint8_t* out);
// The longest data field a packet of `maxl` characters after LEN can carry.
constexpr int32_t data_room(int32_t maxl, int check_type) { return maxl - 2 - check_length(check_type); }

// MARK, LEN, SEQ (modulo 64), TYPE, DATA, CHECK and `eol` into `out`
// (kPacketBufferSize bytes): the number of bytes, or 0 when the data does
// not fit a packet of 94.
int32_t build_packet(uint8_t* out, int32_t seq, uint8_t type, const uint8_t* data, int32_t count,
                     int check_type, uint8_t eol);

// What check_packet found in the characters after MARK.
struct PacketView {
  int32_t seq = 0;
  uint8_t type = 0;
  const uint8_t* data = nullptr;
  int32_t length = 0;  // data characters
  int32_t check = 0;   // the check the packet carried (type 1: 0..63; type 3: 16 bits)
};
// Checks `count` characters from LEN to the end of the check: LEN agrees
// with the count and is at most kLongestAccepted, SEQ, TYPE and the check
// characters are printable,
// TYPE is a capital letter, and the check matches. An S packet is always
// checked with type 1 (it is sent before the two sides agree on another).
bool check_packet(const uint8_t* chars, int32_t count, int check_type, PacketView* out);

// The parameters the S-init exchange settles. The remote values come from
// the other side's S-init data and rule what this side sends.
struct Parameters {
  int32_t remote_maxl = kLongestPacket;
  int32_t eighth_bit_quoting = 0;    // 1 after a successful QBIN negotiation
  uint8_t remote_time = kDefaultTime;
  uint8_t remote_npad = 0;
  uint8_t remote_padc = 0;
  uint8_t remote_eol = kCarriageReturn;
  uint8_t remote_qctl = '#';          // control prefix of received data
  uint8_t remote_qbin = 'N';
  uint8_t own_qbin = 'N';
  int8_t repeat_state = 1;            // 1 on, 0 off, -1 undecided
  uint8_t remote_rept = ' ';
  uint8_t own_rept = '~';
  uint8_t remote_capas = 0;
  uint8_t remote_chkt = '1';
  int check_type = kCheckSum6;        // the block check in use
};

// A sender's parameters: QBIN "N" ("&" when offering 8th-bit prefixing),
// repeat compression on (off with `no_repeat`).
Parameters sender_parameters(bool offer_eighth_bit, bool no_repeat);
// A receiver's: QBIN "Y", repeat compression undecided (off with `no_repeat`).
Parameters receiver_parameters(bool no_repeat);

// Own S-init data, 10 characters: MAXL 94, TIME 10, NPAD 0, PADC NUL, EOL
// CR, QCTL "#", own QBIN, block check 3 offered, own REPT (a space when
// repeat compression is off), CAPAS 8.
std::string own_sinit(const Parameters& p);
// Takes the other side's S-init data.
void apply_remote(Parameters& p, const uint8_t* data, int32_t length);
// The check both sides use once the S-init exchange is over: 3 when the
// other side offered 3 too, else 1.
int agreed_check_type(const Parameters& p);
constexpr bool repeat_on(const Parameters& p) { return p.repeat_state == 1; }

// How data is prefixed.
struct Coding {
  uint8_t qctl = '#';
  bool repeat = false;
  uint8_t rept = '~';
  bool eighth_bit = false;
  uint8_t qbin = '&';
  bool seven_bit = false;  // sender: bytes masked to 7 bits; receiver: bit 8 cleared
};
// What this side's data goes out with, and how the other side's is read.
Coding sending_coding(const Parameters& p, bool seven_bit);
Coding receiving_coding(const Parameters& p, bool seven_bit);

// The characters of one byte (no repeat prefix): at most 3.
int32_t encode_byte(const Coding& c, uint8_t byte, uint8_t* out);
// Fills a data field from `bytes`: adds elements (a byte, or a run of three
// or more equal bytes behind the repeat prefix, at most 94 a prefix) until
// the field holds `threshold` characters, the next element would pass
// `room`, or the bytes are used up. The characters written; `taken` the
// bytes used.
int32_t encode_data(const Coding& c, const uint8_t* bytes, size_t count, int32_t threshold, int32_t room,
                    uint8_t* out, size_t* taken);
// A file name as a data field: every byte with its prefixes but no runs, so
// that a plain name reads the same to any receiver; as many bytes as fit
// `room`, never half a UTF-8 character. The characters written.
int32_t encode_name(const Coding& c, std::string_view name, int32_t room, uint8_t* out);
// The name an F packet announces: `name` when its encoding fits `room`;
// else cut as the engine cuts long names (the stem shortened, the extension
// and the folders kept, never inside a UTF-8 character) to the longest such
// name whose encoding fits. A name whose folders alone would not fit is
// given whole: encode_name then cuts its end.
std::string fitted_name(const Coding& c, const std::string& name, int32_t room);
// Kermit's common form of a name is upper case, and Kermit programs on this
// system store such a name in lower case. The part of a received name that
// is stored (the whole name with `keep_path`, else what follows its last
// folder) comes back in lower case when it has an upper-case letter (A to
// Z) and no lower-case one (a to z); any other name is kept as sent.
std::string local_name_form(std::string_view name, bool keep_path);
// Decodes a data field into `out` (`capacity` bytes): the byte count, or -1
// when the field is malformed (a prefix with nothing after it, a repeat
// count outside 1 to 94) or would pass `capacity`.
int32_t decode_data(const Coding& c, const uint8_t* data, size_t count, uint8_t* out, size_t capacity);

// The attribute text: "#", length 17, "yyyymmdd hh:mm:ss"; "1", length 10,
// the size in ten digits.
std::string attribute_text(const WallTime& modified, int64_t size);
// What a received attribute packet says; unknown types are passed over.
struct FileAttributes {
  EngineTime time = kNoFileTime;
  int64_t size = -1;
};
FileAttributes read_attributes(const uint8_t* data, size_t count);
// A "#" value: a date of 8 digits (year, month, day) or 6 (two-digit year:
// "20" before a first digit below 5, else "19"), then optionally a space and
// hours and minutes with optional seconds, two digits each, separated by
// colons. False for anything else or a date that does not exist.
bool parse_attribute_date(std::string_view text, WallTime* out);

}  // namespace corvane::linedrv::kermit
