// Kermit on the line character for character: packets and both block
// checks, what a received packet must be, the S-init data and how the two
// sides' parameters combine, control, 8th-bit and repeat prefixes, file
// names, and the attribute text with its dates.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "linedrv/engine/crc.h"
#include "linedrv/kermit/packet.h"

namespace corvane::linedrv::kermit {
namespace {

// Wraps a byte buffer in a string of exactly `n` characters, so NUL and high bytes inside packets
// survive the comparisons.
std::string bytes_of(const uint8_t* p, int32_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Builds one whole packet, MARK through the CR end-of-line. A packet the builder refuses comes
// back as an empty string, because n is then 0.
std::string built(int32_t seq, char type, const std::string& data, int check) {
  uint8_t out[kPacketBufferSize];
  const int32_t n = build_packet(out, seq, static_cast<uint8_t>(type), u8(data), static_cast<int32_t>(data.size()),
                                 check, kCarriageReturn);
  return bytes_of(out, n);
}

TEST(KermitPackets, AreBuiltCharacterForCharacter) {
  struct Case {
    int32_t seq;
    char type;
    std::string data;
    int check;
    std::string line;
  };
  // LEN, SEQ and the check count from 32 upward. For seq 5 with CRC16, LEN '%' is 37 - 32 = 5
  // (SEQ, TYPE and three check characters) and SEQ '%' is 5. For seq 63, SEQ is '_' (95 - 32). For
  // seq 65, SEQ is '!' (1), and LEN '.' is 14 = 1 + 1 + 9 + 3.
  const Case cases[] = {
      {0, 'S', "~* @-#N3~(", kCheckSum6, "\x01- S~* @-#N3~(?\r"},
      {5, 'Y', "", kCheckCrc16, "\x01%%Y*A)\r"},
      {63, 'D', "##", kCheckSum6, "\x01%_D##.\r"},
      {65, 'F', "notes.txt", kCheckCrc16, "\x01.!Fnotes.txt*PC\r"},  // numbered modulo 64
  };
  for (const Case& c : cases) EXPECT_EQ(built(c.seq, c.type, c.data, c.check), c.line) << c.type;
  // Nothing longer than 94 characters after LEN is built.
  EXPECT_EQ(built(1, 'D', std::string(91, 'x'), kCheckSum6).size(), 1u + 1 + 94 + 1);
  EXPECT_EQ(built(1, 'D', std::string(92, 'x'), kCheckSum6), "");
  EXPECT_EQ(built(1, 'D', std::string(90, 'x'), kCheckCrc16), "");
}

TEST(KermitPackets, Type3IsKermitsCrc16) {
  // 0x2189 is the published check value of CRC-16/KERMIT for "123456789".
  EXPECT_EQ(crc16_kermit_update(0, u8("123456789"), 9), 0x2189);
  uint8_t out[3];
  check_characters(kCheckCrc16, u8("123456789"), 9, out);
  // The 16 bits go out as 4 + 6 + 6, each part plus 32. 0x2189 splits into 0x2, then (0x2189 >> 6)
  // & 0x3f = 0x06, then 0x09.
  EXPECT_EQ(bytes_of(out, 3), std::string({char(32 + 0x2), char(32 + 0x06), char(32 + 0x09)}));
}

TEST(KermitPackets, WhatIsReadMustBeAWholeCheckedPacket) {
  struct Case {
    const char* name;
    std::string chars;  // from LEN to the check
    int check;
    bool good;
  };
  // Dropping MARK and then CR leaves LEN through the check, which is what check_packet takes.
  const std::string d = built(7, 'D', "hello", kCheckSum6).substr(1);
  const std::string d_chars = d.substr(0, d.size() - 1);
  std::string bad_check = d_chars;
  // Switching between '!' and '"' always yields a character different from the real check.
  bad_check.back() = static_cast<char>(bad_check.back() == '!' ? '"' : '!');
  std::string lower_type = d_chars;
  // Index 0 is LEN, 1 is SEQ and 2 is TYPE.
  lower_type[2] = 'd';
  std::string seq_64 = d_chars;
  // '`' is 96 - 32 = 64, one past the last sequence number.
  seq_64[1] = '`';
  // A packet counting one past 94 (C-Kermit's), and one beyond the buffer.
  std::string long_one(1 + 95, 'x');
  // 0x7f - 32 = 95, a count one past 94 that must still be accepted. The check is computed over
  // everything before the last character.
  long_one[0] = '\x7f';
  long_one[1] = '!';
  long_one[2] = 'D';
  uint8_t check[1];
  check_characters(kCheckSum6, u8(long_one), long_one.size() - 1, check);
  long_one.back() = static_cast<char>(check[0]);
  std::string beyond = long_one;
  // 0xff - 32 = 223 claims more characters than the packet buffer can hold.
  beyond[0] = '\xff';
  const std::string s_type1 = built(0, 'S', "~* @-#Y3~(", kCheckSum6).substr(1);
  const Case cases[] = {
      {"Good", d_chars, kCheckSum6, true},
      {"WrongCheckType", d_chars, kCheckCrc16, false},
      {"BadCheck", bad_check, kCheckSum6, false},
      {"LowerCaseType", lower_type, kCheckSum6, false},
      {"SequenceBeyond63", seq_64, kCheckSum6, false},
      {"Short", d_chars.substr(0, d_chars.size() - 2), kCheckSum6, false},
      {"LenBelowThree", std::string("\"!Y"), kCheckSum6, false},
      {"OnePast94", long_one, kCheckSum6, true},
      {"LenBeyondTheBuffer", beyond, kCheckSum6, false},
      {"SendInitAlwaysType1", s_type1.substr(0, s_type1.size() - 1), kCheckCrc16, true},
  };
  for (const Case& c : cases) {
    PacketView view;
    EXPECT_EQ(check_packet(u8(c.chars), static_cast<int32_t>(c.chars.size()), c.check, &view), c.good) << c.name;
  }
  PacketView view;
  ASSERT_TRUE(check_packet(u8(d_chars), static_cast<int32_t>(d_chars.size()), kCheckSum6, &view));
  EXPECT_EQ(view.seq, 7);
  EXPECT_EQ(view.type, 'D');
  EXPECT_EQ(bytes_of(view.data, view.length), "hello");
  // With the one-character check, view.check is the unchar of the last character.
  EXPECT_EQ(view.check, unchar(static_cast<uint8_t>(d_chars.back())));
}

TEST(KermitSendInit, OwnDataFollowsTheOptions) {
  // Each option changes one position of the init string. Offering 8th-bit quoting turns QBIN from
  // 'N' to '&', and turning repeats off blanks the '~'. The receiver answers 'Y' for QBIN.
  EXPECT_EQ(own_sinit(sender_parameters(false, false)), "~* @-#N3~(");
  EXPECT_EQ(own_sinit(sender_parameters(true, false)), "~* @-#&3~(");
  EXPECT_EQ(own_sinit(sender_parameters(false, true)), "~* @-#N3 (");
  EXPECT_EQ(own_sinit(receiver_parameters(false)), "~* @-#Y3 (");  // undecided until the sender speaks
}

// One row of the negotiation table. The first three fields pick our side, `remote` is the other
// side's S-init data, and the last three are what must be settled.
struct NegotiationCase {
  const char* name;
  bool receiver;
  bool offer_eighth_bit;  // sender: 1002
  bool no_repeat;         // 1004
  std::string remote;
  bool repeat;
  bool eighth_bit;
  char own_qbin;
};
// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const NegotiationCase& c, std::ostream* os) { *os << c.name; }

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiation, SettlesPrefixing) {
  const NegotiationCase& c = GetParam();
  // `offer_eighth_bit` only reaches the sender's parameters. A receiver is built from `no_repeat`
  // alone.
  Parameters p = c.receiver ? receiver_parameters(c.no_repeat) : sender_parameters(c.offer_eighth_bit, c.no_repeat);
  apply_remote(p, u8(c.remote), static_cast<int32_t>(c.remote.size()));
  EXPECT_EQ(repeat_on(p), c.repeat);
  EXPECT_EQ(p.eighth_bit_quoting != 0, c.eighth_bit);
  EXPECT_EQ(p.own_qbin, static_cast<uint8_t>(c.own_qbin));
}

// Repeat stays on for a sender only when the answer carries the same '~'. A receiver takes the
// sender's repeat character unless it is a letter, our option is off, or the init is too short to
// reach it. 8th-bit quoting needs a real prefix from one side and 'Y' or the same prefix from the
// other.
const NegotiationCase kNegotiations[] = {
    {"SenderKeepsRepeatWhenAnsweredAlike", false, false, false, "~* @-#Y3~(", true, false, 'N'},
    {"AShortAnswerTurnsRepeatOff", false, false, false, "~* @-#Y3", false, false, 'N'},
    {"ABlankRepeatTurnsItOff", false, false, false, "~* @-#Y3 (", false, false, 'N'},
    {"AnotherRepeatCharacterTurnsItOff", false, false, false, "~* @-#Y3^(", false, false, 'N'},
    {"NoRepeatOptionStaysOff", false, false, true, "~* @-#Y3~(", false, false, 'N'},
    {"ReceiverTakesTheSendersRepeat", true, false, false, "~* @-#N1~(", true, false, 'Y'},
    {"ReceiverRefusesALetterAsRepeat", true, false, false, "~* @-#N1A(", false, false, 'Y'},
    {"ReceiverWithNoRepeatOption", true, false, true, "~* @-#N1~(", false, false, 'Y'},
    {"ReceiverGivenAShortInit", true, false, false, "~* @-#N1", false, false, 'Y'},
    {"AmpersandAgainstOurNLeavesItOff", false, false, false, "~* @-#&3~(", true, false, 'N'},
    {"OurAmpersandAgainstY", false, true, false, "~* @-#Y3~(", true, true, '&'},
    {"OurAmpersandAgainstAmpersand", false, true, false, "~* @-#&3~(", true, true, '&'},
    {"OurAmpersandAgainstN", false, true, false, "~* @-#N3~(", true, false, '&'},
    {"ReceiverYTakesTheSendersPrefix", true, false, false, "~* @-#&1~(", true, true, '&'},
    {"ReceiverYTakesAnotherPrefix", true, false, false, "~* @-#%1~(", true, true, '%'},
    {"ReceiverYAgainstY", true, false, false, "~* @-#Y1~(", true, false, 'Y'},
    {"ReceiverYAgainstN", true, false, false, "~* @-#N1~(", true, false, 'Y'},
    {"ReceiverYAgainstABlank", true, false, false, "~* @-# 1~(", true, false, 'Y'},
    {"ReceiverYAgainstTheControlPrefix", true, false, false, "~* @-##1~(", true, false, 'Y'},
    {"NothingAtAll", true, false, false, "", false, false, 'Y'},
};
// The generator turns each case's name into the test's suffix, so the names must stay letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Negotiation, ::testing::ValuesIn(kNegotiations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KermitSendInit, TheOtherSidesValuesRuleWhatWeSend) {
  Parameters p = sender_parameters(false, false);
  const std::string remote = "5/#^*&Y3~0";
  // Reading the fields in order: '5' gives MAXL 53 - 32 = 21, '/' gives TIME 15, '#' gives NPAD 3,
  // '^' gives PADC 0x5e ^ 0x40 = 0x1e, '*' gives EOL 10, and '&' gives QCTL. '3' asks for CRC16,
  // and '0' gives CAPAS 48 - 32 = 16.
  apply_remote(p, u8(remote), static_cast<int32_t>(remote.size()));
  EXPECT_EQ(p.remote_maxl, 21);
  EXPECT_EQ(p.remote_time, 15);
  EXPECT_EQ(p.remote_npad, 3);
  EXPECT_EQ(p.remote_padc, 0x1e);
  EXPECT_EQ(p.remote_eol, 10);
  EXPECT_EQ(p.remote_qctl, '&');
  EXPECT_EQ(p.remote_capas, 16);
  EXPECT_EQ(agreed_check_type(p), kCheckCrc16);

