// One Zmodem run against a scripted peer whose bytes wait on the line: a
// receiver that never says ZRINIT, offered names that must not leave the
// receive folder, a file too large for 32-bit positions, ZRQINIT repeated,
// crossed by an offer or answered at once, a ZRINIT crossing an offer, a
// silent sender, a receiver whose answer to ZFIN
// is lost, a caller who hangs up right after the session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "linedrv/engine/crc.h"
#include "linedrv/engine/file_info.h"
#include "tests/zmodem/zmodem_test_support.h"

namespace corvane::linedrv::zmodem::testing {
namespace {

constexpr int32_t kKeepPath = 1005;

class ZmodemScripted : public ZmodemPairTest {
 protected:
  void SetUp() override {
    ZmodemPairTest::SetUp();
    platform::set_clock(&manual);  // one thread: plain manual time
    peer.port = pair.a();
  }
  void script(const std::string& bytes) {
    ASSERT_EQ(write_buffer(peer, bytes.data(), static_cast<int32_t>(bytes.size())), 0);
  }
  // A sender's ZFILE offer (ZBIN32) with the given file information, and
  // its management (F1) and conversion (F0) options.
  static std::string zfile(const std::string& info, uint8_t management = 0, uint8_t conversion = 0) {
    return header_bytes(kFormBin32, kZfile, {0, 0, management, conversion}) + subpacket_bytes(info, kZcrcw, true);
  }
  static std::string info(const std::string& name, const std::string& rest = "0 0 0") {
    return name + std::string(1, '\0') + rest;
  }
  static std::string zeof(int32_t at) { return header_bytes(kFormBin32, kZeof, position_data(at)); }
  static std::string zfin() { return header_bytes(kFormHex, kZfin, {0, 0, 0, 0}) + "OO"; }

