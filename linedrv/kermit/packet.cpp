// Kermit packets, block checks, S-init parameters, data prefixes and the
// attribute text.
#include "linedrv/kermit/packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "linedrv/engine/crc.h"
#include "linedrv/engine/file_info.h"
#include "linedrv/engine/file_layer.h"

namespace corvane::linedrv::kermit {
namespace {

// A character a prefix may be: printable, not a digit, letter or the like.
constexpr bool is_prefix_character(uint8_t c) { return (c >= 33 && c <= 62) || (c >= 96 && c <= 126); }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the two decimal characters at `at` as 0 to 99 (for example "07" gives 7) without checking
// them, so callers must have checked both characters for digits first.
int two_digits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// An empty view counts as all digits, so callers that need at least one digit must check for that
// themselves.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c); });
}

// Uses the Gregorian leap rule, so 2000 has a 29-day February and 1900 does not. The month must be
// 1 to 12 because it indexes kDays directly.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

// The type-1 check adds every character, folds bits 6 and 7 of the sum into its low six bits, and
// keeps six bits. For example, a sum of 200 gives (200 + 3) & 63 = 11.
int32_t block_check_1(const uint8_t* chars, size_t count) {
  uint32_t s = 0;
  for (size_t i = 0; i < count; ++i) s += chars[i];
  return static_cast<int32_t>((s + ((s & 192) / 64)) & 63);
}

// CRC-16 goes out as three characters holding bits 12 to 15, 6 to 11 and 0 to 5, each passed
// through tochar. For example, 0x1234 gives tochar(1), tochar(8) and tochar(52). Every other check
// type gives one character.
void check_characters(int check_type, const uint8_t* chars, size_t count, uint8_t* out) {
  if (check_type == kCheckCrc16) {
    const uint16_t crc = crc16_kermit_update(0, chars, count);
    out[0] = tochar((crc >> 12) & 0x0F);
    out[1] = tochar((crc >> 6) & 0x3F);
    out[2] = tochar(crc & 0x3F);
    return;
  }
  out[0] = tochar(block_check_1(chars, count));
}

// The packet is laid out as MARK, LEN, SEQ, TYPE, data, check, then `eol`. LEN counts SEQ, TYPE,
// the data and the check. For example, 5 data characters with a one-character check give LEN
// tochar(8) and 11 characters in all.
int32_t build_packet(uint8_t* out, int32_t seq, uint8_t type, const uint8_t* data, int32_t count, int check_type,
                     uint8_t eol) {
  const int checks = check_length(check_type);
  // A result of 0 means nothing was built, because the count was negative or too long for
  // kLongestPacket.
  if (count < 0 || count + 2 + checks > kLongestPacket) return 0;
  int32_t n = 0;
  out[n++] = kMark;
  out[n++] = tochar(count + 2 + checks);
  // The packet number is brought into 0 to 63 here even when it is negative, the same way
  // sequence_of does it.
  out[n++] = tochar(((seq % kSequenceModulo) + kSequenceModulo) % kSequenceModulo);
  out[n++] = type;
  if (count > 0) std::memcpy(out + n, data, static_cast<size_t>(count));
  n += count;
  // The check covers LEN through the end of the data; the mark is not part of it.
  check_characters(check_type, out + 1, static_cast<size_t>(n - 1), out + n);
  n += checks;
  out[n++] = eol;
  return n;
}

// Expects the characters after the mark and before the end of line, which is how read_packet
// stores them. Every rule that fails gives false, and `out` is filled only after all of them pass.
bool check_packet(const uint8_t* chars, int32_t count, int check_type, PacketView* out) {
  if (count < 1 + kShortestPacket) return false;
  const uint8_t len = chars[0];
  if (len < tochar(kShortestPacket) || unchar(len) > kLongestAccepted) return false;
  // The count must match LEN exactly, so a packet that is too short or too long fails here before
  // any check is computed.
  if (count != 1 + unchar(len)) return false;
  const uint8_t seq = chars[1];
  const uint8_t type = chars[2];
  if (seq < tochar(0) || seq > tochar(kSequenceModulo - 1)) return false;
  if (type < 'A' || type > 'Z') return false;
  // An S packet is always checked with type 1, whatever `check_type` says, so S-init data reads
  // before any check is agreed.
  const int checks = check_length(type == kSendInit ? kCheckSum6 : check_type);
  const int32_t data_length = count - 3 - checks;
  if (data_length < 0) return false;
  const uint8_t* carried = chars + count - checks;
  for (int i = 0; i < checks; ++i)
    if (carried[i] < tochar(0) || carried[i] > tochar(63)) return false;
  uint8_t expected[3];
  check_characters(type == kSendInit ? kCheckSum6 : check_type, chars, static_cast<size_t>(count - checks), expected);
  if (std::memcmp(expected, carried, static_cast<size_t>(checks)) != 0) return false;
  if (out != nullptr) {
    out->seq = unchar(seq);
    out->type = type;
    out->data = chars + 3;
    out->length = data_length;
    // Puts a three-character check back together with the same 12/6/0 bit split that
    // check_characters used.
    out->check = checks == 1 ? unchar(carried[0])
                             : unchar(carried[0]) << 12 | unchar(carried[1]) << 6 | unchar(carried[2]);
  }
  return true;
}

// The sender asks for 8th-bit prefixing with '&' or declines with 'N'. repeat_state 1 offers '~'
// as the repeat prefix, and 0 turns repeats off.
Parameters sender_parameters(bool offer_eighth_bit, bool no_repeat) {
  Parameters p;
  p.own_qbin = offer_eighth_bit ? '&' : 'N';
  p.repeat_state = no_repeat ? 0 : 1;
  p.own_rept = '~';
  return p;
}

// The receiver agrees to 8th-bit prefixing with 'Y'. repeat_state -1 means it will take whatever
// repeat prefix the sender offers; apply_remote settles that.
Parameters receiver_parameters(bool no_repeat) {
  Parameters p;
  p.own_qbin = 'Y';
  p.repeat_state = no_repeat ? 0 : -1;
  return p;
}

// The ten S-init fields go out in their fixed order. REPT is a blank when repeats are off.
std::string own_sinit(const Parameters& p) {
  std::string s;
  s += static_cast<char>(tochar(kLongestPacket));  // MAXL
  s += static_cast<char>(tochar(kDefaultTime));    // TIME
  s += static_cast<char>(tochar(0));               // NPAD
  s += static_cast<char>(ctl(0));                  // PADC
  s += static_cast<char>(tochar(kCarriageReturn)); // EOL
  s += '#';                                        // QCTL
  s += static_cast<char>(p.own_qbin);
  s += static_cast<char>('0' + kCheckCrc16);       // CHKT offered
  s += static_cast<char>(repeat_on(p) ? p.own_rept : ' ');
  s += static_cast<char>(tochar(kCapasAttributes));
  return s;
}

// A field missing from a short S-init leaves that parameter as it was. A MAXL of zero or less
// becomes kBlankMaxl, a zero TIME becomes kDefaultTime, a zero EOL becomes a carriage return, and
// a QCTL that cannot be a prefix becomes '#'.
void apply_remote(Parameters& p, const uint8_t* d, int32_t length) {
  if (length > 0) {
    const int32_t maxl = unchar(d[0]);
    p.remote_maxl = maxl <= 0 ? kBlankMaxl : std::clamp(maxl, kShortestMaxl, kLongestPacket);
  }
  if (length > 1) {
    const int32_t time = unchar(d[1]);
    p.remote_time = static_cast<uint8_t>(time <= 0 ? kDefaultTime : std::min(time, kLongestPacket));
  }
  if (length > 2) p.remote_npad = static_cast<uint8_t>(std::clamp(unchar(d[2]), 0, kLongestPacket));
  if (length > 3) p.remote_padc = ctl(d[3]);
  if (length > 4) {
    const int32_t eol = unchar(d[4]);
    p.remote_eol = eol <= 0 ? kCarriageReturn : static_cast<uint8_t>(eol);
  }
  if (length > 5) p.remote_qctl = is_prefix_character(d[5]) ? d[5] : '#';
  if (length > 6) p.remote_qbin = d[6];
  if (length > 7) p.remote_chkt = d[7];
  if (length > 9) p.remote_capas = static_cast<uint8_t>(unchar(d[9]));
  // REPT is the ninth field. A receiver in state -1 takes the sender's character if it can be a
  // prefix. A sender in state 1 keeps repeats only if the same character came back: for example,
  // offering '~' and getting a blank turns repeats off. With no REPT field at all, repeats are
  // off.
  if (length >= 9) {
    p.remote_rept = d[8];
    if (p.repeat_state == -1) {
      p.own_rept = p.remote_rept;
      p.repeat_state = is_prefix_character(p.remote_rept) ? 1 : 0;
    } else if (p.repeat_state == 1 && p.remote_rept != p.own_rept) {
      p.repeat_state = 0;
    }
  } else {
    p.repeat_state = 0;
  }
  // 8th-bit prefixing: one side asks with a prefix character, the other
  // agrees with "Y" or the same character. Only a character that can be a
  // prefix is taken: a blank or a letter there would eat data.
  if (p.own_qbin == 'Y' && is_prefix_character(p.remote_qbin) && p.remote_qbin != p.remote_qctl) {
    p.eighth_bit_quoting = 1;
    p.own_qbin = p.remote_qbin;
  } else if (p.own_qbin == '&' && (p.remote_qbin == '&' || p.remote_qbin == 'Y')) {
    p.eighth_bit_quoting = 1;
  }
}

// CRC-16 is used only when the other side's CHKT names it. Anything else, including a missing
// field, falls back to type 1.
int agreed_check_type(const Parameters& p) {
  return p.remote_chkt == '0' + kCheckCrc16 ? kCheckCrc16 : kCheckSum6;
}

// Sending prefixes with '#' and this side's own characters. Receiving decodes with the other
// side's QCTL, QBIN and REPT.
Coding sending_coding(const Parameters& p, bool seven_bit) {
  Coding c;
  c.qctl = '#';
  c.repeat = repeat_on(p);
  c.rept = p.own_rept;
  c.eighth_bit = p.eighth_bit_quoting != 0;
  c.qbin = p.own_qbin;
  c.seven_bit = seven_bit;
  return c;
}

Coding receiving_coding(const Parameters& p, bool seven_bit) {
  Coding c;
  c.qctl = p.remote_qctl;
  c.repeat = repeat_on(p);
  c.rept = p.remote_rept;
  c.eighth_bit = p.eighth_bit_quoting != 0;
  c.qbin = p.remote_qbin;
  c.seven_bit = seven_bit;
  return c;
}

// Produces one to three characters: an optional 8th-bit prefix, then either a control character as
// QCTL plus ctl(b), or a prefix character quoted by QCTL. Without 8th-bit quoting, bit 8 stays in
// the character that goes out.
int32_t encode_byte(const Coding& c, uint8_t byte, uint8_t* out) {
  uint8_t b = c.seven_bit ? static_cast<uint8_t>(byte & 127) : byte;
  int32_t n = 0;
  if (c.eighth_bit && (b & 128) != 0) {
    out[n++] = c.qbin;
    b &= 127;
  }
  const uint8_t low = b & 127;
  if (low < 32 || low == 127) {
    out[n++] = c.qctl;
    out[n++] = ctl(b);  // bit 8, when still there, stays
  } else if (low == c.qctl || (c.eighth_bit && low == c.qbin) || (c.repeat && low == c.rept)) {
    out[n++] = c.qctl;
    out[n++] = b;
  } else {
    out[n++] = b;
  }
  return n;
}

// Starts no new element once `threshold` is reached, and adds none that would pass `room`. A run
// of at least kShortestRun becomes REPT, tochar(run), then the encoded byte, at most five
// characters in all. A shorter run goes out one byte at a time. `*taken` tells the caller where to
// resume.
int32_t encode_data(const Coding& c, const uint8_t* bytes, size_t count, int32_t threshold, int32_t room,
                    uint8_t* out, size_t* taken) {
  int32_t n = 0;
  size_t i = 0;
  while (i < count && n < threshold) {
    const uint8_t b = bytes[i];
    size_t run = 1;
    if (c.repeat)
      while (i + run < count && bytes[i + run] == b && run < static_cast<size_t>(kLongestRun)) ++run;
    uint8_t element[5];
    int32_t m = 0;
    if (run >= static_cast<size_t>(kShortestRun)) {
      element[m++] = c.rept;
      element[m++] = tochar(static_cast<int32_t>(run));
    } else {
      run = 1;
    }
    m += encode_byte(c, b, element + m);
    // An element that does not fit is never split; it starts the next packet.
    if (n + m > room) break;
    std::memcpy(out + n, element, static_cast<size_t>(m));
    n += m;
    i += run;
  }
  *taken = i;
  return n;
}

// Returns only the length up to the end of the last complete UTF-8 character. If `room` runs out
// after the lead byte of a two-byte character, the result stops before that byte, although the
// encoded bytes stay in `out`.
int32_t encode_name(const Coding& c, std::string_view name, int32_t room, uint8_t* out) {
  int32_t n = 0;
  int32_t whole = 0;  // characters up to the last complete UTF-8 character
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<uint8_t>(name[i]);
    uint8_t element[3];
    const int32_t m = encode_byte(c, b, element);
    if (n + m > room) break;
    std::memcpy(out + n, element, static_cast<size_t>(m));
    n += m;
    const bool next_continues = i + 1 < name.size() && (static_cast<uint8_t>(name[i + 1]) & 0xC0) == 0x80;
    if (!next_continues) whole = n;
  }
  return whole;
}

