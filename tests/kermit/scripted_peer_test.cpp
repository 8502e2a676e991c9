// One Kermit run against a peer that plays the other side from a script:
// the receiver's state table (dates, damaged and oversized packets, received
// names, duplicates, protocol errors, the other side's E packet, silence, a
// sender hanging up at B) and the sender's (what the S-init answer does to
// the data packets, answers that make it send again, interruptions, the A
// packet, silence, how B's answer or its absence ends the batch).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "linedrv/engine/engine_clock.h"
#include "linedrv/engine/transfer_job.h"
#include "tests/kermit/kermit_test_support.h"

namespace corvane::linedrv::kermit::testing {
namespace {

constexpr int32_t kEighthBit = 1002, kSevenBit = 1003, kKeepPath = 1005, kCarrier = 1006;

// What our receiver answers an S-init: QBIN "Y", type 3 offered, repeat as
// the sender's.
const std::string kReceiverInit = "~* @-#Y3~(";

std::string S(const std::string& init = "~* @-#N1~(") { return packet(0, 'S', init); }
std::string P(int32_t seq, char type, const std::string& data = "", int check = kCheckSum6) {
  return packet(seq, type, data, check);
}
// The packet with its check character changed.
std::string damaged(std::string p) {
  char& check = p[p.size() - 2];
  check = check == '!' ? '"' : '!';
  return p;
}
std::string seqs_of(const std::vector<ReadPacket>& read) {
  std::string s;
  for (const ReadPacket& p : read) s += std::to_string(p.seq) + p.type + " ";
  return s;
}

class KermitScripted : public KermitPairTest {
 protected:
  int32_t receive_script(const std::vector<Step>& steps, std::vector<int32_t> options = {}) {
    return against([&] { return receive_on(pair.b(), options); }, [&] { peer.play(steps); });
  }
  int32_t send_to(const std::string& list, const std::string& init, const ScriptedPeer::Answer& answer = nullptr,
                  std::vector<int32_t> options = {}) {
    return against([&] { return send_on(pair.b(), list, options); }, [&] { peer.acknowledge(init, answer); });
  }