  platform::ManualClock manual;
  TransferJob peer;
};

TEST_F(ZmodemScripted, AReceiverThatNeverSaysZrinitGetsOneZrqinitAndTheErrorLimit) {
  for (int i = 0; i < 10; ++i) script(header_bytes(kFormHex, kZack, {0, 0, 0, 0}));
  const std::string list = offer("a.bin", "payload");
  EXPECT_EQ(send_on(pair.b(), list, {1017}), kErrorLimit);
  EXPECT_EQ(sender_log().count("OpenLink: got 3 instead of ZRINIT"), 10);
  const std::string line = pair.transcript(End::B);
  EXPECT_EQ(occurrences(line, header_bytes(kFormHex, kZrqinit, {0, 0, 0, 0})), 1);
  EXPECT_EQ(occurrences(line, "\x18" "C\x04"), 0) << "no file was offered";
}

struct NameCase {
  const char* name;
  std::string announced;
  bool keep_path;
  const char* stored;  // relative to the receive folder; nullptr: refused
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ReceivedNames : public ZmodemScripted, public ::testing::WithParamInterface<NameCase> {};

// Each offered name is stored inside the receive folder or answered with
// ZSKIP; the session goes on to its end either way.
TEST_P(ReceivedNames, StayInsideTheReceiveFolderOrAreSkipped) {
  const NameCase& c = GetParam();
  const std::filesystem::path outside = std::filesystem::path(inbox.path()).parent_path();
  script(zfile(info(c.announced, "4 0 0")) + zeof(0) + zfin());
  const int32_t result = receive_on(pair.b(), c.keep_path ? std::vector<int32_t>{kKeepPath} : std::vector<int32_t>{});
  const std::string answers = pair.transcript(End::B);
  const bool skipped = answers.find(header_bytes(kFormHex, kZskip, {0, 0, 0, 0})) != std::string::npos;
  if (c.stored == nullptr) {
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(skipped);
    EXPECT_TRUE(receiver_log().contains_prefix("Refused file name "));
  } else {
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(skipped);
    EXPECT_TRUE(std::filesystem::exists(inbox.file(c.stored))) << c.stored;
  }
  EXPECT_FALSE(std::filesystem::exists(outside / "evil.txt"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/evil.txt"));
  EXPECT_NE(answers.find(header_bytes(kFormHex, kZfin, {0, 0, 0, 0})), std::string::npos) << "the session ended well";
}

const NameCase kNames[] = {
    {"PlainName", "plain.txt", false, "plain.txt"},
    {"FoldersRemoved", "a/b/c.txt", false, "c.txt"},
    {"BackslashFoldersRemoved", "a\\b\\d.txt", false, "d.txt"},
    {"ParentRemovedWithTheFolders", "../../evil.txt", false, "evil.txt"},
    {"KeptParent", "../evil.txt", true, nullptr},
    {"KeptParentInside", "x/../../evil.txt", true, nullptr},
    {"KeptAbsolute", "/tmp/evil.txt", true, nullptr},
    {"KeptDrive", "C:\\evil.txt", true, nullptr},
    {"ControlCharacter", "bad\x01name.txt", false, nullptr},
    {"Empty", "", false, nullptr},
    {"OnlyAFolder", "dir/", false, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Offers, ReceivedNames, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZmodemScripted, AKeptSubfolderThatExistsIsUsed) {
  std::filesystem::create_directory(inbox.file("sub"));
  script(zfile(info("sub/kept.txt", "0 0 0")) + zeof(0) + zfin());
  EXPECT_EQ(receive_on(pair.b(), {kKeepPath}), 1);
  EXPECT_TRUE(std::filesystem::exists(inbox.file("sub/kept.txt")));
}

TEST_F(ZmodemScripted, ANameBeyondTheNameBufferIsCutKeepingItsExtension) {
  const std::string name = std::string(300, 'L') + ".txt";
  script(zfile(info(name, "0 0 0")) + zeof(0) + zfin());
  EXPECT_EQ(receive_on(pair.b(), {}), 1);
  EXPECT_TRUE(std::filesystem::exists(inbox.file(std::string(139, 'L') + ".txt")));
}

TEST_F(ZmodemScripted, AFileOfTwoGigabytesOrMoreIsSkipped) {
  script(zfile(info("huge.bin", "2147483648 0 0")) + zfin());
  EXPECT_EQ(receive_on(pair.b(), {}), 0);
  EXPECT_TRUE(receiver_log().contains("File of 2 GiB or more skipped: huge.bin"));
  EXPECT_NE(pair.transcript(End::B).find(header_bytes(kFormHex, kZskip, {0, 0, 0, 0})), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(inbox.file("huge.bin")));
}

TEST_F(ZmodemScripted, DataThatWouldPassTwoGigabytesIsNotWritten) {
  // The sender claims a position near the limit; the receiver resumes there
  // from a sparse local copy and refuses the write past 2 GiB.
  const int32_t near_limit = 2147483647 - 100;
  {
    std::FILE* f = std::fopen(inbox.file("edge.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), near_limit), 0);
    std::fclose(f);
  }
  script(zfile(info("edge.bin", "2147483647 0 0"), 0, kConvResume) +
         header_bytes(kFormBin32, kZdata, position_data(near_limit)) +
         subpacket_bytes(std::string(1000, 'e'), kZcrcw, true));
  EXPECT_EQ(receive_on(pair.b(), {}), kFileWriteFailed);
  EXPECT_TRUE(receiver_log().contains("File would pass 2 GiB: write refused"));
  struct stat st {};
  ASSERT_EQ(::stat(inbox.file("edge.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, near_limit);
}

TEST_F(ZmodemScripted, TheTimeTravelsAsUtcSeconds) {
  char rest[64];
  std::snprintf(rest, sizeof rest, "5 %llo 0", static_cast<unsigned long long>(kFileTime));
  script(zfile(info("dated.txt", rest)) + header_bytes(kFormBin32, kZdata, position_data(0)) +
         subpacket_bytes("hello", kZcrce, true) + zeof(5) + zfin());
  EXPECT_EQ(receive_on(pair.b(), {}), 1);
  EXPECT_EQ(inbox.read("dated.txt"), "hello");
  EXPECT_EQ(mtime_of(inbox.file("dated.txt")), kFileTime);
}

TEST_F(ZmodemScripted, RepeatedZrqinitIsAnsweredWithoutCountingErrors) {
  // A sender that keeps asking, a second apart, on a thread of its own.
  platform::set_clock(&clock);
  int32_t result = -1;
  both(
      [&] {
        for (int i = 0; i < 12; ++i) {
          script(header_bytes(kFormHex, kZrqinit, {0, 0, 0, 0}));
          wait_line(pair.a(), 1000);
        }
        script(zfin());
      },
      [&] { result = receive_on(pair.b(), {}); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(receiver_log().count("GetFileName: frame_type=0"), 12);
  EXPECT_EQ(occurrences(pair.transcript(End::B), header_bytes(kFormHex, kZrinit, {0, 0, 0, 39})), 13);
}

// Both ends spoke first: the sender's ZRQINIT crossed our ZRINIT, and its
// answer to that ZRINIT (the ZFILE) already waits behind the ZRQINIT. The
// offer is taken as it stands, not eaten as the rest of the ZRQINIT's line,
// and the ZRQINIT gets no second ZRINIT (which would make the sender offer
// again, or on a slow line wait out its timeout).
TEST_F(ZmodemScripted, AnOfferWaitingBehindZrqinitIsTakenAtOnce) {
  script(header_bytes(kFormHex, kZrqinit, {0, 0, 0, 0}) + zfile(info("crossed.txt", "5 0 0")) +
         header_bytes(kFormBin32, kZdata, position_data(0)) + subpacket_bytes("hello", kZcrce, true) + zeof(5) +
         zfin());
  EXPECT_EQ(receive_on(pair.b(), {}), 1);
  EXPECT_EQ(inbox.read("crossed.txt"), "hello");
  const std::string answers = pair.transcript(End::B);
  EXPECT_EQ(occurrences(answers, header_bytes(kFormHex, kZrinit, {0, 0, 0, 39})), 2) << "one before, one after the file";
  EXPECT_EQ(occurrences(answers, header_bytes(kFormHex, kZrpos, position_data(0))), 1);
}

// A ZRQINIT read to the end of its line (lrzsz's sz throws away what came
// before it, our first ZRINIT with it) is answered at once; one whose line
// has not ended yet first gets 200 ms for the rest of it.
class ZrqinitAnswer : public ZmodemScripted {
 protected:
  // ZRINITs on the line 100 ms and 300 ms after the ZRQINIT came.
  std::pair<int, int> zrinits_after(const std::string& zrqinit) {
    platform::set_clock(&clock);
    const std::string zrinit = header_bytes(kFormHex, kZrinit, {0, 0, 0, 39});
    std::pair<int, int> seen{-1, -1};
    int32_t result = -1;
    both(
        [&] {
          wait_line(pair.a(), 50);
          script(zrqinit);
          wait_line(pair.a(), 100);
          seen.first = occurrences(pair.transcript(End::B), zrinit);
          wait_line(pair.a(), 200);
          seen.second = occurrences(pair.transcript(End::B), zrinit);
          script(zfin());
        },
        [&] { result = receive_on(pair.b(), {}); });
    EXPECT_EQ(result, 0);
    return seen;
  }
};

TEST_F(ZrqinitAnswer, AWholeLineIsAnsweredAtOnce) {
  EXPECT_EQ(zrinits_after(header_bytes(kFormHex, kZrqinit, {0, 0, 0, 0})), std::make_pair(2, 2));
}

TEST_F(ZrqinitAnswer, ALineWithoutItsEndIsGivenTimeForTheRest) {
  std::string zrqinit = header_bytes(kFormHex, kZrqinit, {0, 0, 0, 0});
  zrqinit.resize(zrqinit.find('\r'));
  EXPECT_EQ(zrinits_after(zrqinit), std::make_pair(1, 2));
}

// Both ends spoke first: the receiver's answer to the ZRQINIT (a second
// ZRINIT) comes after the offer went, and the answer to the offer follows.
// The file is offered once; it is offered again only when nothing follows
// the ZRINIT within a second (the receiver did not get the offer).
TEST_F(ZmodemScripted, AZrinitCrossingTheOfferGetsNoSecondOffer) {
  const std::string zrinit = header_bytes(kFormHex, kZrinit, {0, 0, 0, 39});
  // An empty file: the sender never looks at the line while it sends.
  script(zrinit + zrinit + header_bytes(kFormHex, kZrpos, position_data(0)) + zrinit +
         header_bytes(kFormHex, kZfin, {0, 0, 0, 0}));
  EXPECT_EQ(send_on(pair.b(), offer("once.bin", ""), {1017}), 1);
  EXPECT_EQ(occurrences(pair.transcript(End::B), header_bytes(kFormBin32, kZfile, {0, 0, 0, 0})), 1);
}

TEST_F(ZmodemScripted, AZrinitFollowedBySilenceGetsTheOfferAgain) {
  const std::string zrinit = header_bytes(kFormHex, kZrinit, {0, 0, 0, 39});
  script(zrinit + zrinit);
  EXPECT_EQ(send_on(pair.b(), offer("twice.bin", ""), {1017}), kErrorLimit);
  EXPECT_EQ(occurrences(pair.transcript(End::B), header_bytes(kFormBin32, kZfile, {0, 0, 0, 0})), 2);
}

TEST_F(ZmodemScripted, ASilentSenderEndsTheReceiverWithTheErrorLimit) {
  const uint32_t start = manual.tick_ms();
  EXPECT_EQ(receive_on(pair.b(), {}), kErrorLimit);
  EXPECT_GE(manual.tick_ms() - start, 100000u);
  EXPECT_EQ(occurrences(pair.transcript(End::B), header_bytes(kFormHex, kZrinit, {0, 0, 0, 39})), 10);
}

// The receiver's answer to ZFIN arrives garbled, and then it has left (it
// took the repeated ZFIN for the "OO" it waited for): the sender asks once
// more and, met with silence, ends the run as the success it was.
TEST_F(ZmodemScripted, AGarbledZfinAnswerFollowedBySilenceEndsTheSendWell) {
  std::string garbled = header_bytes(kFormHex, kZfin, {0, 0, 0, 0});
  garbled[garbled.size() - 3] ^= 0x01;  // a digit of the check
  // An empty file: the sender never looks at the line while it sends.
  script(header_bytes(kFormHex, kZrinit, {0, 0, 0, 39}) + header_bytes(kFormHex, kZrpos, position_data(0)) +
         header_bytes(kFormHex, kZrinit, {0, 0, 0, 39}) + garbled);
  const std::string list = offer("a.bin", "");
  EXPECT_EQ(send_on(pair.b(), list, {1017}), 1);
  const std::string line = pair.transcript(End::B);
  EXPECT_EQ(occurrences(line, header_bytes(kFormHex, kZfin, {0, 0, 0, 0})), 2);
  EXPECT_EQ(line.substr(line.size() - 2), "OO");
  EXPECT_TRUE(sender_log().contains("CloseLink: got -1 instead of ZFIN"));
}

// A caller who hangs up as soon as the session has closed: the line drops
// as the run makes its last report, after every file was confirmed. The run
// watches the carrier and still ends as the success it was.
PortPair* g_dropped_line = nullptr;
void drop_carrier_at_run_end(TransferJob* job) {
  if (job->event == kEventRunEnd && g_dropped_line != nullptr) g_dropped_line->set_carrier(End::B, false);
}

class HangUpAfterTheSession : public ZmodemScripted {
 protected:
  void SetUp() override {
    ZmodemScripted::SetUp();
    g_dropped_line = &pair;
  }
  void TearDown() override {
    g_dropped_line = nullptr;
    ZmodemScripted::TearDown();
  }
  int32_t run(EngineEntry entry, const std::string& list) {
    const int32_t options[] = {kCarrierWatch, 0};
    EntryCall call;
    call.port = pair.b();
    call.text = list.empty() ? nullptr : list.c_str();
    call.trace = entry == EngineEntry::ZmodemSend ? sender_trace : receiver_trace;
    call.status = drop_carrier_at_run_end;
    call.options = options;
    call.receive_folder = inbox.path();
    return run_entry(entry, call);
  }
  static constexpr int32_t kCarrierWatch = 1006;
};

TEST_F(HangUpAfterTheSession, TheReceiverKeepsItsSuccess) {
  script(zfile(info("kept.txt", "5 0 0")) + header_bytes(kFormBin32, kZdata, position_data(0)) +
         subpacket_bytes("hello", kZcrce, true) + zeof(5) + zfin());
  EXPECT_EQ(run(EngineEntry::ZmodemReceive, ""), 1);
  EXPECT_EQ(inbox.read("kept.txt"), "hello");
  EXPECT_EQ(occurrences(pair.transcript(End::B), "\x18\x18\x18\x18\x18"), 0) << "no cancel sequence";
}

TEST_F(HangUpAfterTheSession, TheSenderKeepsItsSuccess) {
  // An empty file: the sender never looks at the line while it sends.
  script(header_bytes(kFormHex, kZrinit, {0, 0, 0, 39}) + header_bytes(kFormHex, kZrpos, position_data(0)) +
         header_bytes(kFormHex, kZrinit, {0, 0, 0, 39}) + header_bytes(kFormHex, kZfin, {0, 0, 0, 0}));
  EXPECT_EQ(run(EngineEntry::ZmodemSend, offer("sent.bin", "")), 1);
  const std::string line = pair.transcript(End::B);
  EXPECT_EQ(line.substr(line.size() - 2), "OO") << "no cancel sequence after the session";
}

// The offers whose answer needs the sender's CRC of its file (ZCRC), and
// the management options our sender never sends: a name the receiver
// already holds under ZMCRC, ZMCHNG and ZMSKNOLOC, and a sender that does
// not know ZCRC.
struct ScriptedExisting {
  const char* name;
  const char* local;              // the receiver's "doc.txt"; nullptr: none
  std::vector<int32_t> options;   // the receiver's
  uint8_t management;             // F1 of the offer
  const char* crc_of;             // the sender answers ZCRC with the CRC of this; nullptr: it offers again
  int32_t data_from;              // the sender sends "hello" from here when asked; -1: it is not
  const char* afterwards;         // "doc.txt" afterwards; nullptr: none
  const char* beside;             // "doc.txt.1" afterwards; nullptr: none
  int32_t result;
  bool crc_asked;
};
void PrintTo(const ScriptedExisting& c, std::ostream* os) { *os << c.name; }

class ScriptedExistingFile : public ZmodemScripted, public ::testing::WithParamInterface<ScriptedExisting> {};

TEST_P(ScriptedExistingFile, FollowsTheOffer) {
  const ScriptedExisting& c = GetParam();
  if (c.local != nullptr) inbox.write("doc.txt", c.local);
  const std::string offered = info("doc.txt", "5 0 0");
  std::string line = zfile(offered, c.management);
  if (c.crc_asked) {
    if (c.crc_of == nullptr) {
      line += zfile(offered, c.management);
    } else {
      const std::string text(c.crc_of);
      const uint32_t crc = crc32_final(crc32_update(kCrc32Start, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      line += header_bytes(kFormBin32, kZcrc, position_data(static_cast<int32_t>(crc)));
    }
  }
  if (c.data_from >= 0)
    line += header_bytes(kFormBin32, kZdata, position_data(c.data_from)) +
            subpacket_bytes(std::string("hello").substr(static_cast<size_t>(c.data_from)), kZcrce, true) + zeof(5);
  script(line + zfin());
  EXPECT_EQ(receive_on(pair.b(), c.options), c.result);
  const auto holds = [&](const char* name, const char* text) {
    if (text == nullptr) EXPECT_FALSE(std::filesystem::exists(inbox.file(name))) << name;
    else EXPECT_EQ(inbox.read(name), text) << name;
  };
  holds("doc.txt", c.afterwards);
  holds("doc.txt.1", c.beside);
  const std::string answers = pair.transcript(End::B);
  const std::string asked = header_bytes(kFormHex, kZcrc, position_data(c.local != nullptr ? static_cast<int32_t>(std::strlen(c.local)) : 0));
  EXPECT_EQ(answers.find(asked) != std::string::npos, c.crc_asked);
  EXPECT_EQ(answers.find(header_bytes(kFormHex, kZskip, {0, 0, 0, 0})) != std::string::npos, c.data_from < 0);
  EXPECT_NE(answers.find(header_bytes(kFormHex, kZfin, {0, 0, 0, 0})), std::string::npos) << "the session ended well";
}

constexpr uint8_t kZmcrc = 2, kZmchng = 8, kZmsknoloc = 0x80;
const ScriptedExisting kScriptedExisting[] = {
    {"TheSameCrcIsHereWhole", "hello", {}, kZmcrc, "hello", -1, "hello", nullptr, 1, true},
    {"AnotherCrcIsReplaced", "jello", {}, kZmcrc, "hello", 0, "hello", nullptr, 1, true},
    {"AnotherLengthIsReplacedUnasked", "hi", {}, kZmcrc, nullptr, 0, "hello", nullptr, 1, false},
    {"RenameStoresBeside", "old", {}, kZmchng, nullptr, 0, "old", "hello", 1, false},
    {"OnlyIfPresentSkipsAFileNotHere", nullptr, {}, kZmsknoloc, nullptr, -1, nullptr, nullptr, 0, false},
    {"OnlyIfPresentTakesAFileHere", "old", {}, kZmsknoloc | 4, nullptr, 0, "hello", nullptr, 1, false},
    {"RecoveryConfirmedResumes", "hel", {1014}, 0, "hel", 3, "hello", nullptr, 1, true},
    {"RecoveryNotConfirmedKeepsBoth", "hex", {1014}, 0, "hel", 0, "hex", "hello", 1, true},
    {"ASenderWithoutZcrcGetsNoResume", "hel", {1014}, 0, nullptr, 0, "hel", "hello", 1, true},
};
INSTANTIATE_TEST_SUITE_P(Offers, ScriptedExistingFile, ::testing::ValuesIn(kScriptedExisting),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that repeated its ZRPOS: the sender sent ZEOF twice, and the
// receiver, which had the whole file after the first, answers the second
// with another ZRINIT once the sender has sent ZFIN. That ZRINIT gets no
// second ZFIN (which would reach a receiver waiting for "OO" and make it
// leave before its answer was read). A ZRINIT beyond the extra ZEOFs says
// the ZFIN was not heard: it goes again.
struct LateZrinitCase {
  const char* name;
  bool zrpos_repeated;
  int zfins;
};
void PrintTo(const LateZrinitCase& c, std::ostream* os) { *os << c.name; }

class LateZrinit : public ZmodemScripted, public ::testing::WithParamInterface<LateZrinitCase> {};

TEST_P(LateZrinit, IsAnsweredOncePerZeof) {
  const std::string zrinit = header_bytes(kFormHex, kZrinit, {0, 0, 0, 39});
  const std::string zrpos = header_bytes(kFormHex, kZrpos, position_data(0));
  // An empty file: the sender never looks at the line while it sends.
  script(zrinit + zrpos + (GetParam().zrpos_repeated ? zrpos : "") + zrinit + zrinit +
         header_bytes(kFormHex, kZfin, {0, 0, 0, 0}));
  EXPECT_EQ(send_on(pair.b(), offer("a.bin", ""), {1017}), 1);
  const std::string line = pair.transcript(End::B);
  EXPECT_EQ(occurrences(line, header_bytes(kFormBin32, kZeof, position_data(0))), GetParam().zrpos_repeated ? 2 : 1);
  EXPECT_EQ(occurrences(line, header_bytes(kFormHex, kZfin, {0, 0, 0, 0})), GetParam().zfins);
  EXPECT_EQ(line.substr(line.size() - 2), "OO");
}

const LateZrinitCase kLateZrinits[] = {
    {"ForAnExtraZeofGetsNoSecondZfin", true, 1},
    {"BeyondTheZeofsGetsTheZfinAgain", false, 2},
};
INSTANTIATE_TEST_SUITE_P(Session, LateZrinit, ::testing::ValuesIn(kLateZrinits),
                         [](const auto& info) { return std::string(info.param.name); });

// The line drops during a send (the sender watches the carrier). Once the
// receiver has answered for every file, nothing is lost: the send succeeds
// whether the drop comes as the last file's end is reported or while the
// session's closing exchange runs, and no cancel sequence goes. Before that
// it fails.
struct DropCase {
  const char* name;
  int files;
  bool last_answered;     // the script answers the (first) file's ZEOF
  int32_t drop_event;     // the carrier goes at the first check with this event ...
  const char* drop_after; // ... or once the sender has sent these bytes
  int32_t result;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

const DropCase* g_drop = nullptr;
PortPair* g_drop_line = nullptr;
void drop_carrier_when_due(TransferJob* job) {
  if (g_drop == nullptr || g_drop_line == nullptr) return;
  const bool due = g_drop->drop_after != nullptr
                       ? g_drop_line->transcript(End::B).find(g_drop->drop_after) != std::string::npos
                       : job->event == g_drop->drop_event;
  if (due) g_drop_line->set_carrier(End::B, false);
}

class LineDrop : public ZmodemScripted, public ::testing::WithParamInterface<DropCase> {
 protected:
  void TearDown() override {
    g_drop = nullptr;
    g_drop_line = nullptr;
    ZmodemScripted::TearDown();
  }
};

TEST_P(LineDrop, AfterEveryFileWasAnsweredIsNoFailure) {
  const DropCase& c = GetParam();
  const std::string zrinit = header_bytes(kFormHex, kZrinit, {0, 0, 0, 39});
  // Empty files: the sender never looks at the line while it sends.
  script(zrinit + header_bytes(kFormHex, kZrpos, position_data(0)) + (c.last_answered ? zrinit : ""));
  std::string list = offer("a.bin", "");
  if (c.files > 1) list += " " + offer("b.bin", "");
  const std::string zfin_hex = header_bytes(kFormHex, kZfin, {0, 0, 0, 0});
  const std::string zeof_bin = header_bytes(kFormBin32, kZeof, position_data(0));
  DropCase resolved = c;
  if (c.drop_after != nullptr) resolved.drop_after = std::string(c.drop_after) == "ZFIN" ? zfin_hex.c_str() : zeof_bin.c_str();
  g_drop = &resolved;
  g_drop_line = &pair;
  EXPECT_EQ(run_side(pair.b(), EngineEntry::ZmodemSend, list.c_str(), {1017, 1006}, drop_carrier_when_due), c.result);
  const bool cancelled = pair.transcript(End::B).find("\x18\x18\x18\x18\x18") != std::string::npos;
  EXPECT_EQ(cancelled, c.result < 0);
}

const DropCase kDrops[] = {
    {"AsTheLastFilesEndIsReported", 1, true, kEventFileEnd, nullptr, 1},
    {"WhileTheSessionCloses", 1, true, -1, "ZFIN", 1},
    {"BeforeTheLastFileWasAnswered", 1, false, -1, "ZEOF", kCarrierLost},
    {"WithAFileStillToGo", 2, true, kEventFileEnd, nullptr, kCarrierLost},
};
INSTANTIATE_TEST_SUITE_P(Send, LineDrop, ::testing::ValuesIn(kDrops),
                         [](const auto& info) { return std::string(info.param.name); });

// After answering ZFIN the receiver takes the sender's "OO" when it comes
// within about a round trip (what the ZFIN took to answer our ZRINIT), and
// ends without it otherwise: lrzsz's sz often throws it away as it exits,
// and a line that has dropped will not bring it.
struct OverCase {
  const char* name;
  int32_t fin_after_ms;   // the ZFIN comes this long after the receiver starts
  int32_t over_after_ms;  // "OO" this long after the ZFIN; -1: never
  bool line_drops;        // the carrier goes with the ZFIN
  uint32_t ends_within_ms;
};
void PrintTo(const OverCase& c, std::ostream* os) { *os << c.name; }

class OverAndOut : public ZmodemScripted, public ::testing::WithParamInterface<OverCase> {};

TEST_P(OverAndOut, IsTakenWithinARoundTripAndNotAwaitedLonger) {
  const OverCase& c = GetParam();
  platform::set_clock(&clock);
  uint32_t fin_at = 0, ended_at = 0;
  int32_t result = -1;
  both(
      [&] {
        wait_line(pair.a(), c.fin_after_ms);
        fin_at = platform::clock().tick_ms();
        // A line that drops goes with the ZFIN: down before the receiver can
        // have read it, so its answer finds the line gone whichever thread
        // runs first.
        if (c.line_drops) pair.set_carrier(End::B, false);
        script(header_bytes(kFormHex, kZfin, {0, 0, 0, 0}));
        if (c.over_after_ms < 0) return;
        wait_line(pair.a(), c.over_after_ms);
        script("OO");
      },
      [&] {
        result = receive_on(pair.b(), {});
        ended_at = platform::clock().tick_ms();
      });
  EXPECT_EQ(result, 0);
  EXPECT_LE(ended_at - fin_at, c.ends_within_ms);
  if (c.over_after_ms >= 0) EXPECT_EQ(pair.waiting(End::B), 0u) << "the OO was left on the line";
}

const OverCase kOvers[] = {
    {"NeverSentIsNotAwaited", 50, -1, false, 300},
    {"ComingAfterARoundTripIsTaken", 400, 400, false, 1000},
    {"ADroppedLineIsNotWaitedOn", 50, -1, true, 20},
};
INSTANTIATE_TEST_SUITE_P(Receive, OverAndOut, ::testing::ValuesIn(kOvers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZmodemScripted, ZsinitIsAcknowledged) {
  script(header_bytes(kFormBin32, kZsinit, {0, 0, 0, 0}) + subpacket_bytes(std::string("\x03\x8e", 2) + '\0', kZcrcw, true) +
         zfin());
  EXPECT_EQ(receive_on(pair.b(), {}), 0);
  EXPECT_TRUE(receiver_log().contains("GetFileName: good ZSINIT"));
  EXPECT_NE(pair.transcript(End::B).find(header_bytes(kFormHex, kZack, {0, 0, 0, 0})), std::string::npos);
}

}  // namespace
}  // namespace corvane::linedrv::zmodem::testing
