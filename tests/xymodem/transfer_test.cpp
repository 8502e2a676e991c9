// The Xmodem and Ymodem senders against their receivers on two threads over
// the in-memory line, for all five kinds: files arrive intact (Xmodem as
// whole blocks, Ymodem at their exact sizes and with their times), the block
// plans, duplicates, faults on the line that end intact or with a clean
// error, silence, cancel, abort and carrier loss.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "linedrv/engine/transfer_job.h"
#include "tests/xymodem/xymodem_test_support.h"

namespace corvane::linedrv::xymodem::testing {
namespace {

class EveryKind : public XymodemPairTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  // What each kind carries: a Ymodem batch of awkward sizes (an empty file
  // among them), or one Xmodem file.
  static const std::vector<std::pair<std::string, std::string>>& batch() {
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"a130.bin", random_bytes(130, 1)},    {"b1000.bin", random_bytes(1000, 2)},
        {"c70001.bin", random_bytes(70001, 3)}, {"every-byte.bin", every_byte_value()},
        {"empty.bin", ""},
    };
    return files;
  }
};

TEST_P(EveryKind, FilesArriveIntact) {
  const Protocol& p = GetParam();
  if (p.batch) {
    std::string list;
    for (const auto& [name, data] : batch()) list += offer(name, data) + " ";
    const Outcome out = run(p, list);
    EXPECT_EQ(out.sent, 5);
    EXPECT_EQ(out.received, 5);
    for (const auto& [name, data] : batch()) {
      EXPECT_TRUE(same_bytes(inbox.read(name), data)) << name << ": exactly the announced size";
      EXPECT_EQ(mtime_of(inbox.file(name)), kFileTime) << name;
    }
    // The time travels as octal seconds since 1970 UTC, whatever the zone.
    char info[64];
    const int n = std::snprintf(info, sizeof info, "a130.bin%c130 %llo 0", 0, static_cast<unsigned long long>(kFileTime));
    EXPECT_NE(pair.transcript(End::A).find(std::string(info, static_cast<size_t>(n))), std::string::npos);
    EXPECT_EQ(sender_log().count("Sending YMODEM startup block"), 5);
    EXPECT_EQ(sender_log().count("Sending YMODEM termination block"), 1);
  } else {
    const std::string data = every_byte_value() + random_bytes(5000, 4);
    const Outcome out = run(p, offer("data.bin", data), "stored.bin");
    EXPECT_EQ(out.sent, 1);
    EXPECT_EQ(out.received, 1);
    // Xmodem knows no size: the receiver writes whole blocks, filler and all.
    EXPECT_TRUE(same_bytes(inbox.read("stored.bin"), padded(data)));
    EXPECT_EQ(receiver_log().count("End of file, cleaning up"), 1);
  }
  // The check value: the 8-bit checksum for protocol 2, CRC-16 for the rest.
  const bool crc = p.code != 2;
  EXPECT_EQ(receiver_log().count_prefix(crc ? "Bad CRC" : "Bad checksum"), 0);
  const std::string starts = pair.transcript(End::B).substr(0, 1);
  EXPECT_EQ(starts, std::string(1, static_cast<char>(p.streaming ? kWantStream : crc ? kWantCrc : kNak)));
  const std::vector<SeenBlock> sent = blocks_in(pair.transcript(End::A), crc);
  EXPECT_GT(sent.size(), 2u);
  // A streaming receiver answers only block 0 and EOT.
  const std::string answers = pair.transcript(End::B);
  const auto acks = std::count(answers.begin(), answers.end(), static_cast<char>(kAck));
  if (p.streaming) {
    EXPECT_EQ(acks, p.batch ? 2 * 5 + 1 : 1);
  } else {
    EXPECT_GE(static_cast<size_t>(acks), sent.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, EveryKind, ::testing::ValuesIn(protocols()),
                         [](const auto& info) { return std::string(info.param.name); });

// Xmodem-1K and Ymodem send 1024-byte blocks while more than 896 bytes
// remain, then 128-byte ones.
struct BlockPlan {
  size_t size;
  std::vector<uint8_t> starts;  // the blocks' start characters, then EOT
};
class BlockPlans : public XymodemPairTest, public ::testing::WithParamInterface<BlockPlan> {};

TEST_P(BlockPlans, FollowTheSizeRule) {
  const std::string data = random_bytes(GetParam().size, 9);
  const Outcome out = run(protocol(3), offer("plan.bin", data), "plan.bin");
  EXPECT_EQ(out.received, 1);
  std::vector<uint8_t> starts;
  for (const SeenBlock& b : blocks_in(pair.transcript(End::A), true)) starts.push_back(b.start);
  EXPECT_EQ(starts, GetParam().starts);
  EXPECT_TRUE(same_bytes(inbox.read("plan.bin"), padded(data)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockPlans,
                         ::testing::Values(BlockPlan{1000, {kStx, kEot}},
                                           BlockPlan{896, {kSoh, kSoh, kSoh, kSoh, kSoh, kSoh, kSoh, kEot}},
                                           BlockPlan{2000, {kStx, kStx, kEot}},
                                           BlockPlan{1025, {kStx, kSoh, kEot}}),
                         [](const auto& info) { return std::to_string(info.param.size); });

TEST_F(XymodemPairTest, OneThousandBytesGoAsOneLongBlockWithNulFiller) {
  const std::string data = random_bytes(1000, 5);
  run(protocol(3), offer("k.bin", data), "k.bin");
  const std::vector<SeenBlock> sent = blocks_in(pair.transcript(End::A), true);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, data + std::string(24, '\0'));
  EXPECT_EQ(sent[0].number, 1);
}

TEST_F(XymodemPairTest, AYmodemFileOf130BytesTravelsInTwoShortBlocksAndIsWrittenAs130) {
  const std::string data = random_bytes(130, 6);
  const Outcome out = run(protocol(5), offer("short.bin", data));
  EXPECT_EQ(out.received, 1);
  EXPECT_TRUE(same_bytes(inbox.read("short.bin"), data));
  std::vector<int> numbers;
  for (const SeenBlock& b : blocks_in(pair.transcript(End::A), true))
    if (b.start == kSoh) numbers.push_back(b.number);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 0})) << "block 0, two data blocks, the termination block";
}