  // Blank or nonsensical values take the protocol's defaults; a MAXL too
  // short for any element is raised.
  Parameters q = receiver_parameters(false);
  // Six blanks, then QBIN 'A' and check type '1'. Every blank field falls back to its default.
  const std::string blank = "      A1";
  apply_remote(q, u8(blank), static_cast<int32_t>(blank.size()));
  EXPECT_EQ(q.remote_maxl, kBlankMaxl);
  EXPECT_EQ(q.remote_time, kDefaultTime);
  EXPECT_EQ(q.remote_eol, kCarriageReturn);
  EXPECT_EQ(q.remote_qctl, '#');
  EXPECT_EQ(agreed_check_type(q), kCheckSum6);
  Parameters r = receiver_parameters(false);
  // '$' is MAXL 4, too short for any element, so it is raised to kShortestMaxl.
  const std::string tiny = "$";
  apply_remote(r, u8(tiny), 1);
  EXPECT_EQ(r.remote_maxl, kShortestMaxl);
}

// Only these three switches are set. Every other Coding field, such as qctl, keeps its default.
Coding coding(bool repeat, bool eighth_bit, bool seven_bit = false) {
  Coding c;
  c.repeat = repeat;
  c.eighth_bit = eighth_bit;
  c.seven_bit = seven_bit;
  return c;
}

std::string encoded(const Coding& c, const std::string& bytes) {
  // The buffer leaves room for every byte to grow into several prefixed characters.
  std::vector<uint8_t> out(bytes.size() * 5 + 8);
  size_t taken = 0;
  // A threshold and room of 1 << 20 each let one call take the whole input, and the next line
  // checks that it did.
  const int32_t n = encode_data(c, u8(bytes), bytes.size(), 1 << 20, 1 << 20, out.data(), &taken);
  EXPECT_EQ(taken, bytes.size());
  return bytes_of(out.data(), n);
}

TEST(KermitEncoding, PrefixesWhatMustBePrefixed) {
  struct Case {
    const char* name;
    Coding c;
    std::string bytes;
    std::string chars;
  };
  // Runs are '~', a count plus 32, then the element. 100 'x' becomes 94 ('~') and 6 ('&'). A
  // repeated '#' keeps its doubled form. A byte 0x80 under 8th-bit quoting becomes '&' + '#' +
  // '@'. High controls without 8th-bit quoting keep bit 8 and flip bit 6: 0x81 becomes '#'
  // followed by 0xc1.
  const Case cases[] = {
      {"ControlPrefixDoubled", coding(true, false), "#", "##"},
      {"RepeatPrefixQuoted", coding(true, false), "~", "#~"},
      {"RepeatPrefixPlainWithoutRepeat", coding(false, false), "~", "~"},
      {"AmpersandPlainWithoutEighthBit", coding(true, false), "&", "&"},
      {"AmpersandQuotedWithEighthBit", coding(true, true), "&", "#&"},
      {"Controls", coding(true, false), std::string("\x01\x0d\x7f", 3), "#A#M#?"},
      {"Nul", coding(true, false), std::string(1, '\0'), "#@"},
      {"HighControlsKeepBit8", coding(true, false), "\x81\xff", "#\xc1#\xbf"},
      {"HighPrefixCharacterQuoted", coding(true, false), "\xa3\xfe", "#\xa3#\xfe"},
      {"HighBytesTravelPlainWithoutEighthBit", coding(true, false), "\xc1\xe9", "\xc1\xe9"},
      {"EighthBitPrefix", coding(true, true), "\xc1\x81\xa3\xa6", "&A&#A&##&#&"},
      {"SevenBitMasks", coding(true, false, true), "\xc1\x81", "A#A"},
      {"HundredEqualBytesAre94And6", coding(true, false), std::string(100, 'x'), "~~x~&x"},
      {"HundredHashes", coding(true, false), std::string(100, '#'), "~~##~&##"},
      {"TwoAreNotARun", coding(true, false), "xx", "xx"},
      {"ThreeAreARun", coding(true, false), "xxx", "~#x"},
      {"RunOf95LeavesOneByte", coding(true, false), std::string(95, 'x'), "~~xx"},
      {"NoRunsWithoutRepeat", coding(false, false), "xxxxx", "xxxxx"},
      {"RunOfHighControls", coding(true, true), std::string(10, '\x80'), "~*&#@"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.c, c.bytes), c.chars) << c.name;
}

std::string every_byte_with_runs() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  // Runs of 1 to 200 bytes (b % 200 + 1) at every seventh byte value. Then 500-byte runs of '#',
  // '&', '~', NUL and 0xff, which cross several 94-byte runs each.
  for (int b = 0; b < 256; b += 7) s.append(static_cast<size_t>(b % 200 + 1), static_cast<char>(b));
  for (int b : {35, 38, 126, 0, 255}) s.append(500, static_cast<char>(b));
  return s;
}