// Tries cut_received_name at falling lengths, starting at the smaller of the name's size and
// `room`, and returns the first cut that fits. If none fits, or a cut comes back empty, the whole
// name is returned.
std::string fitted_name(const Coding& c, const std::string& name, int32_t room) {
  const auto encoded_length = [&c](const std::string& s) {
    int32_t n = 0;
    uint8_t element[3];
    for (char ch : s) n += encode_byte(c, static_cast<uint8_t>(ch), element);
    return n;
  };
  if (encoded_length(name) <= room) return name;
  for (size_t length = std::min(name.size(), static_cast<size_t>(std::max(room, 0))); length > 0; --length) {
    const std::string cut = cut_received_name(name, length);
    if (cut.empty()) break;
    if (encoded_length(cut) <= room) return cut;
  }
  return name;
}

// Only the name after the path is looked at, unless keep_path is set. If that part holds any
// lowercase letter it is kept as it is; otherwise its capitals are lowered, so "README.TXT"
// becomes "readme.txt" and "ReadMe" stays as it is.
std::string local_name_form(std::string_view name, bool keep_path) {
  std::string out(name);
  const size_t stored = keep_path ? 0 : name.size() - strip_path(name).size();
  bool upper = false;
  for (size_t i = stored; i < out.size(); ++i) {
    if (out[i] >= 'a' && out[i] <= 'z') return out;
    upper |= out[i] >= 'A' && out[i] <= 'Z';
  }
  if (upper)
    for (size_t i = stored; i < out.size(); ++i)
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

// Undoes the prefixes in the order REPT with its count, then QBIN, then QCTL; for example REPT,
// tochar(8), 'A' gives eight 'A'. It returns -1 for a prefix cut off at the end, a count outside 1
// to kLongestRun, or output beyond `capacity`.
int32_t decode_data(const Coding& c, const uint8_t* data, size_t count, uint8_t* out, size_t capacity) {
  size_t n = 0;
  size_t i = 0;
  while (i < count) {
    uint8_t ch = data[i++];
    int32_t repeat = 1;
    if (c.repeat && ch == c.rept) {
      if (i + 1 >= count) return -1;
      repeat = unchar(data[i++]);
      if (repeat < 1 || repeat > kLongestRun) return -1;
      ch = data[i++];
    }
    uint8_t high = 0;
    if (c.eighth_bit && ch == c.qbin) {
      if (i >= count) return -1;
      high = 128;
      ch = data[i++];
    }
    if (ch == c.qctl) {
      if (i >= count) return -1;
      ch = data[i++];
      const uint8_t low = ch & 127;
      // After QCTL, characters 63 to 95 (ignoring bit 8) go back through ctl. Any other quoted
      // character is itself a prefix character and is kept as it is.
      if (low >= 63 && low <= 95) ch = ctl(ch);
    }
    ch |= high;
    if (c.seven_bit) ch &= 127;
    if (n + static_cast<size_t>(repeat) > capacity) return -1;
    std::memset(out + n, ch, static_cast<size_t>(repeat));
    n += static_cast<size_t>(repeat);
  }
  return static_cast<int32_t>(n);
}

// Builds two attributes, each as type, tochar(length), value: '#' with "yyyymmdd hh:mm:ss", whose
// modulos keep every field to its width so it stays 17 characters, and '1' with the size clamped
// to ten zero-padded digits, so 1234 gives "0000001234".
std::string attribute_text(const WallTime& m, int64_t size) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d%02d%02d %02d:%02d:%02d", m.year % 10000, m.month % 100, m.day % 100,
                m.hour % 100, m.minute % 100, m.second % 100);
  char length[32];
  std::snprintf(length, sizeof length, "%010lld", static_cast<long long>(std::clamp<int64_t>(size, 0, 9999999999)));
  std::string s;
  s += '#';
  s += static_cast<char>(tochar(static_cast<int32_t>(std::strlen(date))));
  s += date;
  s += '1';
  s += static_cast<char>(tochar(static_cast<int32_t>(std::strlen(length))));
  s += length;
  return s;
}

