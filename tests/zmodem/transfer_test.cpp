// The Zmodem sender against the Zmodem receiver on two threads over the
// in-memory line: batches arrive intact with their times, faults on the line
// end intact or with the right code and never hang, resume, repositioning,
// the transfer window and the receive buffer setting.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "linedrv/engine/transfer_job.h"
#include "linedrv/line/port_rings.h"
#include "tests/zmodem/zmodem_test_support.h"

namespace corvane::linedrv::zmodem::testing {
namespace {

constexpr int32_t kNoWindow = 1017, kResume = 1014, kHoldInput = 1015, kKeepPath = 1005;

class ZmodemTransfer : public ZmodemPairTest {
 protected:
  // The batch every test may use: an empty file, every byte value with long
  // runs of the escaped ones, a random file of several frames, a small text.
  std::string offer_batch() { return offer_all(batch()); }
  static const NamedFiles& batch() {
    static const NamedFiles files = mixed_batch(every_byte_value(), 30000, "one\r\ntwo\n");
    return files;
  }
  void expect_batch_arrived() { expect_arrived(batch()); }
};

TEST_F(ZmodemTransfer, ABatchArrivesIdenticalWithItsTimes) {
  const Outcome out = run(offer_batch(), {kNoWindow}, {kResume});
  EXPECT_EQ(out.sent, 4);
  EXPECT_EQ(out.received, 4);
  expect_batch_arrived();
  // The time travels as octal seconds since 1970 UTC, whatever the zone.
  char info[64];
  const int n = std::snprintf(info, sizeof info, "notes.txt%c9 %llo 0", 0, static_cast<unsigned long long>(kFileTime));
  EXPECT_NE(pair.transcript(End::A).find(std::string(info, n)), std::string::npos);
  // Streaming: the frame of the random file goes on with ZCRCG.
  EXPECT_GT(occurrences(pair.transcript(End::A), "\x18i"), 30);
  EXPECT_EQ(occurrences(pair.transcript(End::A), "\x18j"), 0);
  EXPECT_TRUE(sender_log().contains("Sending with CRC-32"));
  EXPECT_TRUE(receiver_log().contains("ReadCrc32:  good CRC-32"));
}

TEST_F(ZmodemTransfer, TheWindowKeepsAtMostFourKilobytesUnacknowledged) {
  const std::string list = offer("random.bin", random_bytes(20000, 2));
  const Outcome out = run(list, {}, {});
  EXPECT_EQ(out.sent, 1);
  EXPECT_TRUE(same_bytes(inbox.read("random.bin"), random_bytes(20000, 2)));
  const std::string line = pair.transcript(End::A);
  EXPECT_EQ(occurrences(line, "\x18i"), 0);
  EXPECT_GE(occurrences(line, "\x18j"), 15);  // every block but the last asks for a ZACK
  EXPECT_GE(occurrences(pair.transcript(End::B), header_bytes(kFormHex, kZack, position_data(4096))), 1);
}

TEST_F(ZmodemTransfer, TheReceiveBufferSettingEndsEveryFrameWithZcrcw) {
  set_zmodem_receive_buffer_length(2048);
  const std::string data = random_bytes(10000, 3);
  const Outcome out = run(offer("blocked.bin", data), {kNoWindow}, {});
  EXPECT_EQ(out.sent, 1);
  EXPECT_TRUE(same_bytes(inbox.read("blocked.bin"), data));
  // Frames of 2048 bytes: a ZCRCG block, then a ZCRCW block and a ZACK.
  const std::string line = pair.transcript(End::A);
  EXPECT_EQ(occurrences(line, "\x18j"), 0);
  EXPECT_EQ(occurrences(line, "\x18i"), 5);
  const int zfiles = occurrences(line, header_bytes(kFormBin32, kZfile, {0, 0, 0, 0}));
  EXPECT_EQ(occurrences(line, "\x18k"), zfiles + 5);
  EXPECT_GE(occurrences(pair.transcript(End::B), header_bytes(kFormHex, kZack, position_data(8192))), 1);
  // The receiver announced the length and no overlapped I/O (F0 37).
  EXPECT_NE(pair.transcript(End::B).find(header_bytes(kFormHex, kZrinit, {0, 8, 0, 37})), std::string::npos);
}

TEST_F(ZmodemTransfer, ResumeSendsOnlyTheRest) {
  const std::string data = random_bytes(30000, 4);
  const std::string list = offer("big.bin", data);
  inbox.write("big.bin", data.substr(0, 12000));
  const Outcome out = run(list, {kNoWindow}, {kResume});
  EXPECT_EQ(out.received, 1);
  EXPECT_TRUE(same_bytes(inbox.read("big.bin"), data));
  EXPECT_TRUE(receiver_log().contains("Resuming at offset 12000"));
  EXPECT_TRUE(sender_log().contains("SendFileData: ZRPOS location 12000"));
  EXPECT_LT(pair.offered(End::A), 30000u) << "the first part did not travel again";
}

// Crash recovery finding the whole file here already: the sender is told to
// skip it, the copy takes the announced time, and the file counts as
// received with nothing moved.
TEST_F(ZmodemTransfer, AWholeLocalCopyIsSkippedAndCountsAsHere) {
  const std::string data = random_bytes(5000, 5);
  const std::string list = offer("same.bin", data) + " " + offer("next.txt", "after the skip");
  inbox.write("same.bin", data);
  set_mtime(inbox.file("same.bin"), kFileTime - 86400);
  const Outcome out = run(list, {kNoWindow}, {kResume});
  EXPECT_EQ(out.sent, 2);
  EXPECT_EQ(out.received, 2) << "the file here whole counts";
  EXPECT_EQ(mtime_of(inbox.file("same.bin")), kFileTime);
  EXPECT_TRUE(sender_log().contains("SendFile: received a ZSKIP frame"));
  EXPECT_TRUE(sender_log().contains("SendFile: CRC of 5000 bytes asked"));
  EXPECT_EQ(occurrences(pair.transcript(End::B), header_bytes(kFormHex, kZskip, {0, 0, 0, 0})), 1);
  EXPECT_TRUE(same_bytes(inbox.read("next.txt"), "after the skip"));
  EXPECT_FALSE(std::filesystem::exists(inbox.file("same.bin.1")));
}

// A file offered under a name the receiver already holds. The local copy is
// continued only where it is the start of the offered file (the sender asked
// for crash recovery, or the receiver's recovery had its CRC confirmed by
// the sender), replaced or kept only where the management option says so,
// and otherwise the new file is stored beside it under a free name: never
// mixed with the old one, never dropped while the run reports it stored.
struct ExistingCase {
  const char* name;
  std::string local;                 // the receiver's copy of "doc.bin"
  time_t local_age;                  // how much older than the offered file it is (negative: newer)
  std::vector<int32_t> send_options, receive_options;
  std::string afterwards;            // what "doc.bin" holds after the run
  bool takes_new_time;               // "doc.bin" has the offered file's time afterwards
  std::string beside;                // what "doc.bin.1" holds; empty: there is none
  int32_t received;                  // the receiver's result
  int32_t moved;                     // bytes that crossed for the file (-1: it never ended)
};
void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

const std::string& new_file() {
  static const std::string data = random_bytes(3000, 41);
  return data;
}

std::vector<ExistingCase> existing_cases() {
  const std::string& n = new_file();
  const std::string older = random_bytes(700, 43);          // another file, shorter
  const std::string same_size = random_bytes(n.size(), 44);  // another file, the same length
  const std::string longer = random_bytes(5000, 45);         // another file, longer
  const int32_t all = static_cast<int32_t>(n.size());
  constexpr int32_t kNewerOrLonger = 1018, kAppend = 1019, kClobber = 1020, kDiffer = 1021, kProtect = 1022,
                    kNewer = 1023;
  constexpr time_t kDay = 86400;
  return {
      {"ShorterOtherFileIsKeptBesideTheNew", older, kDay, {}, {kResume}, older, false, n, 1, all},
      {"SameLengthOtherFileIsKeptBesideTheNew", same_size, kDay, {}, {kResume}, same_size, false, n, 1, all},
      {"WithoutOptionsTheOldFileIsKept", longer, kDay, {}, {}, longer, false, n, 1, all},
      {"TheStartOfTheFileIsResumedOnceTheSenderConfirmsIt", n.substr(0, 1000), kDay, {}, {kResume}, n, true, "", 1,
       all - 1000},
      {"TheSendersResumeContinuesTheStart", n.substr(0, 1000), kDay, {kResume}, {}, n, true, "", 1, all - 1000},
      {"TheSendersResumeOverALongerFileKeepsIt", longer, kDay, {kResume}, {}, longer, false, n, 1, all},
      {"AWholeCopyIsHereAlready", n, kDay, {}, {kResume}, n, true, "", 1, 0},
      {"AnEmptyFileIsTakenOver", "", kDay, {}, {kResume}, n, true, "", 1, all},
      {"ClobberReplaces", older, kDay, {kClobber}, {kResume}, n, true, "", 1, all},
      {"AppendAddsTheWholeFileAtTheEnd", older, kDay, {kAppend}, {}, older + n, true, "", 1, all},
      {"ProtectKeepsTheOldFile", older, kDay, {kProtect}, {kResume}, older, false, "", 0, -1},
      {"NewerOrLongerReplacesAnOlderShorterCopy", older, kDay, {kNewerOrLonger}, {}, n, true, "", 1, all},
      {"NewerOrLongerKeepsANewerLongerCopy", longer, -kDay, {kNewerOrLonger}, {}, longer, false, "", 0, -1},
      {"NewerReplacesAnOlderCopy", longer, kDay, {kNewer}, {}, n, true, "", 1, all},
      {"NewerKeepsANewerCopy", older, -kDay, {kNewer}, {}, older, false, "", 0, -1},
      {"DifferKeepsTheSameTimeAndLength", same_size, 0, {kDiffer}, {}, same_size, true, "", 0, -1},
      {"DifferReplacesAnotherTime", same_size, kDay, {kDiffer}, {}, n, true, "", 1, all},
  };
}

// What crossed the line for each file that ended, as the batch counts it
// (and, as the batch's hook does, the event taken).
std::vector<int32_t> g_moved;
void note_moved(TransferJob* job) {
  if (job->event == kEventFileEnd) g_moved.push_back(job->position - job->start_position);
  job->event = kEventProgress;
}

class ExistingFile : public ZmodemTransfer, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingFile, IsNeverMixedWithTheNewOneNorDroppedUnasked) {
  const ExistingCase& c = GetParam();
  g_moved.clear();
  const std::string list = offer("doc.bin", new_file());
  inbox.write("doc.bin", c.local);
  set_mtime(inbox.file("doc.bin"), kFileTime - c.local_age);
  std::vector<int32_t> send_options = c.send_options;
  send_options.push_back(kNoWindow);
  Outcome out;
  both([&] { out.sent = send_on(pair.a(), list, send_options); },
       [&] { out.received = run_side(pair.b(), EngineEntry::ZmodemReceive, nullptr, c.receive_options, note_moved); });
  EXPECT_EQ(out.sent, 1);
  EXPECT_EQ(out.received, c.received);
  EXPECT_TRUE(same_bytes(inbox.read("doc.bin"), c.afterwards));
  EXPECT_EQ(mtime_of(inbox.file("doc.bin")), c.takes_new_time ? kFileTime : kFileTime - c.local_age);
  if (c.beside.empty()) {
    EXPECT_FALSE(std::filesystem::exists(inbox.file("doc.bin.1")));
  } else {
    EXPECT_TRUE(same_bytes(inbox.read("doc.bin.1"), c.beside));
    EXPECT_EQ(mtime_of(inbox.file("doc.bin.1")), kFileTime);
    EXPECT_TRUE(receiver_log().contains("Name taken: storing as doc.bin.1"));
  }
  EXPECT_EQ(g_moved, c.moved < 0 ? std::vector<int32_t>{} : std::vector<int32_t>{c.moved});
  // Only what the receiver asked for crossed the line.
  EXPECT_LT(pair.offered(End::A), static_cast<uint64_t>(std::max(c.moved, 0)) * 11 / 10 + 400);
}

INSTANTIATE_TEST_SUITE_P(Offers, ExistingFile, ::testing::ValuesIn(existing_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZmodemTransfer, TakenFreeNamesArePassedOver) {
  const std::string list = offer("doc.bin", "new");
  inbox.write("doc.bin", "first");
  inbox.write("doc.bin.1", "second");
  std::filesystem::create_directory(inbox.file("doc.bin.2"));
  ASSERT_EQ(::symlink("/tmp/nowhere-doc", inbox.file("doc.bin.3").c_str()), 0);
  const Outcome out = run(list, {kNoWindow}, {});
  EXPECT_EQ(out.received, 1);
  EXPECT_EQ(inbox.read("doc.bin"), "first");
  EXPECT_EQ(inbox.read("doc.bin.1"), "second");
  EXPECT_EQ(inbox.read("doc.bin.4"), "new");
  EXPECT_FALSE(std::filesystem::exists("/tmp/nowhere-doc"));
}

TEST_F(ZmodemTransfer, AFolderOfTheSameNameGetsTheFileBesideIt) {
  std::filesystem::create_directory(inbox.file("doc.bin"));
  const Outcome out = run(offer("doc.bin", "new"), {kNoWindow}, {kResume});
  EXPECT_EQ(out.received, 1);
  EXPECT_EQ(inbox.read("doc.bin.1"), "new");
  EXPECT_TRUE(std::filesystem::is_directory(inbox.file("doc.bin")));
}

// After a ZRPOS the sender sends ZDATA at that position with the data at
// once, its first block ending the frame with ZCRCW (no empty subpacket),
// and streams on from the next position once that is confirmed: with and
// without the window.
class ZrposMidFile : public ZmodemTransfer, public ::testing::WithParamInterface<bool> {};

TEST_P(ZrposMidFile, TheFirstBlockGoesAtOnceAndTheRestStreamsAfterItsZack) {
  const bool window = GetParam();
  const std::string data = random_bytes(40000, 6);
  const std::string list = offer("mid.bin", data);
  pair.corrupt_at(End::A, 20000, 0x40);
  const Outcome out = window ? run(list, {}, {}) : run(list, {kNoWindow}, {});
  EXPECT_EQ(out.sent, 1);
  EXPECT_EQ(out.received, 1);
  EXPECT_TRUE(same_bytes(inbox.read("mid.bin"), data));
  EXPECT_TRUE(receiver_log().contains("Sending a new file offset!!!"));
  int32_t at = -1;
  for (const std::string& t : sender_log().texts())
    if (std::sscanf(t.c_str(), "SendFileData: ZRPOS location %d", &at) == 1 && at > 0) break;
  ASSERT_GT(at, 0);
  const std::string line = pair.transcript(End::A);
  const std::string header = header_bytes(kFormBin32, kZdata, position_data(at));
  const size_t restarted = line.find(header);
  ASSERT_NE(restarted, std::string::npos);
  const std::string first = header + subpacket_bytes(data.substr(static_cast<size_t>(at), 1024), kZcrcw, true);
  EXPECT_EQ(line.compare(restarted, first.size(), first), 0) << "the first block follows the header, with ZCRCW";
  EXPECT_EQ(line.find(header + subpacket_bytes("", kZcrcw, true)), std::string::npos) << "no empty ZCRCW";
  const std::string next = header_bytes(kFormBin32, kZdata, position_data(at + 1024)) +
                           subpacket_bytes(data.substr(static_cast<size_t>(at) + 1024, 1024), window ? kZcrcq : kZcrcg, true);
  EXPECT_NE(line.find(next, restarted + first.size()), std::string::npos) << "streaming again from the next block";
}

INSTANTIATE_TEST_SUITE_P(Window, ZrposMidFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Window" : "NoWindow"; });

struct FaultCase {
  const char* name;
  void (*inject)(PortPair& pair);
  bool hits_data;  // the receiver must have asked for data again
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ZmodemFaults : public ZmodemTransfer, public ::testing::WithParamInterface<FaultCase> {};

// Whatever the line does to the bytes, a batch ends intact on both sides.
TEST_P(ZmodemFaults, TheBatchArrivesIntact) {
  GetParam().inject(pair);
  const Outcome out = run(offer_batch(), {kNoWindow}, {kResume});
  EXPECT_EQ(out.sent, 4);
  EXPECT_EQ(out.received, 4);
  expect_batch_arrived();
  if (GetParam().hits_data) {
    EXPECT_TRUE(receiver_log().contains("Sending a new file offset!!!"));
  }
}

TEST_P(ZmodemFaults, TheBatchArrivesIntactThroughTheWindow) {
  GetParam().inject(pair);
  const Outcome out = run(offer_batch(), {}, {kResume});
  EXPECT_EQ(out.sent, 4);
  EXPECT_EQ(out.received, 4);
  expect_batch_arrived();
  if (GetParam().hits_data) {
    EXPECT_TRUE(receiver_log().contains("Sending a new file offset!!!"));
  }
}

const FaultCase kFaults[] = {
    {"DroppedData", [](PortPair& p) { for (uint64_t at : {1500, 4000, 9000, 30000}) p.drop_at(End::A, at); }, true},
    {"CorruptedData", [](PortPair& p) { for (uint64_t at : {100, 2500, 20000, 31234}) p.corrupt_at(End::A, at, 0x21); }, true},
    {"RepeatedData", [](PortPair& p) { for (uint64_t at : {50, 5000, 25000}) p.repeat_at(End::A, at); }, true},
    {"DroppedAnswers", [](PortPair& p) { for (uint64_t at : {5, 30, 64, 90, 150}) p.drop_at(End::B, at); }, false},
    {"CorruptedAnswers", [](PortPair& p) { for (uint64_t at : {2, 25, 47, 70, 95}) p.corrupt_at(End::B, at, 0x02); }, false},
    {"NoisyLine", [](PortPair& p) {
       p.random_faults(End::A, 17, 0.0001, 0.0001, 0.0001);
       p.random_faults(End::B, 18, 0.002, 0.002, 0.002);
     }, true},
};
INSTANTIATE_TEST_SUITE_P(Line, ZmodemFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZmodemTransfer, ASilentReceiverEndsTheSenderWithTheErrorLimitAndOneZrqinit) {
  pair.set_silent(End::B, true);
  const Outcome out = run(offer("a.bin", "data"), {kNoWindow}, {});
  EXPECT_EQ(out.sent, kErrorLimit);
  // The receiver answered the ZRQINIT at once and searches as long as the
  // sender: it ends on the sender's cancel sequence or on its own limit at
  // the same moment.
  EXPECT_TRUE(out.received == kCancelledByRemote || out.received == kErrorLimit) << out.received;
  EXPECT_EQ(occurrences(pair.transcript(End::A), header_bytes(kFormHex, kZrqinit, {0, 0, 0, 0})), 1);
  EXPECT_EQ(sender_log().count("GetPad: timeout on ZPAD"), 10);
}

TEST_F(ZmodemTransfer, ASenderThatFallsSilentMidFileEndsBothRuns) {
  pair.hang_up_after(End::A, 30000);
  const Outcome out = run(offer("cut.bin", random_bytes(60000, 7)), {kNoWindow}, {});
  EXPECT_LT(out.sent, 0);
  EXPECT_EQ(out.received, kErrorLimit);
  EXPECT_EQ(inbox.read("cut.bin").size() % 1024, 0u) << "whole subpackets only";
  EXPECT_LT(inbox.read("cut.bin").size(), 30000u);
}

// A side that gives up sends the cancel sequence: the other ends with -606.
int32_t abort_sender_midway(TransferJob* job) {
  return job->sending && job->position > 20000 ? kAbortedByUser : default_user_abort_check(job);
}
int32_t abort_receiver_midway(TransferJob* job) {
  return !job->sending && job->position > 20000 ? kAbortedByUser : default_user_abort_check(job);
}

TEST_F(ZmodemTransfer, ACanFloodFromTheSenderCancelsTheReceiver) {
  set_user_abort_check(abort_sender_midway);
  const Outcome out = run(offer("cancel.bin", random_bytes(60000, 8)), {kNoWindow}, {});
  EXPECT_EQ(out.sent, kAbortedByUser);
  EXPECT_EQ(out.received, kCancelledByRemote);
  EXPECT_TRUE(receiver_log().contains("ReadByte: Remote end sent 5-CAN") ||
              receiver_log().contains("GetPad: Remote end sent 5-CAN"));
}

TEST_F(ZmodemTransfer, ACanFloodFromTheReceiverCancelsTheSender) {
  set_user_abort_check(abort_receiver_midway);
  const Outcome out = run(offer("cancel.bin", random_bytes(60000, 9)), {kNoWindow}, {});
  EXPECT_EQ(out.received, kAbortedByUser);
  EXPECT_EQ(out.sent, kCancelledByRemote);
  EXPECT_TRUE(sender_log().contains("BackChannel: backtalk ZCAN/ZPAD"));
  EXPECT_TRUE(sender_log().contains("GetPad: Remote end sent 5-CAN"));
}

// A batch attaches rings to every line, also to a kind that writes
// straight to the line (a telnet node): there the back channel is still
// looked at between every two subpackets, not only once a ring was pushed.
TEST_F(ZmodemTransfer, ARingTheKindDoesNotUseLeavesTheBackChannelLookedAt) {
  ASSERT_TRUE(attach_rings(pair.a(), 1024, 4096));
  set_user_abort_check(abort_receiver_midway);
  const Outcome out = run(offer("cancel.bin", random_bytes(60000, 9)), {kNoWindow}, {});
  detach_rings(pair.a());
  EXPECT_EQ(out.sent, kCancelledByRemote);
  EXPECT_TRUE(sender_log().contains("BackChannel: backtalk ZCAN/ZPAD"));
}

TEST_F(ZmodemTransfer, ZfinWhileTheReceiverWaitsForAFileEndsItWell) {
  // Nothing matches the list: the sender closes the session at once.
  const Outcome out = run(outbox.file("nothing-*.bin"), {kNoWindow}, {});
  EXPECT_EQ(out.sent, kNoFileToSend);
  EXPECT_EQ(out.received, 0);
  EXPECT_NE(pair.transcript(End::B).find(header_bytes(kFormHex, kZfin, {0, 0, 0, 0})), std::string::npos);
  EXPECT_EQ(pair.transcript(End::A).substr(pair.transcript(End::A).size() - 2), "OO");
}

TEST_F(ZmodemTransfer, HoldInputWrapsEveryMoveAndWrite) {
  pair.support_hold_input(End::B, true);
  const std::string data = random_bytes(5000, 10);
  const Outcome out = run(offer("held.bin", data), {kNoWindow}, {kHoldInput});
  EXPECT_EQ(out.received, 1);
  EXPECT_TRUE(same_bytes(inbox.read("held.bin"), data));
  EXPECT_EQ(pair.hold_calls(End::B, 1), 1 + 5) << "one move, five writes";
  EXPECT_EQ(pair.hold_calls(End::B, 0), pair.hold_calls(End::B, 1));
}

TEST_F(ZmodemTransfer, ARefusedNameIsSkippedAndTheBatchGoesOn) {
  // A name with a control character is never created here.
  const std::string list = offer("bad\x01name.txt", "1") + " " + offer("good.txt", "2");
  const Outcome out = run(list, {kNoWindow}, {});
  EXPECT_EQ(out.sent, 2);
  EXPECT_EQ(out.received, 1);
  EXPECT_EQ(inbox.read("good.txt"), "2");
  EXPECT_EQ(occurrences(pair.transcript(End::B), header_bytes(kFormHex, kZskip, {0, 0, 0, 0})), 1);
  EXPECT_TRUE(receiver_log().contains("Refused file name bad?name.txt"));
  EXPECT_EQ(sender_log().count("SendFile: received a ZSKIP frame"), 1);
}

TEST_F(ZmodemTransfer, KeptFoldersArriveBelowTheReceiveFolder) {
  std::filesystem::create_directory(outbox.file("sub"));
  outbox.write("sub/deep.txt", "deep");
  // The sender announces the path without its leading "/"; the receiver,
  // keeping paths too, stores it inside its folder once the folders exist.
  const std::string announced = outbox.file("sub/deep.txt").substr(1);
  std::filesystem::create_directories(inbox.file(announced.substr(0, announced.rfind('/'))));
  const Outcome out = run(outbox.file("sub/deep.txt"), {kNoWindow, kKeepPath}, {kKeepPath});
  EXPECT_EQ(out.received, 1);
  EXPECT_EQ(inbox.read(announced), "deep");
}

TEST_F(ZmodemTransfer, ALongNameIsCutToTheNameBuffer) {
  const std::string name = std::string(200, 'n') + ".dat";
  const Outcome out = run(offer(name, "long"), {kNoWindow}, {});
  EXPECT_EQ(out.received, 1);
  const std::string cut = std::string(139, 'n') + ".dat";
  EXPECT_TRUE(same_bytes(inbox.read(cut), "long"));
}

}  // namespace
}  // namespace corvane::linedrv::zmodem::testing