TEST(KermitEncoding, EveryByteComesBackUnderEveryChoice) {
  const std::string data = every_byte_with_runs();
  for (bool repeat : {false, true}) {
    for (bool eighth : {false, true}) {
      for (bool seven : {false, true}) {
        const Coding c = coding(repeat, eighth, seven);
        const std::string line = encoded(c, data);
        // One spare byte, so a decoder that wrote past the expected length would show as a wrong
        // n.
        std::vector<uint8_t> back(data.size() + 1);
        const int32_t n = decode_data(c, u8(line), line.size(), back.data(), back.size());
        std::string want = data;
        // Seven-bit coding drops bit 8 on the way out, so the expected data is masked the same
        // way.
        if (seven)
          for (char& ch : want) ch = static_cast<char>(ch & 0x7f);
        EXPECT_EQ(bytes_of(back.data(), n), want) << repeat << eighth << seven;
        for (char ch : line) {
          // Masking bit 8 first makes a control character with bit 8 set count as bare too.
          const auto low = static_cast<uint8_t>(ch) & 0x7f;
          EXPECT_TRUE(low >= 32 && low != 127) << "a control character went out bare";
        }
        if (eighth) {
          for (char ch : line) EXPECT_LT(static_cast<uint8_t>(ch), 128) << "a high byte went out bare";
        }
      }
    }
  }
}