  ScriptedPeer peer{pair.a()};
};

// --- The receiver ---

struct DateCase {
  const char* name;
  std::string date;
  WallTime when;
};
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class ReceivedDates : public KermitScripted, public ::testing::WithParamInterface<DateCase> {};

TEST_P(ReceivedDates, StampTheFileAndEveryStepIsAcknowledged) {
  const DateCase& c = GetParam();
  constexpr int k3 = kCheckCrc16;
  const std::string attributes = "#" + std::string(1, static_cast<char>(tochar(static_cast<int32_t>(c.date.size())))) +
                                 c.date + "1\"99";
  const int32_t result = receive_script({{S("~* @-#N3~(")},
                                         {P(1, 'F', "dated.txt", k3)},
                                         {P(2, 'A', attributes, k3)},
                                         {P(3, 'D', "hello ~~x", k3)},
                                         {P(4, 'Z', "", k3)},
                                         {P(5, 'B', "", k3)}});
  EXPECT_EQ(result, 1);
  EXPECT_EQ(seqs_of(peer.read()), "0Y 1Y 2Y 3Y 4Y 5Y ");
  EXPECT_EQ(peer.read()[0].data, kReceiverInit);
  EXPECT_TRUE(same_bytes(inbox.read("dated.txt"), "hello " + std::string(94, 'x')));
  EXPECT_EQ(mtime_of(inbox.file("dated.txt")), utc_from_engine_time(engine_time(c.when)));
  const std::vector<std::string> want = {"Received initial S packet", "Stripped name: dated.txt",
                                         "Opening file dated.txt",    "Received an 'A' packet",
                                         "Received block 3",          "Closing file",
                                         "Received break command"};
  EXPECT_EQ(receiver_log().texts(), want);
}

const DateCase kDates[] = {
    {"TwoDigitYearBefore5IsThe2000s", "490712", {2049, 7, 12, 0, 0, 0}},
    {"TwoDigitYearFrom5IsThe1900s", "950712", {1995, 7, 12, 0, 0, 0}},
    {"FullDateAndTime", "20210304 10:36:08", {2021, 3, 4, 10, 36, 8}},
    {"TimeWithoutSeconds", "19990101 23:59", {1999, 1, 1, 23, 59, 0}},
};
INSTANTIATE_TEST_SUITE_P(Forms, ReceivedDates, ::testing::ValuesIn(kDates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KermitScripted, NoLengthCharacterOverrunsThePacketBuffer) {
  // A LEN far beyond "~" with a long tail, then C-Kermit's LEN of DEL (one
  // past 94), which fits the buffer and is taken.
  std::string long_packet = "\x7f\"D" + std::string(92, 'y');
  uint8_t check[1];
  check_characters(kCheckSum6, reinterpret_cast<const uint8_t*>(long_packet.data()), long_packet.size(), check);
  long_packet = "\x01" + long_packet + static_cast<char>(check[0]) + "\r";
  const int32_t result = receive_script({{S()},
                                         {"\x01\xff" + std::string(300, 'x') + "\r"},
                                         {"\x01\xa0" + std::string(150, 'z') + "\r"},
                                         {P(1, 'F', "len.txt")},
                                         {long_packet},
                                         {P(3, 'Z')},
                                         {P(4, 'B')}});
  EXPECT_EQ(result, 1);
  EXPECT_EQ(seqs_of(peer.read()), "0Y 1N 1N 1Y 2Y 3Y 4Y ") << "both oversized packets NAKed, once each";
  EXPECT_EQ(receiver_log().count("Funny packet"), 2);
  EXPECT_EQ(inbox.read("len.txt"), std::string(92, 'y'));
}

TEST_F(KermitScripted, ADamagedPacketIsAskedForOnce) {
  // A data packet with a carriage return put inside it by the line, then its
  // own end of line: one NAK, not a second for its rest.
  std::string damaged = P(2, 'D', "0123456789abcdefghij");
  damaged[12] = '\r';
  // A data packet whose mark was lost: its rest and end of line, one NAK.
  const std::string markless = P(2, 'D', "0123456789abcdefghij").substr(1);
  const int32_t result = receive_script({{S()},
                                         {P(1, 'F', "once.txt")},
                                         {damaged},
                                         {markless},
                                         {P(2, 'D', "0123456789abcdefghij")},
                                         {P(3, 'Z')},
                                         {P(4, 'B')}});
  EXPECT_EQ(result, 1);
  EXPECT_EQ(seqs_of(peer.read()), "0Y 1Y 2N 2N 2Y 3Y 4Y ");
  EXPECT_EQ(inbox.read("once.txt"), "0123456789abcdefghij");
  EXPECT_EQ(receiver_log().count("Funny packet"), 2);
}

struct NameCase {
  const char* name;
  std::string announced;  // as it travels (encoded)
  bool keep_path;
  const char* stored;     // relative to the receive folder; nullptr: refused
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ReceivedNames : public KermitScripted, public ::testing::WithParamInterface<NameCase> {};

// Each announced name is stored inside the receive folder or the file is
// skipped (its data answered "X"); the batch goes on to B either way.
TEST_P(ReceivedNames, StayInsideTheReceiveFolderOrTheFileIsSkipped) {
  const NameCase& c = GetParam();
  const std::filesystem::path outside = std::filesystem::path(inbox.path()).parent_path();
  const int32_t result = receive_script(
      {{S()}, {P(1, 'F', c.announced)}, {P(2, 'D', "data")}, {P(3, 'Z')}, {P(4, 'B')}},
      c.keep_path ? std::vector<int32_t>{kKeepPath} : std::vector<int32_t>{});
  ASSERT_EQ(peer.read().size(), 5u);
  EXPECT_EQ(peer.types(), "YYYYY");
  if (c.stored == nullptr) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(peer.read()[2].data, "X") << "the sender is asked to stop the file";
    EXPECT_TRUE(receiver_log().contains_prefix("Refused file name "));
    EXPECT_TRUE(std::filesystem::is_empty(inbox.path()));
  } else {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(peer.read()[2].data, "");
    EXPECT_EQ(inbox.read(c.stored), "data") << c.stored;
  }
  EXPECT_FALSE(std::filesystem::exists(outside / "evil.txt"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/evil.txt"));
}

const NameCase kNames[] = {
    {"PlainName", "plain.txt", false, "plain.txt"},
    {"EncodedPrefixes", "a##b#~c.txt", false, "a#b~c.txt"},
    {"FoldersRemoved", "a/b/c.txt", false, "c.txt"},
    {"BackslashFoldersRemoved", "a\\b\\d.txt", false, "d.txt"},
    {"ParentRemovedWithTheFolders", "../../evil.txt", false, "evil.txt"},
    {"KeptParent", "../evil.txt", true, nullptr},
    {"KeptParentInside", "x/../../evil.txt", true, nullptr},
    {"KeptAbsolute", "/tmp/evil.txt", true, nullptr},
    {"KeptDrive", "C:\\evil.txt", true, nullptr},
    {"ControlCharacter", "bad#Aname.txt", false, nullptr},
    {"Empty", "", false, nullptr},
    {"OnlyAFolder", "dir/", false, nullptr},
    {"UndecodableName", "bad#", false, nullptr},
    // Kermit's common form (upper case) is stored in lower case, as Kermit
    // programs here store it; a name with a lower-case letter as sent.
    {"CommonFormStoredInLowerCase", "R.BIN", false, "r.bin"},
    {"CommonFormWithoutDots", "MULTI_DOT_TAR.GZ", false, "multi_dot_tar.gz"},
    {"MixedCaseKept", "MixedCase.Txt", false, "MixedCase.Txt"},
    {"TheStoredPartDecides", "sub/README", false, "readme"},
    {"NoLettersKept", "2024-01#~01", false, "2024-01~01"},
};
INSTANTIATE_TEST_SUITE_P(Headers, ReceivedNames, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });

// 282 bytes once the repeat counts are undone: cut to the 255 a name may have.
TEST_F(KermitScripted, ALongNameIsCutToWhatTheFileSystemTakes) {
  EXPECT_EQ(receive_script({{S()}, {P(1, 'F', "~~n~~n~~n.txt")}, {P(2, 'D', "x")}, {P(3, 'Z')}, {P(4, 'B')}}), 1);
  EXPECT_EQ(inbox.read(std::string(255, 'n')), "x");
}

TEST_F(KermitScripted, DuplicatesAreAnsweredAgainAndWrittenOnce) {
  const int32_t result = receive_script({{S()},
                                         {S()},
                                         {P(1, 'F', "dup.txt")},
                                         {P(1, 'F', "dup.txt")},
                                         {P(2, 'A', "1\"99")},
                                         {P(2, 'A', "1\"99")},
                                         {P(3, 'D', "abc")},
                                         {P(3, 'D', "abc")},
                                         {P(4, 'D', "def")},
                                         {P(5, 'Z')},
                                         {P(5, 'Z')},
                                         {P(6, 'B')}});
  EXPECT_EQ(result, 1);
  EXPECT_EQ(seqs_of(peer.read()), "0Y 0Y 1Y 1Y 2Y 2Y 3Y 3Y 4Y 5Y 5Y 6Y ");
  EXPECT_EQ(peer.read()[1].data, kReceiverInit) << "a repeated S-init gets the S-init answer again";
  EXPECT_EQ(inbox.read("dup.txt"), "abcdef");
  for (const char* text : {"Received duplicate S-Init packet", "Received duplicate File Header packet",
                           "Received duplicate 'A' packet", "Received duplicate data block",
                           "Received duplicate Z-End-of-file packet"})
    EXPECT_EQ(receiver_log().count(text), 1) << text;
}

TEST_F(KermitScripted, AFileTheSenderDiscardsIsNotKept) {
  EXPECT_EQ(receive_script({{S()}, {P(1, 'F', "part.txt")}, {P(2, 'D', "half")}, {P(3, 'Z', "D")},
                            {P(4, 'F', "whole.txt")}, {P(5, 'D', "all")}, {P(6, 'Z')}, {P(7, 'B')}}),
            2);
  EXPECT_EQ(peer.types(), "YYYYYYYY");
  EXPECT_FALSE(std::filesystem::exists(inbox.file("part.txt")));
  EXPECT_EQ(inbox.read("whole.txt"), "all");
  EXPECT_TRUE(receiver_log().contains("File discarded by the sender: part.txt"));
}

struct EndCase {
  const char* name;
  std::vector<Step> script;
  int32_t result;
  const char* text;
  std::string answers;  // what the peer read, seq and type
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ReceiverEnds : public KermitScripted, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReceiverEnds, WithTheRightCodeAndAnErrorPacket) {
  const EndCase& c = GetParam();
  EXPECT_EQ(receive_script(c.script), c.result);
  EXPECT_TRUE(receiver_log().contains(c.text)) << c.text;
  EXPECT_EQ(seqs_of(peer.read()), c.answers);
}

std::vector<Step> silence(int reads) { return std::vector<Step>(static_cast<size_t>(reads), Step{}); }

const EndCase kEnds[] = {
    {"AnUnexpectedTypeIsAProtocolError", {{S()}, {P(1, 'X')}}, kKermitError, "Protocol error", "0Y 1E "},
    {"TheSendersErrorPacket", {{S()}, {P(1, 'F', "f.txt")}, {P(2, 'E')}}, kCancelledByRemote,
     "Aborted from remote end", "0Y 1Y 2E "},
    {"DataFarOutOfSequence", {{S()}, {P(1, 'F', "f.txt")}, {P(9, 'D', "x")}}, kKermitError,
     "Received duplicate data block", "0Y 1Y 2E "},
    {"ASilentSender", silence(10), kErrorLimit, "Timeout waiting for init packet",
     "0N 0N 0N 0N 0N 0N 0N 0N 0N 0E "},
    {"SilenceAfterTheHeader", [] {
       std::vector<Step> s = {{S()}, {P(1, 'F', "f.txt")}};
       for (const Step& q : silence(10)) s.push_back(q);
       return s;
     }(), kErrorLimit, "Timeout waiting for Data packet", "0Y 1Y 2N 2N 2N 2N 2N 2N 2N 2N 2N 2E "},
};
INSTANTIATE_TEST_SUITE_P(Cases, ReceiverEnds, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KermitScripted, ASilentSenderIsWaitedForTenSecondsATime) {
  const uint32_t start = clock.tick_ms();
  EXPECT_EQ(receive_script(silence(10)), kErrorLimit);
  EXPECT_GE(clock.tick_ms() - start, 100000u);
  EXPECT_EQ(receiver_log().count("Timeout waiting for init packet"), 10);
}

TEST_F(KermitScripted, ALateSendersTimeoutsDoNotCountAgainstTheTransfer) {
  // Nine timeouts before the S-init, nine more before the header: each run
  // of them stays below the limit of ten in a row.
  std::vector<Step> script = silence(9);
  script.push_back({S()});
  for (const Step& q : silence(9)) script.push_back(q);
  for (const Step& q : std::vector<Step>{{P(1, 'F', "late.txt")}, {P(2, 'D', "x")}, {P(3, 'Z')}, {P(4, 'B')}})
    script.push_back(q);
  EXPECT_EQ(receive_script(script), 1);
  EXPECT_EQ(inbox.read("late.txt"), "x");
}

TEST_F(KermitScripted, EighthBitPrefixesAreTakenOnlyWhenAgreed) {
  // The sender asks for "&": bit 8 comes from the prefix.
  EXPECT_EQ(receive_script({{S("~* @-#&1~(")}, {P(1, 'F', "high.bin")}, {P(2, 'D', "&A&#A\xc1")}, {P(3, 'Z')},
                            {P(4, 'B')}}),
            1);
  EXPECT_EQ(peer.read()[0].data, "~* @-#&3~(");
  EXPECT_EQ(inbox.read("high.bin"), "\xc1\x81\xc1");
}

TEST_F(KermitScripted, SevenBitReceivingClearsBitEight) {
  EXPECT_EQ(receive_script({{S("~* @-#&1~(")}, {P(1, 'F', "low.bin")}, {P(2, 'D', "&A\xc1#\xc1")}, {P(3, 'Z')},
                            {P(4, 'B')}},
                           {kSevenBit}),
            1);
  EXPECT_EQ(inbox.read("low.bin"), "AA\x01");
}

// The sender hangs up as soon as its B has come, while our answer still
// waits for room on the line: every file was stored, the batch is
// delivered.
TEST_F(KermitScripted, ASenderThatHangsUpAsBIsAnsweredLeavesTheBatchDelivered) {
  const int32_t result = against([&] { return receive_on(pair.b(), {kCarrier}); },
                                 [&] {
                                   peer.play({{S()}, {P(1, 'F', "kept.txt")}, {P(2, 'D', "kept")}, {P(3, 'Z')}});
                                   pair.set_output_stuck(End::B, true);
                                   peer.play({{P(4, 'B'), false}});
                                   wait_line(pair.a(), 2000);
                                   pair.set_carrier(End::B, false);
                                 });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(inbox.read("kept.txt"), "kept");
}

// --- The sender ---

struct EncodingCase {
  const char* name;
  std::string answer;  // the receiver's S-init answer (no attributes)
  std::vector<int32_t> options;
  std::string file;
  std::vector<std::string> data;  // the D packets
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class SentData : public KermitScripted, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(SentData, FollowsTheAgreedPrefixing) {
  const EncodingCase& c = GetParam();
  EXPECT_EQ(send_to(offer("data.bin", c.file), c.answer, nullptr, c.options), 1);
  EXPECT_EQ(peer.data_of('D'), c.data);
  EXPECT_EQ(peer.types(), "SF" + std::string(c.data.size(), 'D') + "ZB");
}

const EncodingCase kEncodings[] = {
    {"RepeatCountsWhenAgreed", "~* @-#Y1~ ", {}, "#" + std::string(100, 'x') + "~&",
     {"##~~x~&x#~&"}},
    {"AShortAnswerTurnsRepeatCountsOff", "~* @-#Y1", {}, "#" + std::string(100, 'x') + "~&",
     {"##" + std::string(86, 'x'), std::string(14, 'x') + "~&"}},
    {"AmpersandOfferedToOurNLeavesHighBytesBare", "~* @-#&1~ ", {}, "\xc1\xe9&", {"\xc1\xe9&"}},
    {"OurAmpersandAgreed", "~* @-#Y1~ ", {kEighthBit}, "\xc1\x81&", {"&A&#A#&"}},
    {"SevenBit", "~* @-#Y1~ ", {kSevenBit}, "\xc1\x81", {"A#A"}},
    {"TypeThreeLeavesTwoCharactersLess", "~* @-#Y3~ ", {}, std::string(100, 'a') + std::string(100, '#'),
     {"~~a~&a~~##~&##"}},
};
INSTANTIATE_TEST_SUITE_P(Answers, SentData, ::testing::ValuesIn(kEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KermitScripted, TheAttributePacketCarriesTheLocalTimeAndLength) {
  const std::string list = offer("dated.txt", "12345");
  EXPECT_EQ(send_to(list, "~* @-#Y1~("), 1);
  EXPECT_EQ(peer.types(), "SFADZB");
  // kFileTime in Asia/Kolkata (UTC+5:30).
  const std::string text = "#120210304 10:36:081*0000000005";
  EXPECT_EQ(peer.data_of('A'), std::vector<std::string>{text});
  EXPECT_TRUE(sender_log().contains("A Packet: " + text));
  EXPECT_EQ(peer.data_of('F'), std::vector<std::string>{"dated.txt"});
  const std::vector<std::string> want = {"Sending S-init packet", "Sending file " + list, "Opening file " + list,
                                         "A Packet: " + text,     "Sending packet 3",      "Sending end of file packet"};
  EXPECT_EQ(sender_log().texts(), want);
}

struct AgainCase {
  const char* name;
  std::string (*first_answer)(const ReadPacket& d);  // to the first D packet
  const char* text;                                 // nullptr: none
  bool sent_again;
};
void PrintTo(const AgainCase& c, std::ostream* os) { *os << c.name; }

class AnswersToData : public KermitScripted, public ::testing::WithParamInterface<AgainCase> {};

TEST_P(AnswersToData, SendTheDataAgainOrGoOn) {
  const AgainCase& c = GetParam();
  bool answered = false;
  const int32_t result = send_to(offer("again.txt", "payload"), "~* @-#Y1~ ", [&](int, const ReadPacket& p) {
    if (p.type != 'D' || answered) return std::string();
    answered = true;
    return c.first_answer(p);
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(peer.types(), c.sent_again ? "SFDDZB" : "SFDZB");
  if (c.text != nullptr) {
    EXPECT_EQ(sender_log().count(c.text), 1) << c.text;
  }
  for (const ReadPacket& p : peer.read())
    if (p.type == 'D') {
      EXPECT_EQ(p.data, "payload");
    }
}

const AgainCase kAgain[] = {
    {"Nak", [](const ReadPacket& d) { return P(d.seq, 'N'); }, "Received a Nak packet", true},
    {"AckOfAnotherPacket", [](const ReadPacket& d) { return P(d.seq - 1, 'Y'); }, "Received a bad ACK packet number",
     true},
    {"DamagedAnswer", [](const ReadPacket& d) { return damaged(P(d.seq, 'Y')); }, "Funny packet", true},
    {"NoAnswer", [](const ReadPacket&) { return std::string("-"); }, "Timed out waiting for packet", true},
    {"AnswerWithoutItsMark", [](const ReadPacket& d) { return P(d.seq, 'Y').substr(1); }, "Funny packet", true},
    {"NakOfTheNextPacket", [](const ReadPacket& d) { return P(d.seq + 1, 'N'); }, nullptr, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, AnswersToData, ::testing::ValuesIn(kAgain),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KermitScripted, TheReceiversErrorPacketEndsTheSenderWithOneBack) {
  const int32_t result = send_to(offer("e.txt", "x"), "~* @-#Y1~ ", [](int, const ReadPacket& p) {
    return p.type == 'D' ? P(p.seq, 'E', "disk full") : std::string();
  });
  EXPECT_EQ(result, kCancelledByRemote);
  EXPECT_TRUE(sender_log().contains("Aborted from remote end"));
  EXPECT_EQ(peer.types(), "SFDE");
}

struct InterruptCase {
  const char* name;
  char packet;        // the packet whose answer interrupts
  const char* reply;  // its answer's data
  std::string types;  // what the peer reads
  int32_t opened;     // the sender's result
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class Interruptions : public KermitScripted, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(Interruptions, EndTheFileWithADiscardOrTheBatch) {
  const InterruptCase& c = GetParam();
  const std::string list = offer("one.bin", random_bytes(400, 1)) + " " + offer("two.txt", "second");
  bool done = false;
  const int32_t result = send_to(list, "~* @-#Y1~(", [&](int, const ReadPacket& p) {
    if (p.type != c.packet || done) return std::string();
    done = true;
    return P(p.seq, 'Y', c.reply);
  });
  EXPECT_EQ(peer.types(), c.types);
  EXPECT_EQ(peer.data_of('Z').front(), "D") << "the first file is to be thrown away";
  EXPECT_EQ(result, c.opened);
}

const InterruptCase kInterruptions[] = {
    {"RefusedByItsAttributes", 'A', "N", "SFAZFADZB", 2},
    {"FileInterruptedByX", 'D', "X", "SFADZFADZB", 2},
    {"BatchInterruptedByZ", 'D', "Z", "SFADZB", 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, Interruptions, ::testing::ValuesIn(kInterruptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KermitScripted, NoFileToSendEndsWithBreakThenAnErrorPacket) {
  EXPECT_EQ(send_to(outbox.file("nothing-*.bin"), "~* @-#Y1~("), kNoFileToSend);
  EXPECT_EQ(peer.types(), "SBE");
}

// Every file confirmed (each Z acknowledged), only B's answer outstanding:
// a receiver that has left (the line dropped with its answer, or silence
// through the retry limit) or an abort that comes then leaves the batch
// delivered, with no E packet to no one. A receiver still there that
// refuses B (E, or asking for it again and again) fails the run as before.
PortPair* g_closing_line = nullptr;
bool g_abort_now = false;
int32_t abort_when_asked(TransferJob* job) { return g_abort_now ? kAbortedByUser : default_user_abort_check(job); }

struct ClosingCase {
  const char* name;
  std::vector<int32_t> options;
  void (*at_break)();                            // as B comes (nullptr: nothing)
  std::string (*to_break)(const ReadPacket& b);  // the answer to each copy of B
  int32_t result;
  std::string types;  // what the peer reads
};
void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class ClosingTheBatch : public KermitScripted, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ClosingTheBatch, EndsDeliveredUnlessTheReceiverRefusesB) {
  const ClosingCase& c = GetParam();
  g_closing_line = &pair;
  g_abort_now = false;
  set_user_abort_check(abort_when_asked);
  bool after_break = false;
  const int32_t result = send_to(offer("a.txt", "first") + "," + offer("b.txt", "second"), "~* @-#Y1~(",
                                 [&](int, const ReadPacket& p) {
                                   if (p.type == 'B') {
                                     if (!after_break && c.at_break != nullptr) c.at_break();
                                     after_break = true;
                                     return c.to_break(p);
                                   }
                                   return after_break ? std::string("-") : std::string();
                                 },
                                 c.options);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(peer.types(), c.types);
}

std::string no_answer(const ReadPacket&) { return "-"; }
const ClosingCase kClosings[] = {
    {"TheLineDropsWithTheAnswer", {kCarrier}, [] { g_closing_line->set_carrier(End::B, false); }, no_answer, 2,
     "SFADZFADZB"},
    {"TheReceiverIsSilent", {}, nullptr, no_answer, 2, "SFADZFADZ" + std::string(10, 'B')},
    {"AnAbortComesThen", {}, [] { g_abort_now = true; }, no_answer, 2, "SFADZFADZB"},
    {"TheReceiverAnswersE", {}, nullptr, [](const ReadPacket& b) { return P(b.seq, 'E'); }, kCancelledByRemote,
     "SFADZFADZBE"},
    {"TheReceiverKeepsAskingForB", {}, nullptr, [](const ReadPacket& b) { return P(b.seq, 'N'); }, kErrorLimit,
     "SFADZFADZ" + std::string(10, 'B') + "E"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ClosingTheBatch, ::testing::ValuesIn(kClosings),
                         [](const auto& info) { return std::string(info.param.name); });

// The S packet goes again after each second of silence for the receiver's
// first TIME (10 s), then once every TIME, each of those a counted
// timeout; the tenth ends the run with the E packet.
TEST_F(KermitScripted, ASilentReceiverGetsTheSInitEverySecondThenEveryTenSeconds) {
  const int32_t result =
      against([&] { return send_on(pair.b(), offer("a.txt", "x"), {}); }, [&] { peer.play(silence(20)); });
  EXPECT_EQ(result, kErrorLimit);
  EXPECT_EQ(peer.types(), std::string(19, 'S') + "E");
  std::vector<uint32_t> after;
  for (const ReadPacket& p : peer.read()) after.push_back((p.at_ms - peer.read()[0].at_ms + 500) / 1000);
  const std::vector<uint32_t> want = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  EXPECT_EQ(after, want) << "seconds after the first S";
  EXPECT_EQ(sender_log().count("Timed out waiting for packet"), 10);
}

// A receiver that starts after the sender has lost what came before (a
// Kermit receiver empties its input as it starts): the S packet that
// follows within a second is answered, no timeout is counted.
TEST_F(KermitScripted, AReceiverStartedLateGetsTheSInitWithinASecond) {
  uint32_t start = 0;
  const int32_t result = send_to(offer("late.txt", "late"), "~* @-#Y3~(", [&](int index, const ReadPacket& p) {
    if (index == 0) start = p.at_ms;
    return p.at_ms - start < 2500 ? std::string("-") : std::string();
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(peer.types(), "SSSSFADZB");
  EXPECT_EQ(peer.read()[3].at_ms - start, 3000u);
  EXPECT_FALSE(sender_log().contains("Timed out waiting for packet"));
}

// A receiver slower than a second to answer gets the S packet twice and
// answers both copies (with the check of S, type 1): the second answer is
// passed over, and nothing after it goes twice.
TEST_F(KermitScripted, TheAnswerToASecondCopyOfTheSInitIsPassedOver) {
  const std::string init = "~* @-#Y3~(";
  const int32_t result = send_to(offer("slow.txt", "slow"), init, [&](int index, const ReadPacket& p) {
    if (index == 0) return std::string("-");
    if (index == 1) return packet(p.seq, 'Y', init) + packet(p.seq, 'Y', init);
    return std::string();
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(peer.types(), "SSFADZB");
  EXPECT_EQ(sender_log().count("Received a late ACK packet"), 1);
  EXPECT_FALSE(sender_log().contains("Funny packet"));
  EXPECT_FALSE(sender_log().contains("Received a bad ACK packet number"));
}

// A receiver that lets the second copy of S pass quietly, and the F that
// came meanwhile with it, before answering S again (as ours does): F goes
// again a second after that late answer, not after a whole TIME.
TEST_F(KermitScripted, APacketLostWithTheCopiesOfTheSInitGoesAgainWithinASecond) {
  const std::string init = "~* @-#Y3~(";
  const int32_t result = send_to(offer("slow.txt", "slow"), init, [&](int index, const ReadPacket& p) {
    if (index == 0) return std::string("-");
    if (index == 1) return packet(p.seq, 'Y', init);
    if (index == 2) return packet(0, 'Y', init);  // to S again; F is gone
    return std::string();
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(peer.types(), "SSFFADZB");
  EXPECT_EQ(peer.read()[3].at_ms - peer.read()[2].at_ms, 1000u);
  EXPECT_EQ(sender_log().count("Received a late ACK packet"), 1);
  EXPECT_FALSE(sender_log().contains("Timed out waiting for packet"));
}

// A name longer than an F packet carries is cut in its stem: the extension
// stays, as the other protocols keep it.
TEST_F(KermitScripted, ALongNameKeepsItsExtension) {
  struct Case {
    std::string name, announced;  // the local name; the F packet's data
  };
  const Case cases[] = {
      // 157 bytes; block check 3 leaves 89 characters.
      {std::string(150, 'n') + ".tar.gz", std::string(86, 'n') + ".gz"},
      // "#" goes as "##": 42 of them and ".txt" fill 88 characters.
      {std::string(100, '#') + ".txt", std::string(84, '#') + ".txt"},
      {std::string(89, 'e'), std::string(89, 'e')},
  };
  std::string list;
  for (const Case& c : cases) list += offer(c.name, "x") + ",";
  EXPECT_EQ(send_to(list, "~* @-#Y3~("), 3);
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.announced);
  EXPECT_EQ(peer.data_of('F'), want);
}

}  // namespace
}  // namespace corvane::linedrv::kermit::testing