// Takes eight digits as yyyymmdd or six as yymmdd, where a year starting below '5' is in the
// 2000s: "491231" gives 2049 and "500101" gives 1950. A time may follow. On any failure `out` is
// left untouched.
bool parse_attribute_date(std::string_view text, WallTime* out) {
  size_t digits = 0;
  while (digits < text.size() && is_digit(text[digits])) ++digits;
  WallTime w;
  if (digits == 8) {
    w.year = two_digits(text, 0) * 100 + two_digits(text, 2);
    w.month = two_digits(text, 4);
    w.day = two_digits(text, 6);
  } else if (digits == 6) {
    w.year = (text[0] < '5' ? 2000 : 1900) + two_digits(text, 0);
    w.month = two_digits(text, 2);
    w.day = two_digits(text, 4);
  } else {
    return false;
  }
  std::string_view rest = text.substr(digits);
  if (!rest.empty()) {
    // " hh:mm" or " hh:mm:ss"
    if ((rest.size() != 6 && rest.size() != 9) || rest[0] != ' ' || rest[3] != ':') return false;
    if (!all_digits(rest.substr(1, 2)) || !all_digits(rest.substr(4, 2))) return false;
    w.hour = two_digits(rest, 1);
    w.minute = two_digits(rest, 4);
    if (rest.size() == 9) {
      if (rest[6] != ':' || !all_digits(rest.substr(7, 2))) return false;
      w.second = two_digits(rest, 7);
    }
  }
  // The month is checked before days_in_month is called, so its table index stays in range.
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > days_in_month(w.year, w.month)) return false;
  if (w.hour > 23 || w.minute > 59 || w.second > 59) return false;
  *out = w;
  return true;
}

// Walks the data as type, length, value triples and cuts the last value at the end of the data. A
// date or size that does not parse is skipped, and other types are passed over. A length character
// below tochar(0) ends the walk.
FileAttributes read_attributes(const uint8_t* data, size_t count) {
  FileAttributes a;
  size_t i = 0;
  while (i + 1 < count) {
    const uint8_t type = data[i];
    const int32_t length = unchar(data[i + 1]);
    if (length < 0) break;
    const size_t start = i + 2;
    const size_t end = std::min(count, start + static_cast<size_t>(length));
    const std::string_view value(reinterpret_cast<const char*>(data + start), end - start);
    i = end;
    if (type == '#') {
      WallTime w;
      if (parse_attribute_date(value, &w)) a.time = engine_time(w);
    } else if (type == '1') {
      if (value.empty() || !all_digits(value)) continue;
      int64_t size = 0;
      // The cap keeps size * 10 inside int64_t, so a longer number reads as INT64_MAX / 16 instead
      // of overflowing.
      for (char ch : value) size = std::min<int64_t>(size * 10 + (ch - '0'), INT64_MAX / 16);
      a.size = size;
    }
  }
  return a;
}

}  // namespace corvane::linedrv::kermit