TEST(KermitEncoding, APacketFillsToTheThresholdAndNeverPastItsRoom) {
  // A fixed seed keeps all 200 rounds the same from run to run.
  std::mt19937 gen(3);
  const Coding c = coding(true, true);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(300, '\0');
    // About a quarter of the bytes are 0x83, which needs both the 8th-bit and the control prefix,
    // so elements of several sizes meet the threshold.
    for (char& ch : bytes) ch = static_cast<char>(gen() % 4 == 0 ? 0x83 : gen());
    uint8_t out[kPacketBufferSize];
    size_t taken = 0;
    const int32_t threshold = 94 - 6;
    // The data room of a packet with MAXL 94 and a one-character check. Here the room is the hard
    // limit and the threshold is only where filling stops.
    const int32_t room = data_room(94, kCheckSum6);
    const int32_t n = encode_data(c, u8(bytes), bytes.size(), threshold, room, out, &taken);
    EXPECT_LE(n, room);
    EXPECT_GE(n, threshold - 4);  // stopped only by an element that did not fit
    std::vector<uint8_t> back(taken + 1);
    // Whatever `taken` reports must decode back to exactly those leading bytes.
    EXPECT_EQ(decode_data(c, out, static_cast<size_t>(n), back.data(), back.size()), static_cast<int32_t>(taken));
    EXPECT_EQ(bytes_of(back.data(), static_cast<int32_t>(taken)), bytes.substr(0, taken));
  }
}