TEST_F(XymodemPairTest, ALostAnswerBringsADuplicateThatIsAcknowledgedAndDropped) {
  // The receiver's answer to block 2 never arrives: the sender sends it again.
  const std::string data = random_bytes(5 * 128, 7);
  // B sends "C", ACK (block 1), ACK (block 2): drop the third byte.
  pair.drop_at(End::B, 2);
  // The sender's answer time-out (7 s) ends before the receiver's wait for
  // block 3 (10 s): its copy does not cross the receiver's NAK, which would
  // bring a second copy.
  const Outcome out = run(protocol(2), offer("dup.bin", data), "dup.bin", {kTimeoutOption, 7000});
  EXPECT_EQ(out.sent, 1);
  EXPECT_EQ(out.received, 1);
  EXPECT_TRUE(same_bytes(inbox.read("dup.bin"), data));
  EXPECT_EQ(receiver_log().count("Duplicate block 2"), 1);
  EXPECT_EQ(sender_log().count("Sending block 2"), 2);
}

TEST_F(XymodemPairTest, ARepeatedAnswerIsNotTakenForTheNextBlocksAnswer) {
  // The ACK of block 2 arrives twice and block 3 arrives damaged: the second
  // ACK must not pass for block 3's answer, or the sender goes on with block
  // 4 while the receiver waits for block 3 again.
  const std::string data = random_bytes(6 * 128, 8);
  // B sends NAK (start), ACK (block 1), ACK (block 2): repeat the third byte.
  pair.repeat_at(End::B, 2);
  pair.corrupt_at(End::A, 2 * 132 + 40, 0x10);  // inside block 3's data
  const Outcome out = run(protocol(2), offer("again.bin", data), "again.bin");
  EXPECT_EQ(out.sent, 1);
  EXPECT_EQ(out.received, 1);
  EXPECT_TRUE(same_bytes(inbox.read("again.bin"), data));
  EXPECT_EQ(sender_log().count("Sending block 3"), 2);
}

