// The Kermit sender against the Kermit receiver on two threads over the
// in-memory line: batches arrive intact with their times under every
// prefixing choice, faults on the line end intact or with the right code
// and an E packet, never a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "linedrv/engine/transfer_job.h"
#include "tests/kermit/kermit_test_support.h"

namespace corvane::linedrv::kermit::testing {
namespace {

// Option codes for the sender's and the receiver's option lists; a test turns a choice on for one
// side by putting its code in that side's list, and an empty list runs with neither.
constexpr int32_t kEighthBit = 1002, kSevenBit = 1003, kNoRepeat = 1004, kKeepPath = 1005, kCarrier = 1006,
                  kDescend = 1009;

// The sender's and receiver's run results are checked against the same shared batch: offer_batch
// offers its files to the sender, and expect_batch_arrived checks that every one of them reached
// the receiver.
class KermitTransfer : public KermitPairTest {
 protected:
  std::string offer_batch() { return offer_all(batch()); }
  static const NamedFiles& batch() {
    // mixed_batch makes the batch the tests count as four files, from every byte value, a 20000
    // figure and a short text with line ends and the characters #, & and ~. The function-local
    // static builds it on the first call and hands the same files to every later test.
    static const NamedFiles files = mixed_batch(every_byte_value(), 20000, "one\r\ntwo\n#&~");
    return files;
  }
  void expect_batch_arrived() { expect_arrived(batch()); }
};

TEST_F(KermitTransfer, ABatchArrivesIdenticalWithItsTimes) {
  // Carrier watching is on at both ends; with the line never dropping, the run must end as a plain
  // success.
  const Outcome out = run(offer_batch(), {kCarrier}, {kCarrier});
  EXPECT_EQ(out.sent, 4);
  EXPECT_EQ(out.received, 4);
  expect_batch_arrived();
  // Both offered block check 3, so everything after the S exchange has it.
  const std::vector<SeenPacket> sent = packets_in(pair.transcript(End::A), kCheckCrc16);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().type, 'S');
  // The S packet's data is compared whole, so any change in what the sender offers at the start
  // shows here first.
  EXPECT_EQ(sent.front().data, "~* @-#N3~(");
  // Each of the four files takes one F, one A and one Z packet, while the batch's single B closes
  // the run, so the counts are 4, 4, 4 and 1.
  EXPECT_EQ(count_type(sent, 'F'), 4);
  EXPECT_EQ(count_type(sent, 'A'), 4);
  EXPECT_EQ(count_type(sent, 'Z'), 4);
  EXPECT_EQ(count_type(sent, 'B'), 1);
  EXPECT_EQ(sender_log().count("Sending end of file packet"), 4);
  EXPECT_EQ(receiver_log().count("Closing file"), 4);
}

// seven_bit marks a case where the received files are expected with bit 8 cleared, since neither
// side may carry it.
struct OptionCase {
  const char* name;
  std::vector<int32_t> send, receive;
  bool seven_bit;
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class KermitOptions : public KermitTransfer, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(KermitOptions, TheBatchArrives) {
  const OptionCase& c = GetParam();
  const Outcome out = run(offer_batch(), c.send, c.receive);
  EXPECT_EQ(out.sent, 4);
  EXPECT_EQ(out.received, 4);
  for (const auto& [name, data] : batch()) {
    std::string want = data;
    // Each expected byte is masked to seven bits; for example 0xE9 becomes 0x69, which is what a
    // seven-bit run stores.
    if (c.seven_bit)
      for (char& ch : want) ch = static_cast<char>(ch & 0x7f);
    EXPECT_TRUE(same_bytes(inbox.read(name), want)) << name;
  }
  const std::string line = pair.transcript(End::A);
  const std::vector<SeenPacket> sent = packets_in(line, kCheckCrc16);
  // high becomes true if any data byte the sender put on the line has bit 0x80 set.
  bool high = false;
  for (const SeenPacket& p : sent)
    for (char ch : p.data) high |= (static_cast<uint8_t>(ch) & 0x80) != 0;
  const bool eighth_bit = std::find(c.send.begin(), c.send.end(), kEighthBit) != c.send.end();
  // With kEighthBit in the sender's list the high bit must never travel bare. Under
  // SevenBitBothSides nothing high is sent at all, and in every other case raw high bytes are
  // expected.
  EXPECT_EQ(high, !eighth_bit && !c.seven_bit) << "bit 8 travels bare only without prefixing";
}

// EverythingOff combines eighth-bit prefixing on the sender with repeat counts off on both sides.
const OptionCase kOptions[] = {
    {"EighthBitPrefixing", {kEighthBit}, {}, false},
    {"SevenBitBothSides", {kSevenBit}, {kSevenBit}, true},
    {"SenderWithoutRepeatCounts", {kNoRepeat}, {}, false},
    {"ReceiverWithoutRepeatCounts", {}, {kNoRepeat}, false},
    {"EverythingOff", {kEighthBit, kNoRepeat}, {kNoRepeat}, false},
};
INSTANTIATE_TEST_SUITE_P(Choices, KermitOptions, ::testing::ValuesIn(kOptions),
                         [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  void (*inject)(PortPair& pair);
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class KermitFaults : public KermitTransfer, public ::testing::WithParamInterface<FaultCase> {};

// Whatever the line does to the bytes, the batch arrives intact.
TEST_P(KermitFaults, TheBatchArrivesIntact) {
  // The faults are set on the pair before the run starts, so their byte offsets count from the
  // first byte either side sends.
  GetParam().inject(pair);
  const Outcome out = run(offer_batch(), {}, {});
  EXPECT_EQ(out.sent, 4);
  EXPECT_EQ(out.received, 4);
  expect_batch_arrived();
}

// Offsets are byte positions on the line from that end. End::A carries the sender's data, since
// send_on runs on a() and receive_on on b(), and End::B carries the receiver's answers.
const FaultCase kFaults[] = {
    {"DroppedData", [](PortPair& p) { for (uint64_t at : {0, 30, 700, 5000, 9000, 20000}) p.drop_at(End::A, at); }},
    {"CorruptedData", [](PortPair& p) { for (uint64_t at : {1, 100, 2500, 12000, 24000}) p.corrupt_at(End::A, at, 0x21); }},
    {"CorruptedMarks", [](PortPair& p) { for (uint64_t at : {0, 3000}) p.corrupt_at(End::A, at + (at ? 0 : 0), 0x40); }},
    {"RepeatedData", [](PortPair& p) { for (uint64_t at : {50, 5000, 15000}) p.repeat_at(End::A, at); }},
    {"DroppedAnswers", [](PortPair& p) { for (uint64_t at : {0, 12, 40, 90, 300, 1000}) p.drop_at(End::B, at); }},
    {"CorruptedAnswers", [](PortPair& p) { for (uint64_t at : {2, 25, 47, 70, 95, 800}) p.corrupt_at(End::B, at, 0x02); }},
    {"NoisyLine", [](PortPair& p) {
       // Fixed seeds make the random pattern repeat from run to run, and the answer side is given
       // higher rates than the data side.
       p.random_faults(End::A, 17, 0.0002, 0.0005, 0.0002);
       p.random_faults(End::B, 18, 0.002, 0.002, 0.002);
     }},
};
INSTANTIATE_TEST_SUITE_P(Line, KermitFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A line that corrupts one byte in ten thousand either way, as a paced
// serial line may: 100 kB of random data arrives intact, seed after seed.
TEST_F(KermitTransfer, OneCorruptedByteInTenThousandLosesNothing) {
  // The data and its offer are made once; each seed below sends the same file again.
  const std::string data = random_bytes(100000, 9);
  const std::string list = offer("noisy.bin", data);
  for (uint32_t seed : {1u, 2u, 3u}) {
    // Each seed gets a fresh PortPair, so neither faults nor leftover bytes from one round reach
    // the next.
    PortPair line{4096};
    line.random_faults(End::A, seed, 0, 0.0001, 0);
    // The receiver's seed is offset by 100, so the two directions get different fault patterns.
    line.random_faults(End::B, seed + 100, 0, 0.0001, 0);
    Outcome out;
    // The clock is told of two participants before either thread starts, and each thread holds a
    // Participant for the whole of its side's run.
    clock.expect_participants(2);
    std::thread receiver([&] {
      LockstepClock::Participant in(clock);
      out.received = receive_on(line.b(), {});
    });
    std::thread sender([&] {
      LockstepClock::Participant in(clock);
      out.sent = send_on(line.a(), list, {});
    });
    // out is written by both threads and read only after both joins.
    sender.join();
    receiver.join();
    EXPECT_EQ(out.sent, 1) << seed;
    EXPECT_EQ(out.received, 1) << seed;
    // Every round stores under the same name, so each check reads what that round delivered.
    EXPECT_TRUE(same_bytes(inbox.read("noisy.bin"), data)) << seed;
  }
}

TEST_F(KermitTransfer, ASilentReceiverEndsTheSenderWithTheErrorLimit) {
  // B's output is suppressed, so none of the sender's packets is ever answered.
  pair.set_silent(End::B, true);
  const Outcome out = run(offer("a.bin", "data"), {}, {});
  // The sender ends with kErrorLimit after its ten timeouts, which the log count below confirms.
  EXPECT_EQ(out.sent, kErrorLimit);
  EXPECT_EQ(sender_log().count("Timed out waiting for packet"), 10);
  // The receiver saw the S-init again and again, timing out itself now and
  // then (both wait ten seconds), until the sender's E packet or its own
  // tenth error.
  EXPECT_TRUE(out.received == kCancelledByRemote || out.received == kErrorLimit) << out.received;
  EXPECT_GE(receiver_log().count("Received duplicate S-Init packet"), 4);
}

TEST_F(KermitTransfer, ALineThatHangsUpEndsBothSides) {
  // A's side goes dead after 8000 line bytes. Those bytes include packet framing, so fewer than
  // 8000 file bytes can reach the inbox.
  pair.hang_up_after(End::A, 8000);
  const Outcome out = run(offer("cut.bin", random_bytes(30000, 7)), {}, {});
  EXPECT_EQ(out.sent, kErrorLimit);
  EXPECT_EQ(out.received, kErrorLimit);
  EXPECT_TRUE(receiver_log().contains("Timeout waiting for Data packet"));
  EXPECT_LT(inbox.read("cut.bin").size(), 8000u);
}

TEST_F(KermitTransfer, LostCarrierEndsBothSidesWhenWatched) {
  pair.hang_up_after(End::A, 8000);
  // The same cut with carrier watching on at both ends makes both sides end with kCarrierLost
  // instead of running into the error limit.
  const Outcome out = run(offer("cut.bin", random_bytes(30000, 7)), {kCarrier}, {kCarrier});
  EXPECT_EQ(out.sent, kCarrierLost);
  EXPECT_EQ(out.received, kCarrierLost);
  EXPECT_TRUE(sender_log().contains("Transfer aborted..."));
  EXPECT_TRUE(receiver_log().contains("Transfer aborted..."));
}

// The line drops as one side reports its end, after B was acknowledged:
// neither side's delivered batch becomes a failure, and no E packet goes.
PortPair* g_line = nullptr;
// Carrier drops at both ends only on the run-end event; g_line must point at the test's pair
// before the run starts.
void hang_up_at_the_end(TransferJob* job) {
  if (job->event != kEventRunEnd) return;
  g_line->set_carrier(End::A, false);
  g_line->set_carrier(End::B, false);
}

class KermitHangUpAtTheEnd : public KermitTransfer, public ::testing::WithParamInterface<bool> {};

TEST_P(KermitHangUpAtTheEnd, KeepsTheDeliveredBatch) {
  g_line = &pair;
  // true gives the hook to the sender and false gives it to the receiver; the other side runs
  // without a hook.
  const bool sender_hangs_up = GetParam();
  const std::string list = offer("a.txt", "first") + "," + offer("b.txt", "second");
  Outcome out;
  both([&] { out.received = receive_on(pair.b(), {kCarrier}, sender_hangs_up ? nullptr : hang_up_at_the_end); },
       [&] { out.sent = send_on(pair.a(), list, {kCarrier}, sender_hangs_up ? hang_up_at_the_end : nullptr); });
  EXPECT_EQ(out.sent, 2);
  EXPECT_EQ(out.received, 2);
  EXPECT_EQ(inbox.read("a.txt"), "first");
  EXPECT_EQ(inbox.read("b.txt"), "second");
  // Neither direction of the line may carry an E packet, because the drop at the run's end must
  // not count as a failure.
  EXPECT_EQ(count_type(packets_in(pair.transcript(End::A), kCheckCrc16), 'E'), 0);
  EXPECT_EQ(count_type(packets_in(pair.transcript(End::B), kCheckCrc16), 'E'), 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, KermitHangUpAtTheEnd, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Sender" : "Receiver"); });

// A side that gives up sends an E packet: the other ends with -606.
int32_t abort_sender_midway(TransferJob* job) {
  // The sender's run is aborted once more than 10000 bytes have gone; before that, and on the
  // receiving side, the default check decides.
  return job->sending && job->position > 10000 ? kAbortedByUser : default_user_abort_check(job);
}
int32_t abort_receiver_midway(TransferJob* job) {
  return !job->sending && job->position > 10000 ? kAbortedByUser : default_user_abort_check(job);
}

TEST_F(KermitTransfer, AbortingTheSenderCancelsTheReceiver) {
  set_user_abort_check(abort_sender_midway);
  const Outcome out = run(offer("abort.bin", random_bytes(30000, 8)), {}, {});
  EXPECT_EQ(out.sent, kAbortedByUser);
  EXPECT_EQ(out.received, kCancelledByRemote);
  EXPECT_TRUE(receiver_log().contains("Aborted from remote end"));
  // Exactly one E packet goes from A, the aborting sender, and the receiver reports it as
  // kCancelledByRemote.
  EXPECT_EQ(count_type(packets_in(pair.transcript(End::A), kCheckCrc16), 'E'), 1);
}

TEST_F(KermitTransfer, AbortingTheReceiverCancelsTheSender) {
  set_user_abort_check(abort_receiver_midway);
  const Outcome out = run(offer("abort.bin", random_bytes(30000, 9)), {}, {});
  EXPECT_EQ(out.received, kAbortedByUser);
  EXPECT_EQ(out.sent, kCancelledByRemote);
  EXPECT_TRUE(sender_log().contains("Aborted from remote end"));
  EXPECT_EQ(count_type(packets_in(pair.transcript(End::B), kCheckCrc16), 'E'), 1);
}

// A file that changes while it is sent: the sender's status hook cuts it,
// or adds to it, once `at` bytes have gone. The sender sends what its
// attribute packet announced or fails the file; it counts only what
// arrived.
struct ChangeCase {
  const char* name;
  size_t size;       // as offered (past the file layer's 64 KiB read buffer)
  int32_t at;        // bytes sent when it changes
  size_t new_size;   // cut to this, or grown to it with other bytes
  // These are the results expected from the sender and the receiver.
  int32_t sent, received;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// State shared between the test and the two status hooks, which are plain functions with no
// context of their own; the positions stay -1 until a hook first runs.
struct ChangingFile {
  std::string path;
  const ChangeCase* change = nullptr;
  bool changed = false;
  int32_t sender_position = -1, receiver_position = -1;  // at the last progress check
};
ChangingFile g_changing;

void change_the_file(TransferJob* job) {
  const ChangeCase& c = *g_changing.change;
  // The file changes only once, at the first check where position reaches at. Every later call
  // only records the position.
  if (!g_changing.changed && job->position >= c.at) {
    g_changing.changed = true;
    if (c.new_size < c.size) {
      std::filesystem::resize_file(g_changing.path, c.new_size);
    } else {
      std::FILE* f = std::fopen(g_changing.path.c_str(), "ab");
      // When growing, new_size - size random bytes are appended; for Grown that is 150000 - 100000
      // = 50000 bytes.
      const std::string more = random_bytes(c.new_size - c.size, 99);
      std::fwrite(more.data(), 1, more.size(), f);
      std::fclose(f);
    }
  }
  g_changing.sender_position = job->position;
}
void note_received(TransferJob* job) { g_changing.receiver_position = job->position; }

class KermitChangingFile : public KermitTransfer, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(KermitChangingFile, GoesAsAnnouncedOrFails) {
  const ChangeCase& c = GetParam();
  const std::string data = random_bytes(c.size, 5);
  // The state is reset for each case, and offer returns the path the hook later cuts or grows.
  g_changing = ChangingFile{offer("changing.bin", data), &c};
  Outcome out;
  both([&] { out.received = receive_on(pair.b(), {}, note_received); },
       [&] { out.sent = send_on(pair.a(), g_changing.path, {}, change_the_file); });
  // If the hook never fired, the checks below would not test a changed file.
  ASSERT_TRUE(g_changing.changed);
  EXPECT_EQ(out.sent, c.sent);
  EXPECT_EQ(out.received, c.received);
  const std::string got = inbox.read("changing.bin");
  // In a success the file arrives exactly as it was announced, and any growth after the offer is
  // not sent.
  if (c.sent == 1) {
    EXPECT_TRUE(same_bytes(got, data)) << "the file as announced";
  } else {
    EXPECT_TRUE(sender_log().contains_prefix("File shorter than announced: "));
    EXPECT_EQ(count_type(packets_in(pair.transcript(End::A), kCheckCrc16), 'E'), 1);
    // In a failure, what arrived must still be a leading part of the original data.
    EXPECT_TRUE(same_bytes(got, data.substr(0, got.size()))) << "what arrived is the file's beginning";
  }
  // The sender's last reported position must equal the bytes the receiver stored, and the
  // receiver's own count must agree with it.
  EXPECT_EQ(static_cast<size_t>(g_changing.sender_position), got.size()) << "the sender counts what arrived";
  EXPECT_EQ(g_changing.receiver_position, g_changing.sender_position);
}

// Both cuts happen after 10000 bytes and fail with kNoTransferMemory on the sender and
// kCancelledByRemote on the receiver. Growing succeeds with one file on each side.
const ChangeCase kChanges[] = {
    {"CutBelowWhatWasRead", 200000, 10000, 20000, kNoTransferMemory, kCancelledByRemote},
    {"CutAfterWhatWasRead", 200000, 10000, 150000, kNoTransferMemory, kCancelledByRemote},
    {"Grown", 100000, 10000, 150000, 1, 1},
};
INSTANTIATE_TEST_SUITE_P(Sizes, KermitChangingFile, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KermitTransfer, NothingToSendEndsTheBatchAtOnce) {
  // The pattern matches no file in the outbox, so the sender returns kNoFileToSend and the
  // receiver sees only the break, ending with 0.
  const Outcome out = run(outbox.file("nothing-*.bin"), {}, {});
  EXPECT_EQ(out.sent, kNoFileToSend);
  EXPECT_EQ(out.received, 0);
  EXPECT_TRUE(receiver_log().contains("Received break command"));
}

TEST_F(KermitTransfer, ARefusedNameIsSkippedAndTheBatchGoesOn) {
  // The first name carries a 0x01 byte, which the receiver's log shows as '?'. The sender counts
  // both files, but the receiver stores only good.txt.
  const std::string list = offer("bad\x01name.txt", random_bytes(2000, 3)) + " " + offer("good.txt", "2");
  const Outcome out = run(list, {}, {});
  EXPECT_EQ(out.sent, 2);
  EXPECT_EQ(out.received, 1);
  EXPECT_EQ(inbox.read("good.txt"), "2");
  EXPECT_TRUE(receiver_log().contains("Refused file name bad?name.txt"));
  // Refused at its attributes: none of its data travels.
  EXPECT_TRUE(sender_log().contains_prefix("File refused by the receiver: "));
  // The single D packet is good.txt's, so the refused file sent no data.
  EXPECT_EQ(count_type(packets_in(pair.transcript(End::A), kCheckCrc16), 'D'), 1);
}

TEST_F(KermitTransfer, KeptFoldersArriveBelowTheReceiveFolder) {
  std::filesystem::create_directory(outbox.file("sub"));
  outbox.write("sub/deep.txt", "deep");
  // With kKeepPath the announced name is the outbox path without its first character, and the
  // receiver stores the file at that relative path under the inbox. The folders above it are
  // created there first.
  const std::string announced = outbox.file("sub/deep.txt").substr(1);
  std::filesystem::create_directories(inbox.file(announced.substr(0, announced.rfind('/'))));
  const Outcome out = run(outbox.file("sub/deep.txt"), {kKeepPath}, {kKeepPath});
  EXPECT_EQ(out.received, 1);
  EXPECT_EQ(inbox.read(announced), "deep");
}

TEST_F(KermitTransfer, DescendingSendsTheSubfoldersFilesUnderTheirNames) {
  std::filesystem::create_directory(outbox.file("sub"));
  outbox.write("top.txt", "top");
  outbox.write("sub/inner.txt", "inner");
  // kDescend is set on the sender only. "*.txt" then also takes sub/inner.txt, which arrives under
  // its bare name at the top of the inbox.
  const Outcome out = run(outbox.file("*.txt"), {kDescend}, {});
  EXPECT_EQ(out.sent, 2);
  EXPECT_EQ(out.received, 2);
  EXPECT_EQ(inbox.read("top.txt"), "top");
  EXPECT_EQ(inbox.read("inner.txt"), "inner");
}

}  // namespace
}  // namespace corvane::linedrv::kermit::testing