TEST(KermitDecoding, MalformedFieldsAreRefused) {
  const Coding c = coding(true, true);
  uint8_t out[128];
  // The inputs are: a trailing control prefix, a repeat with no count, a count with no element, a
  // count of zero, a lone 8th-bit prefix, and a count of 95. The last input decodes to 188 bytes,
  // past the 128 given.
  for (const std::string& field : {std::string("ab#"), std::string("~"), std::string("~#"), std::string("~ x"),
                                  std::string("&"), std::string("~\x7fx"), std::string("~~x~~x")}) {
    EXPECT_EQ(decode_data(c, u8(field), field.size(), out, sizeof out), -1) << field;
  }
  // A field that would pass the space given.
  EXPECT_EQ(decode_data(c, u8("~~x"), 3, out, 93), -1);
  EXPECT_EQ(decode_data(c, u8("~~x"), 3, out, 94), 94);
  // A control prefix before an ordinary character stands for that character.
  EXPECT_EQ(decode_data(c, u8("#a"), 2, out, sizeof out), 1);
  EXPECT_EQ(out[0], 'a');
  // Another control prefix, as the other side announced it.
  Coding other = coding(false, false);
  other.qctl = '!';
  // With '!' announced as the control prefix, "!M" is CR and '#' is an ordinary character.
  EXPECT_EQ(decode_data(other, u8("!M#"), 3, out, sizeof out), 2);
  EXPECT_EQ(bytes_of(out, 2), "\r#");
}