// Faults on the line: the non-streaming kinds end intact on both sides; the
// streaming kinds cannot send a block again, so they end intact or with an
// error on both sides, never with a damaged file reported as received.
struct FaultCase {
  const char* name;
  void (*inject)(PortPair& pair);
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const FaultCase kFaults[] = {
    {"DroppedData", [](PortPair& p) { for (uint64_t at : {700, 4000, 9000, 30000}) p.drop_at(End::A, at); }},
    {"CorruptedData", [](PortPair& p) { for (uint64_t at : {100, 2500, 20000, 31234}) p.corrupt_at(End::A, at, 0x21); }},
    {"RepeatedData", [](PortPair& p) { for (uint64_t at : {50, 5000, 25000}) p.repeat_at(End::A, at); }},
    {"DroppedAnswers", [](PortPair& p) { for (uint64_t at : {1, 5, 12, 30}) p.drop_at(End::B, at); }},
    {"CorruptedAnswers", [](PortPair& p) { for (uint64_t at : {2, 7, 14, 31}) p.corrupt_at(End::B, at, 0x02); }},
    {"OneByteInTenThousand", [](PortPair& p) {
       p.random_faults(End::A, 17, 0, 0.0001, 0);
       p.random_faults(End::B, 18, 0, 0.0001, 0);
     }},
    {"NoisyLine", [](PortPair& p) {
       p.random_faults(End::A, 19, 0.00005, 0.0001, 0.00005);
       p.random_faults(End::B, 20, 0.002, 0.002, 0.002);
     }},
};

class Faults : public XymodemPairTest,
               public ::testing::WithParamInterface<std::tuple<Protocol, FaultCase>> {};

TEST_P(Faults, EndIntactOrWithACleanError) {
  const auto& [p, fault] = GetParam();
  fault.inject(pair);
  const std::string one = random_bytes(40000, 11);
  const std::string two = every_byte_value();
  const std::string list = offer("one.bin", one) + (p.batch ? " " + offer("two.bin", two) : "");
  const Outcome out = run(p, list, "one.bin");
  const std::string want_one = p.batch ? one : padded(one);
  if (!p.streaming) {
    EXPECT_EQ(out.sent, p.batch ? 2 : 1);
    EXPECT_EQ(out.received, p.batch ? 2 : 1);
    EXPECT_TRUE(same_bytes(inbox.read("one.bin"), want_one));
    if (p.batch) {
      EXPECT_TRUE(same_bytes(inbox.read("two.bin"), two));
    }
    return;
  }
  if (out.received > 0) {
    // (The sender may still fail: an answer to its last EOT that was lost.)
    EXPECT_TRUE(same_bytes(inbox.read("one.bin"), want_one));
    if (p.batch) {
      EXPECT_TRUE(same_bytes(inbox.read("two.bin"), two));
    }
  } else {
    EXPECT_LT(out.sent, 0) << "both sides know the batch failed";
  }
}

INSTANTIATE_TEST_SUITE_P(Line, Faults,
                         ::testing::Combine(::testing::ValuesIn(protocols()), ::testing::ValuesIn(kFaults)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST_F(XymodemPairTest, TheStreamingKindsEndWithAnErrorOnABadBlock) {
  pair.corrupt_at(End::A, 5000, 0x10);
  const Outcome out = run(protocol(6), offer("g.bin", random_bytes(20000, 12)));
  EXPECT_EQ(out.received, kErrorLimit);
  EXPECT_EQ(out.sent, kCancelledByRemote);
  EXPECT_EQ(receiver_log().count_prefix("Bad CRC on block number"), 1);
}

// A file that changes while it is sent: the sender sends what it announced
// (Ymodem) or found at the start (Xmodem), never more; a file cut short
// fails rather than sending filler or old bytes as the rest, and the sender
// counts only what the receiver acknowledged.
struct ChangeCase {
  const char* name;
  int32_t protocol;
  int64_t becomes;  // the file's size once the change comes
  bool sent_whole;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kChangingSize = 200000;
std::string g_changing_path;
std::atomic<bool> g_changed{false};
int64_t g_change_to = 0;
std::atomic<int32_t> g_last_position{0};
// Once 10,000 bytes have gone, the file is cut or grows.
void change_file(TransferJob* job) {
  if (job->position > 0) g_last_position = job->position;  // a Ymodem batch clears it once a file is reported
  if (job->position < 10000 || g_changed.exchange(true)) return;
  if (g_change_to < static_cast<int64_t>(kChangingSize)) {
    ASSERT_EQ(::truncate(g_changing_path.c_str(), g_change_to), 0);
  } else {
    FILE* f = std::fopen(g_changing_path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const std::string more(static_cast<size_t>(g_change_to) - kChangingSize, 'x');
    std::fwrite(more.data(), 1, more.size(), f);
    std::fclose(f);
  }
}

class ChangingFile : public XymodemPairTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangingFile, SendsWhatItAnnouncedOrFails) {
  const ChangeCase& c = GetParam();
  const Protocol& p = protocol(c.protocol);
  const std::string data = random_bytes(kChangingSize, 71);
  g_changing_path = offer("changing.bin", data);
  g_changed = false;
  g_change_to = c.becomes;
  Outcome out;
  both([&] { out.sent = send_on(pair.a(), p.send, g_changing_path, p.options, change_file); },
       [&] { out.received = receive_on(pair.b(), p.receive, "changing.bin", p.options); });
  EXPECT_TRUE(g_changed);
  const std::string stored = inbox.read("changing.bin");
  if (c.sent_whole) {
    EXPECT_EQ(out.sent, 1);
    EXPECT_EQ(out.received, 1);
    EXPECT_TRUE(same_bytes(stored, p.batch ? data : padded(data))) << "the announced bytes, nothing the file grew by";
    EXPECT_EQ(g_last_position, static_cast<int32_t>(kChangingSize));
    return;
  }
  EXPECT_EQ(out.sent, kFileWriteFailed);
  EXPECT_LT(out.received, 0) << "the receiver hears the file failed";
  EXPECT_TRUE(sender_log().contains_prefix("File ended at "));
  // Nothing but the file's own bytes arrived, and the sender counts what
  // was acknowledged (streaming: what it sent; the cancel throws away what
  // had not left yet).
  EXPECT_LT(stored.size(), kChangingSize);
  EXPECT_TRUE(same_bytes(stored, data.substr(0, stored.size())));
  if (p.streaming) {
    EXPECT_GE(g_last_position, static_cast<int32_t>(stored.size()));
    EXPECT_LT(g_last_position, static_cast<int32_t>(c.becomes));
  } else {
    EXPECT_EQ(g_last_position, static_cast<int32_t>(stored.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangingFile,
    ::testing::Values(ChangeCase{"Ymodem_CutToHalf", 5, 100000, false},
                      ChangeCase{"Ymodem_CutBelowWhatWasRead", 5, 20000, false},
                      ChangeCase{"Ymodem_Grows", 5, 300000, true},
                      ChangeCase{"Xmodem1k_CutToHalf", 3, 100001, false},
                      ChangeCase{"Xmodem1k_Grows", 3, 300000, true},
                      ChangeCase{"YmodemG_CutToHalf", 6, 100000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Silence and cancels, timed on the lockstep clock.
TEST_F(XymodemPairTest, ASilentReceiverGivesNoStartAfterTenAnswerTimeouts) {
  pair.set_silent(End::B, true);
  const uint32_t start = platform::clock().tick_ms();
  const Outcome out = run(protocol(3), offer("s.bin", "data"));
  EXPECT_EQ(out.sent, kXmodemNoStart);
  EXPECT_GE(platform::clock().tick_ms() - start, 10u * kDefaultAnswerTimeoutMs);
  EXPECT_EQ(blocks_in(pair.transcript(End::A), true).size(), 0u) << "no block went out";
  EXPECT_NE(pair.transcript(End::A).find(std::string(10, kCan) + std::string(10, '\b')), std::string::npos);
}

TEST_F(XymodemPairTest, TheAnswerTimeoutOptionShortensTheWait) {
  pair.set_silent(End::B, true);
  const uint32_t start = platform::clock().tick_ms();
  int32_t sent = 0;
  both([&] { sent = send_on(pair.a(), EngineEntry::XmodemSend, offer("s.bin", "x"), {kTimeoutOption, 2000}); },
       [] {});
  EXPECT_EQ(sent, kXmodemNoStart);
  const uint32_t took = platform::clock().tick_ms() - start;
  EXPECT_GE(took, 10u * 2000);
  EXPECT_LT(took, 10u * 2000 + 3000);
}

TEST_F(XymodemPairTest, AReceiverGoingSilentMidFileGivesTheErrorLimit) {
  pair.hang_up_after(End::B, 4);  // "C" and three answers
  const Outcome out = run(protocol(3), offer("cut.bin", random_bytes(20000, 13)), "cut.bin");
  EXPECT_EQ(out.sent, kErrorLimit);
  EXPECT_EQ(sender_log().count("Exceeded maximum error count"), 1);
  EXPECT_LT(out.received, 0);
}

TEST_F(XymodemPairTest, ASilentSenderGivesNoStartToTheReceiver) {
  pair.set_silent(End::A, true);
  const Outcome out = run(protocol(5), offer("s.bin", "data"));
  EXPECT_EQ(out.received, kXmodemNoStart);
}

TEST_F(XymodemPairTest, TwoCansEndTheOtherSideWithTheRemoteCancel) {
  int32_t sent = 0;
  both([&] { sent = send_on(pair.a(), EngineEntry::Xmodem1kSend, offer("c.bin", random_bytes(5000, 14)), {}); },
       [&] {
         PortObject* b = pair.b();
         put(b, "C");
         while (next_byte(b) != kSoh) {
         }
         wait_line(b, 200);
         drain_input(b);
         put(b, std::string(8, kCan) + std::string(8, '\b'));
       });
  EXPECT_EQ(sent, kCancelledByRemote);
  EXPECT_TRUE(sender_log().contains("Remote end sent cancel code"));
}

TEST_F(XymodemPairTest, TheSenderIsCancelledBeforeTheFirstBlock) {
  int32_t sent = 0;
  both([&] { sent = send_on(pair.a(), EngineEntry::YmodemSend, offer("c.bin", "x"), {}); },
       [&] { put(pair.b(), std::string(2, kCan)); });
  EXPECT_EQ(sent, kCancelledByRemote);
}

// Abort and carrier loss end the batch within a second or two, with the
// cancel sequence that ends the other side too.
std::atomic<int> g_checks{0};
std::atomic<uint32_t> g_stopped_at{0};
PortPair* g_pair = nullptr;
void abort_later(TransferJob* job) {
  if (++g_checks == 40) g_stopped_at = platform::clock().tick_ms();
  if (g_checks >= 40) job->status = kAbortedByUser;
}
void hang_up_later(TransferJob*) {
  if (++g_checks != 40) return;
  g_stopped_at = platform::clock().tick_ms();
  g_pair->set_carrier(End::A, false);
  g_pair->set_carrier(End::B, false);
}

struct StopCase {
  const char* name;
  bool sender_stops;
};
class Stops : public XymodemPairTest, public ::testing::WithParamInterface<std::tuple<Protocol, StopCase>> {};

TEST_P(Stops, AbortEndsBothSidesWithTheCancelSequence) {
  const auto& [p, stop] = GetParam();
  g_checks = 0;
  const std::string list = offer("big.bin", random_bytes(200000, 15));
  Outcome out;
  uint32_t ended = 0;
  both(
      [&] {
        out.sent = send_on(pair.a(), p.send, list, p.options, stop.sender_stops ? abort_later : nullptr);
        if (stop.sender_stops) ended = platform::clock().tick_ms();
      },
      [&] {
        out.received = receive_on(pair.b(), p.receive, "big.bin", p.options, stop.sender_stops ? nullptr : abort_later);
        if (!stop.sender_stops) ended = platform::clock().tick_ms();
      });
  const int32_t stopped = stop.sender_stops ? out.sent : out.received;
  const int32_t other = stop.sender_stops ? out.received : out.sent;
  EXPECT_EQ(stopped, kAbortedByUser);
  // A streaming sender stopped inside a block leaves the receiver a bad
  // block, which ends a streaming receiver as surely as the cancel.
  if (p.streaming && stop.sender_stops)
    EXPECT_TRUE(other == kCancelledByRemote || other == kErrorLimit) << other;
  else
    EXPECT_EQ(other, kCancelledByRemote);
  const std::string cancel = std::string(10, kCan) + std::string(10, '\b');
  EXPECT_NE(pair.transcript(stop.sender_stops ? End::A : End::B).find(cancel), std::string::npos);
  EXPECT_LT(inbox.read("big.bin").size(), 200000u);
  EXPECT_LE(ended - g_stopped_at, 2000u + 2 * kIdleTickMs);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Stops,
                         ::testing::Combine(::testing::ValuesIn(protocols()),
                                            ::testing::Values(StopCase{"Sender", true}, StopCase{"Receiver", false})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST_F(XymodemPairTest, CarrierLossEndsBothSidesWithinTwoSeconds) {
  g_checks = 0;
  g_pair = &pair;
  const std::string list = offer("big.bin", random_bytes(300000, 16));
  Outcome out;
  uint32_t sender_ended = 0, receiver_ended = 0;
  both(
      [&] {
        out.sent = send_on(pair.a(), EngineEntry::YmodemSend, list, {kCarrierOption}, hang_up_later);
        sender_ended = platform::clock().tick_ms();
      },
      [&] {
        out.received = receive_on(pair.b(), EngineEntry::YmodemReceive, "", {kCarrierOption});
        receiver_ended = platform::clock().tick_ms();
      });
  EXPECT_EQ(out.sent, kCarrierLost);
  EXPECT_EQ(out.received, kCarrierLost);
  EXPECT_TRUE(sender_log().contains("Transfer aborted..."));
  EXPECT_LE(sender_ended - g_stopped_at, 2000u + 2 * kIdleTickMs);
  EXPECT_LE(receiver_ended - g_stopped_at, 2000u + 2 * kIdleTickMs);
}

}  // namespace
}  // namespace corvane::linedrv::xymodem::testing
