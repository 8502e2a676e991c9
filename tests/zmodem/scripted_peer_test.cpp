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

#include <filesystem>
#include <string>
#include <thread>
#include <utility>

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
  // A sender's ZFILE offer (ZBIN32) with the given file information.
  static std::string zfile(const std::string& info) {
    return header_bytes(kFormBin32, kZfile, {0, 0, 0, 0}) + subpacket_bytes(info, kZcrcw, true);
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
  script(zfile(info("edge.bin", "2147483647 0 0")) + header_bytes(kFormBin32, kZdata, position_data(near_limit)) +
         subpacket_bytes(std::string(1000, 'e'), kZcrcw, true));
  EXPECT_EQ(receive_on(pair.b(), {1014}), kFileWriteFailed);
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

TEST_F(ZmodemScripted, ZsinitIsAcknowledged) {
  script(header_bytes(kFormBin32, kZsinit, {0, 0, 0, 0}) + subpacket_bytes(std::string("\x03\x8e", 2) + '\0', kZcrcw, true) +
         zfin());
  EXPECT_EQ(receive_on(pair.b(), {}), 0);
  EXPECT_TRUE(receiver_log().contains("GetFileName: good ZSINIT"));
  EXPECT_NE(pair.transcript(End::B).find(header_bytes(kFormHex, kZack, {0, 0, 0, 0})), std::string::npos);
}

}  // namespace
}  // namespace corvane::linedrv::zmodem::testing