TEST(KermitNames, GoPrefixedWithoutRunsAndAreCutWhole) {
  uint8_t out[kPacketBufferSize];
  const Coding c = coding(true, false);
  // Within a name, '#' is doubled and '~' is control-prefixed, while "aaaa" is left as it stands
  // instead of becoming a run.
  int32_t n = encode_name(c, "aaaa#~.txt", 89, out);
  EXPECT_EQ(bytes_of(out, n), "aaaa###~.txt");
  // A cut never leaves half of a UTF-8 character ("é" is two bytes).
  const std::string name = std::string(87, 'n') + "\xc3\xa9" + "x";
  n = encode_name(c, name, 88, out);
  EXPECT_EQ(bytes_of(out, n), std::string(87, 'n'));
  n = encode_name(c, name, 89, out);
  EXPECT_EQ(bytes_of(out, n), std::string(87, 'n') + "\xc3\xa9");
}

TEST(KermitNames, CommonFormComesBackInLowerCase) {
  struct Case {
    const char* announced;
    bool keep_path;
    const char* local;
  };
  // A name part with no lower-case letters is lowered, and a mixed one is kept. Without kept
  // folders only the part after the last '/' or ':' is judged. A name with no letters stays as it
  // is.
  const Case cases[] = {
      {"R.BIN", false, "r.bin"},
      {"MIXEDCASE.TXT", false, "mixedcase.txt"},
      {"MixedCase.Txt", false, "MixedCase.Txt"},
      {"2024-01-01", false, "2024-01-01"},
      {"X\xc3\x89.TXT", false, "x\xc3\x89.txt"},  // only A to Z change
      // Without kept folders only the stored part counts, and changes.
      {"dir/README", false, "dir/readme"},
      {"DIR/Readme", false, "DIR/Readme"},
      {"C:README", false, "C:readme"},
      // With them the whole path.
      {"DIR/README", true, "dir/readme"},
      {"dir/README", true, "dir/README"},
  };
  for (const Case& c : cases) EXPECT_EQ(local_name_form(c.announced, c.keep_path), c.local) << c.announced;
}

TEST(KermitAttributes, TextCarriesDateAndLength) {
  const WallTime t{2021, 3, 4, 10, 36, 8};
  // '#' is the date attribute, with length '1' (49 - 32 = 17 characters). '1' is the byte length,
  // with '*' (10 characters), zero-padded.
  EXPECT_EQ(attribute_text(t, 12345), "#120210304 10:36:081*0000012345");
  const std::string text = attribute_text(t, 12345);
  const FileAttributes a = read_attributes(u8(text), text.size());
  EXPECT_EQ(a.time, engine_time(t));
  EXPECT_EQ(a.size, 12345);
}

TEST(KermitAttributes, WhatCKermitSendsIsRead) {
  // System, type, date, size in K, size, permissions, encoding, end.
  const std::string c_kermit = ".\"U1\"\"B8#120261214 13:24:20!!11#512,#644-!3@ ";
  const FileAttributes a = read_attributes(u8(c_kermit), c_kermit.size());
  EXPECT_EQ(a.time, engine_time(WallTime{2026, 12, 14, 13, 24, 20}));
  EXPECT_EQ(a.size, 512);
  // A length that runs past the packet is cut, nothing read beyond it.
  const std::string cut = "1*12";
  // '*' announces 10 characters but only "12" remains, so the value is cut to it.
  EXPECT_EQ(read_attributes(u8(cut), cut.size()).size, 12);
  EXPECT_EQ(read_attributes(u8("#"), 1).time, kNoFileTime);
  // '$' is 4 characters, "12x4", which is not a number, so the size is -1.
  EXPECT_EQ(read_attributes(u8("1$12x4"), 6).size, -1) << "not a number";
}

struct DateCase {
  const char* text;
  bool good;
  WallTime when;
};

TEST(KermitAttributes, DatesInTheirForms) {
  // Two-digit years of 49 or less belong to 2000 onward, and 50 and above to 1900. "000229" passes
  // because 2000 is a leap year. Bad months, days and hours, a one-digit hour, a trailing colon or
  // letter, and empty text are all refused.
  const DateCase cases[] = {
      {"950712", true, {1995, 7, 12, 0, 0, 0}},
      {"490712", true, {2049, 7, 12, 0, 0, 0}},
      {"500101", true, {1950, 1, 1, 0, 0, 0}},
      {"000229", true, {2000, 2, 29, 0, 0, 0}},
      {"19950712 13:45", true, {1995, 7, 12, 13, 45, 0}},
      {"950712 13:45:59", true, {1995, 7, 12, 13, 45, 59}},
      {"20210304 10:36:08", true, {2021, 3, 4, 10, 36, 8}},
      {"1995071", false, {}},
      {"19951312", false, {}},
      {"19950230", false, {}},
      {"19950712 25:00", false, {}},
      {"19950712 1:45", false, {}},
      {"19950712 13:45:", false, {}},
      {"19950712x", false, {}},
      {"", false, {}},
  };
  for (const DateCase& c : cases) {
    WallTime w;
    ASSERT_EQ(parse_attribute_date(c.text, &w), c.good) << c.text;
    if (!c.good) continue;
    EXPECT_EQ(engine_time(w), engine_time(c.when)) << c.text;
  }
  // The engine clock holds 2049 (past 32-bit seconds) and puts 1950 at 0.
  EXPECT_GT(engine_time(WallTime{2049, 7, 12, 0, 0, 0}), int64_t{INT32_MAX});
  EXPECT_EQ(engine_time(WallTime{1950, 1, 1, 0, 0, 0}), 0);
}

}  // namespace
}  // namespace corvane::linedrv::kermit
