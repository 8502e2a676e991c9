// The node rings' operations and the TELNET_ exports on an open node without
// a network: 255 doubling, the telnet command answers, incomplete commands,
// full rings, wrap-around, the sender's wake-ups and the receive-queue rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/front/driver_lifecycle.h"
#include "linedrv/line/port_table.h"
#include "linedrv/telnet/telnet_startup.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/modem_ports.h"
#include "linedrv/telnet/node_rings.h"
#include "linedrv/telnet/node_service.h"
#include "linedrv/telnet/ring_access.h"
#include "corvane/linedrv_telnet.h"
#include "platform/address_bridge.h"
#include "platform/sockets.h"
#include "tests/linedrv/test_support.h"
#include "tests/support/linedrv_seams.h"
#include "tests/telnet/telnet_test_support.h"

namespace corvane::linedrv {
namespace {

using testing::bytes;
using testing::ScopedEnv;
using testing::ScratchDir;

int no_listener() { return 0; }

class RingTest : public ::testing::Test {
 protected:
  // The node every test opens in SetUp; node 7, used further down, is never opened and so has no
  // rings.
  static constexpr int kNode = 0;

  // The config directory must be set before load_driver reads it, and the listener starter must be
  // replaced before loading. modem_open_node returns 1 once node 0 has its rings.
  void SetUp() override {
    env.set("CORVANE_CONFIG_DIR", dir.path());
    set_listener_starter(no_listener);
    ASSERT_TRUE(load_driver());
    ASSERT_EQ(modem_open_node(kNode), 1);
  }
  // Runs in reverse of SetUp: the caller record is dropped before the node is shut down, then the
  // driver is unloaded, and nullptr restores the default listener starter.
  void TearDown() override {
    without_caller(kNode);
    modem_shutdown_node(kNode);
    unload_driver();
    set_listener_starter(nullptr);
  }

  // A caller record without threads or socket, so that the operations lock
  // and signal as they do while a caller is there.
  std::shared_ptr<CallerRecord> with_caller(int node = kNode) {
    // The socket is -1 and no threads are started, so only the record's locking and wake semaphore
    // are exercised. It is stored under record_mutex, the lock the record is read under.
    auto record = std::make_shared<CallerRecord>(node_service(node), -1);
    std::lock_guard<std::mutex> lock(node_service(node).record_mutex);
    node_service(node).record = record;
    return record;
  }
  void without_caller(int node) {
    std::lock_guard<std::mutex> lock(node_service(node).record_mutex);
    node_service(node).record.reset();
  }

  // Puts bytes into the receive ring as the receiver would.
  void received(const std::string& data, int node = kNode) {
    // Writes under rx_lock, stepping each position with ring_next so that a run starting near the
    // end wraps to 0. Free room is not checked: 4096 bytes fill the ring and bring write_pos back
    // to read_pos, which AFullReceiveRingReadsAsEmptyFromItsPositions relies on.
    TelnetRing& rx = telnet_node(node).rx;
    std::lock_guard<std::mutex> lock(node_service(node).rx_lock);
    uint32_t w = ring_load(rx.write_pos);
    for (char c : data) {
      ring_block(rx)[w] = uint8_t(c);
      w = ring_next(w);
    }
    // write_pos is stored before count is raised.
    ring_store(rx.write_pos, w);
    ring_store(rx.count, ring_load(rx.count) + uint32_t(data.size()));
  }
  // The bytes waiting in a ring, left in place.
  static std::string waiting(TelnetRing& ring) {
    // Copies count bytes from read_pos onward without storing a new read_pos, so a later read
    // still finds them.
    std::string out;
    uint32_t r = ring_load(ring.read_pos);
    for (uint32_t i = 0; i < ring_load(ring.count); ++i, r = ring_next(r)) out.push_back(char(ring_block(ring)[r]));
    return out;
  }
  std::string transmit_ring() { return waiting(telnet_node(kNode).tx); }
  std::string receive_ring() { return waiting(telnet_node(kNode).rx); }
  // Both rings' positions moved to `position`, empty.
  void place_rings_at(uint32_t position) {
    // Moving both rings' positions lets a test start close to the ring end. At 4094, for example,
    // the third byte written lands at 0.
    for (TelnetRing* ring : {&telnet_node(kNode).tx, &telnet_node(kNode).rx}) {
      ring_store(ring->read_pos, position);
      ring_store(ring->write_pos, position);
      ring_store(ring->count, 0);
    }
  }
  // The buffer is sized to the requested length, then cut to the count telnet_read returns, so the
  // result holds only the delivered bytes.
  std::string read(int32_t length) {
    std::string out(size_t(length), '\0');
    out.resize(size_t(telnet_read(kNode, reinterpret_cast<uint8_t*>(out.data()), length)));
    return out;
  }

  ScratchDir dir;
  ScopedEnv env;
};

// ---- telnet read: one case per kind of byte sequence ------------------------

struct ReadCase {
  // The name is also the suffix of the generated test name, through the lambda at the end of
  // INSTANTIATE_TEST_SUITE_P.
  const char* name;
  std::string received;
  int32_t length;
  std::string delivered;
  // Compared with every byte in the transmit ring. The fixture starts each case with an empty
  // ring, so anything there came from the read.
  std::string answered;  // what the read queued for the caller
  uint32_t left;         // bytes still in the receive ring
};

// RingTest supplies the open node and helpers, and WithParamInterface adds one ReadCase per
// instance.
class TelnetReadTable : public RingTest, public ::testing::WithParamInterface<ReadCase> {};

// Each case feeds the receive ring, reads up to length bytes, and then checks three things: the
// delivered data, the queued answer, and how many bytes the read left behind.
TEST_P(TelnetReadTable, DeliversDataAndAnswersCommands) {
  const ReadCase& c = GetParam();
  received(c.received);
  EXPECT_EQ(read(c.length), c.delivered);
  EXPECT_EQ(transmit_ring(), c.answered);
  EXPECT_EQ(receive_count(kNode), c.left);
}

// Beyond the agree and refuse answers, the cases show how incomplete input is handled. In the last
// subnegotiation case, 255 250 24 is answered with 255 254 24 and 1 is delivered. The trailing 255
// 240 then lacks a third byte, just as in TruncatedCommandKept, so both bytes stay and left is 2.
INSTANTIATE_TEST_SUITE_P(
    Commands, TelnetReadTable,
    ::testing::Values(
        ReadCase{"DoBinaryAgreed", bytes({255, 253, 0}), 10, "", bytes({255, 251, 0}), 0},
        ReadCase{"WillBinaryAgreed", bytes({255, 251, 0}), 10, "", bytes({255, 253, 0}), 0},
        ReadCase{"WontBinaryAnsweredDo", bytes({255, 252, 0}), 10, "", bytes({255, 253, 0}), 0},
        ReadCase{"DoTerminalTypeRefused", bytes({255, 253, 24}), 10, "", bytes({255, 252, 24}), 0},
        ReadCase{"WillWindowSizeRefused", bytes({255, 251, 31}), 10, "", bytes({255, 254, 31}), 0},
        ReadCase{"DontOtherAnsweredDont", bytes({255, 254, 31}), 10, "", bytes({255, 254, 31}), 0},
        ReadCase{"DoEchoSilent", bytes({255, 253, 1}), 10, "", "", 0},
        ReadCase{"DoSuppressGoAheadSilent", bytes({255, 253, 3}), 10, "", "", 0},
        ReadCase{"WillSuppressGoAheadSilent", bytes({255, 251, 3}), 10, "", "", 0},
        ReadCase{"DoubledIacIsOneByte", bytes({72, 255, 255, 73}), 10, bytes({72, 255, 73}), "", 0},
        ReadCase{"CommandBetweenData", bytes({65, 255, 253, 24, 66}), 10, "AB", bytes({255, 252, 24}), 0},
        ReadCase{"TruncatedCommandKept", bytes({255, 253}), 10, "", "", 2},
        ReadCase{"LoneIacKept", bytes({65, 255}), 10, "A", "", 1},
        ReadCase{"TwoByteCommandTakesNextByte", bytes({255, 241, 65, 66}), 10, "B", bytes({255, 254, 65}), 0},
        ReadCase{"SubnegotiationOpeningAnswered", bytes({255, 250, 24, 1, 255, 240}), 10, bytes({1}),
                 bytes({255, 254, 24}), 2},
        ReadCase{"LengthLimits", "ABC", 2, "AB", "", 1},
        ReadCase{"ZeroLength", "ABC", 0, "", "", 3},
        ReadCase{"IacFlood", bytes({255, 253, 24, 255, 253, 24, 255, 253, 24}), 10, "",
                 bytes({255, 252, 24, 255, 252, 24, 255, 252, 24}), 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The first read consumes nothing of the two-byte prefix. Once 24 arrives, the second read
// completes the command, answers 255 252 24 and delivers A.
TEST_F(RingTest, IncompleteCommandIsAnsweredOnceItsOptionArrives) {
  received(bytes({255, 253}));
  EXPECT_EQ(read(10), "");
  EXPECT_EQ(receive_ring(), bytes({255, 253}));
  received(bytes({24, 65}));
  EXPECT_EQ(read(10), "A");
  EXPECT_EQ(transmit_ring(), bytes({255, 252, 24}));
}

TEST_F(RingTest, ReadingWrapsAroundTheRingEnd) {
  // The 8 bytes occupy 4094, 4095 and 0 to 5. That puts the doubled 255 at 4095 and 0, and the
  // command at 1 to 3.
  place_rings_at(4094);
  received(bytes({65, 255, 255, 66, 255, 253, 24, 67}));  // the doubled 255 and the command straddle the end
  EXPECT_EQ(read(100), bytes({65, 255, 66, 67}));
  EXPECT_EQ(transmit_ring(), bytes({255, 252, 24}));
  // read_pos ends at (4094 + 8) mod 4096 = 6: every byte was consumed, including those that made
  // up the command.
  EXPECT_EQ(ring_load(telnet_node(kNode).rx.read_pos), 6u);
}

// ---- telnet write --------------------------------------------------------------

TEST_F(RingTest, WriteDoublesIacUnlessRaw) {
  // The return counts source bytes taken (3), while the ring gains 4 because the 255 is doubled.
  // With raw set to true, the command goes in unchanged.
  EXPECT_EQ(telnet_write(kNode, reinterpret_cast<const uint8_t*>("A\xff" "B"), 3, false), 3);
  EXPECT_EQ(transmit_ring(), bytes({65, 255, 255, 66}));
  clear_transmit_ring(kNode);
  const std::string command = bytes({255, 251, 1});
  EXPECT_EQ(telnet_write(kNode, reinterpret_cast<const uint8_t*>(command.data()), 3, true), 3);
  EXPECT_EQ(transmit_ring(), command);
}

// With 4094 bytes queued, the test shows a lone 255 being refused and nothing of it going in.
// Plain bytes are still accepted one by one until all 4096 places are taken.
TEST_F(RingTest, WriteStopsWhereADoubledIacNoLongerFits) {
  const std::string fill(4094, 'x');
  ASSERT_EQ(telnet_write_all(kNode, reinterpret_cast<const uint8_t*>(fill.data()), 4094, false), 4094);
  const uint8_t iac = 255, a = 65;
  EXPECT_EQ(telnet_write(kNode, &iac, 1, false), 0) << "no room for the pair";
  EXPECT_EQ(transmit_count(kNode), 4094u);
  EXPECT_EQ(telnet_write(kNode, &a, 1, false), 1);
  EXPECT_EQ(transmit_count(kNode), 4095u);
  EXPECT_EQ(telnet_write(kNode, &a, 1, false), 1);
  EXPECT_EQ(transmit_count(kNode), 4096u) << "plain bytes fill the ring completely";
  EXPECT_EQ(telnet_write(kNode, &a, 1, false), 0);
}

TEST_F(RingTest, WriteWrapsAroundTheRingEndWithASplitPair) {
  // The 255 takes place 4095, its double wraps to 0, Z goes to 1, and write_pos ends at 2.
  place_rings_at(4095);
  EXPECT_EQ(telnet_write(kNode, reinterpret_cast<const uint8_t*>("\xff" "Z"), 2, false), 2);
  EXPECT_EQ(transmit_ring(), bytes({255, 255, 90}));
  EXPECT_EQ(ring_load(telnet_node(kNode).tx.write_pos), 2u);
}

TEST_F(RingTest, ReadAnswersAreDroppedWhenTheTransmitRingIsFull) {
  const std::string fill(4096, 'x');
  // A full transmit ring: the read still takes the command out of the receive ring and delivers
  // the data after it.
  ASSERT_EQ(telnet_write_all(kNode, reinterpret_cast<const uint8_t*>(fill.data()), 4096, false), 4096);
  received(bytes({255, 253, 24, 65}));
  EXPECT_EQ(read(10), "A") << "the command is consumed although its answer finds no room";
  EXPECT_EQ(transmit_count(kNode), 4096u);
}

TEST_F(RingTest, AnAnswerThatDoesNotFitWholeIsDroppedNotCut) {
  // Found by fuzzing: with one or two places left, the answer went out cut
  // and the caller took the host's next byte for the option.
  for (uint32_t left : {1u, 2u}) {
    // Each round starts from empty rings so that exactly `left` places remain free.
    empty_node_rings(kNode);
    const std::string fill(4096 - left, 'x');
    ASSERT_EQ(telnet_write_all(kNode, reinterpret_cast<const uint8_t*>(fill.data()), int32_t(fill.size()), false),
              int32_t(fill.size()));
    received(bytes({255, 253, 24, 65}));
    EXPECT_EQ(read(10), "A") << left;
    EXPECT_EQ(transmit_ring(), fill) << left << " place(s) left: nothing of the answer went in";
  }
  empty_node_rings(kNode);
  const std::string fill(4093, 'x');  // three places: the answer fits exactly
  ASSERT_EQ(telnet_write_all(kNode, reinterpret_cast<const uint8_t*>(fill.data()), 4093, false), 4093);
  received(bytes({255, 253, 24}));
  EXPECT_EQ(read(10), "");
  EXPECT_EQ(transmit_ring(), fill + bytes({255, 252, 24}));
}

// ---- wake-ups ------------------------------------------------------------------

TEST_F(RingTest, EveryWriteWakesTheSenderOnce) {
  // A caller record must be present for writes to signal its wake semaphore. Without a transfer
  // mark, each write signals at once and leaves no pending flag.
  auto record = with_caller();
  const uint8_t a = 65;
  telnet_write(kNode, &a, 1, false);
  telnet_write(kNode, &a, 1, false);
  EXPECT_EQ(record->wake.count(), 2);
  EXPECT_FALSE(pending_wake(kNode));
}

TEST_F(RingTest, DuringATransferWritesOnlySetThePendingWakeFlagUntilThePoll) {
  auto record = with_caller();
  // With the transfer mark set, a write records a pending wake instead of signalling. Only
  // transfer_poll turns that into one signal and clears the flag.
  set_transfer_mark(kNode, true);
  EXPECT_EQ(TELNET_WRITE_BUFFER(kNode, "abc", 3), 3);
  EXPECT_EQ(record->wake.count(), 0) << "the sender stays asleep";
  EXPECT_TRUE(pending_wake(kNode));
  uint8_t byte;
  telnet_read(kNode, &byte, 1);
  EXPECT_EQ(record->wake.count(), 0) << "reading leaves the wake-up to the batch's poll";
  transfer_poll(kNode);
  EXPECT_EQ(record->wake.count(), 1);
  EXPECT_FALSE(pending_wake(kNode));
  transfer_poll(kNode);
  EXPECT_EQ(record->wake.count(), 1) << "a poll with nothing pending wakes nobody";
}

TEST_F(RingTest, ReadGivesAnIdleSenderAnotherTurn) {
  auto record = with_caller();
  // Sets the flag directly, with no transfer mark. A read then signals once and clears it, unlike
  // a read during a transfer.
  node_service(kNode).pending_wake = 1;
  uint8_t byte;
  telnet_read(kNode, &byte, 1);
  EXPECT_EQ(record->wake.count(), 1);
  EXPECT_FALSE(pending_wake(kNode));
}

TEST_F(RingTest, WakeUpsBeyondTheSemaphoreMaximumAreDropped) {
  auto record = with_caller();
  const uint8_t a = 65;
  // Fifty writes would signal fifty times, but the count stops at kCallerSemaphoreMax.
  for (int i = 0; i < 50; ++i) telnet_write(kNode, &a, 1, false);
  EXPECT_EQ(record->wake.count(), kCallerSemaphoreMax);
}

TEST_F(RingTest, WithoutACallerNobodyIsWokenAndTheRingsStillWork) {
  const uint8_t a = 65;
  // With no record there is nothing to signal, yet the data still moves through both rings.
  EXPECT_EQ(telnet_write(kNode, &a, 1, false), 1);
  received("B");
  EXPECT_EQ(read(1), "B");
}

// ---- receive-queue operation ---------------------------------------------------

TEST_F(RingTest, QueueNeedsACaller) {
  // With no caller record, nothing is queued.
  receive_queue(kNode, "\nOK\r\n");
  EXPECT_EQ(receive_count(kNode), 0u);
  with_caller();
  receive_queue(kNode, "\nOK\r\n");
  EXPECT_EQ(receive_ring(), "\nOK\r\n");
}

TEST_F(RingTest, QueueTakesAWholeTextOrNothing) {
  with_caller();
  // 4090 + 10 = 4100 exceeds the 4096 places, so the whole text is refused. 4090 + 5 = 4095 fits.
  received(std::string(4090, 'x'));
  receive_queue(kNode, "0123456789");
  EXPECT_EQ(receive_count(kNode), 4090u);
  receive_queue(kNode, "12345");  // 4090 + 5 stays below 4096
  EXPECT_EQ(receive_count(kNode), 4095u);
}

TEST_F(RingTest, QueueWrapsAroundTheRingEnd) {
  with_caller();
  // The 8-byte text takes places 4093 to 4095 and 0 to 4, and reading it back crosses the end.
  place_rings_at(4093);
  receive_queue(kNode, "\r\nRING\r\n");
  EXPECT_EQ(read(100), "\r\nRING\r\n");
}

// ---- the exports ---------------------------------------------------------------

TEST_F(RingTest, ExportsWriteAndReadThroughTheRings) {
  // Three bytes are taken, and the ring holds 4 once the 255 is doubled. Free space reads 4095 -
  // used = 4091, one less than the remaining places.
  EXPECT_EQ(TELNET_WRITE_BUFFER(kNode, "A\xff" "B", 3), 3);
  EXPECT_EQ(TELNET_SPACE_USED_IN_TX_BUFFER(kNode), 4);
  EXPECT_EQ(TELNET_SPACE_FREE_IN_TX_BUFFER(kNode), 4091);
  EXPECT_EQ(TELNET_WRITE_CHAR(kNode, 0x1ff), 1) << "only the low 8 bits count";
  EXPECT_EQ(transmit_ring(), bytes({65, 255, 255, 66, 255, 255}));

  // The buffer read delivers 72 255 73 74, and 255 253 24 is answered in the transmit ring.
  received(bytes({72, 255, 255, 73, 255, 253, 24, 74}));
  char buffer[16];
  EXPECT_EQ(TELNET_READ_BUFFER(kNode, buffer, 16), 4);
  EXPECT_EQ(std::string(buffer, 4), bytes({72, 255, 73, 74}));
  EXPECT_EQ(TELNET_READ_CHAR(kNode), -1) << "nothing left";
  received(bytes({200}));
  EXPECT_EQ(TELNET_READ_CHAR(kNode), 200);
}

TEST_F(RingTest, ExportsTakeTheNodeFromTheLowEightBits) {
  // Both values address node 0, because only the low 8 bits of the argument choose the node.
  EXPECT_EQ(TELNET_WRITE_CHAR(kTelnetFlag + kNode, 'Q'), 1);
  EXPECT_EQ(TELNET_SPACE_USED_IN_TX_BUFFER(0x7700 + kNode), 1);
}

TEST_F(RingTest, WriteCharOfIacNeedsRoomForThePair) {
  // 4094 queued: the 255 is refused, A brings used to 4095, and free reads 4095 - 4095 = 0.
  const std::string fill(4094, 'x');
  ASSERT_EQ(TELNET_WRITE_BUFFER(kNode, fill.data(), 4094), 4094);
  EXPECT_EQ(TELNET_WRITE_CHAR(kNode, 255), 0);
  EXPECT_EQ(TELNET_WRITE_CHAR(kNode, 65), 1);
  EXPECT_EQ(TELNET_SPACE_USED_IN_TX_BUFFER(kNode), 4095);
  EXPECT_EQ(TELNET_SPACE_FREE_IN_TX_BUFFER(kNode), 0);
}

TEST_F(RingTest, PeekLooksAtTheRawByteAndLeavesIt) {
  // The peek returns the first stored byte as it is, even the start of a command, and leaves the
  // count at 3.
  received(bytes({255, 253, 1}));
  EXPECT_EQ(TELNET_PEEK_CHAR(kNode), 255);
  EXPECT_EQ(receive_count(kNode), 3u);
  EXPECT_EQ(TELNET_PEEK_CHAR(kNode), 255);
}

// A host thread peeking at a node while another shuts the node down and
// opens it again (which frees and makes its rings): every peek sees the
// first byte or nothing, never a ring being freed.
TEST_F(RingTest, PeekWhileTheNodeIsShutDownAndOpenedAgain) {
  // Shared with the peeker threads. seen counts peeks that found 'a', and wrong counts any other
  // value except -1.
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<long> seen{0};
  std::vector<std::thread> peekers;
  for (int t = 0; t < 2; ++t) {
    peekers.emplace_back([&] {
      while (!done.load()) {
        const int32_t c = TELNET_PEEK_CHAR(kNode);
        if (c == 'a') ++seen;
        else if (c != -1) ++wrong;
      }
    });
  }
  // Stops early if an open fails; the assertion waits until the peekers are joined so none is left
  // running.
  bool reopened = true;
  for (int i = 0; i < 1000 && reopened; ++i) {
    modem_shutdown_node(kNode);
    reopened = modem_open_node(kNode) == 1;
    // Each reopen starts with empty rings, and "abc" makes 'a' the only byte a peek can
    // legitimately find.
    if (reopened) received("abc");
  }
  // The last round leaves the ring filled: on a busy machine the peekers may
  // not have run while it was, so they get their chance before they stop.
  for (int wait = 0; wait < 2000 && seen.load() == 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  for (std::thread& t : peekers) t.join();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(seen.load(), 0) << "the peeks never found the ring filled";
}

TEST_F(RingTest, AFullReceiveRingReadsAsEmptyFromItsPositions) {
  // 4096 bytes bring write_pos back to read_pos. Values taken from the positions then read as
  // empty: peek gives -1, used is 0 and free is 4095. The receive count is still 4096, which is
  // what modem_receive_ready goes by.
  received(std::string(4096, 'x'));
  EXPECT_EQ(TELNET_PEEK_CHAR(kNode), -1);
  EXPECT_EQ(TELNET_SPACE_USED_IN_RX_BUFFER(kNode), 0);
  EXPECT_EQ(TELNET_SPACE_FREE_IN_RX_BUFFER(kNode), 4095);
  EXPECT_EQ(TELNET_SPACE_FREE_IN_TX_BUFFER(kNode), 4095);
  EXPECT_EQ(modem_receive_ready(kNode), 1) << "the modem layer counts, so a full ring is still read";
}

TEST_F(RingTest, ReadCharOfANodeNotOpenLeavesTheRing) {
  received("abc");
  // With open cleared, the read returns -1 and takes nothing. The flag is restored before the ring
  // is checked.
  telnet_node(kNode).open = 0;
  EXPECT_EQ(TELNET_READ_CHAR(kNode), -1);
  telnet_node(kNode).open = 1;
  EXPECT_EQ(receive_count(kNode), 3u);
  EXPECT_EQ(TELNET_PEEK_CHAR(kNode), 'a');
}

TEST_F(RingTest, ClearEmptiesTheTransmitRing) {
  const std::string data(100, 'd');
  ASSERT_EQ(TELNET_WRITE_BUFFER(kNode, data.data(), 100), 100);
  // The clear returns 0, and the ring's count is checked along with the used space reported by the
  // export.
  EXPECT_EQ(TELNET_CLEAR_TX_BUFFER(kNode), 0);
  EXPECT_EQ(TELNET_SPACE_USED_IN_TX_BUFFER(kNode), 0);
  EXPECT_EQ(transmit_count(kNode), 0u);
}

TEST_F(RingTest, OnLineNeedsAnOpenConnectedNode) {
  EXPECT_EQ(TELNET_ON_LINE(kNode), 0);
  // Both flags are set back at the end so that TearDown finds the node as SetUp left it.
  telnet_node(kNode).connected = 1;
  EXPECT_EQ(TELNET_ON_LINE(kNode), 1);
  telnet_node(kNode).open = 0;
  EXPECT_EQ(TELNET_ON_LINE(kNode), 0);
  telnet_node(kNode).open = 1;
  telnet_node(kNode).connected = 0;
}

TEST_F(RingTest, BuffersAreMappedForTheirCountAndReleased) {
  char buffer[40] = "hello";
  EXPECT_EQ(TELNET_WRITE_BUFFER(kNode, buffer, 5), 5);
  // A write maps its byte count (5). A read maps the full buffer length (40), not the 3 bytes it
  // delivers, and no mapping is still held afterwards.
  EXPECT_EQ(platform::bridge_last_mapped_size(), 5u);
  received("xyz");
  EXPECT_EQ(TELNET_READ_BUFFER(kNode, buffer, 40), 3);
  EXPECT_EQ(platform::bridge_last_mapped_size(), 40u);
  EXPECT_EQ(platform::bridge_mappings_held(), 0);
}

TEST_F(RingTest, BadArgumentsGiveNothing) {
  // A null buffer, a negative length and a zero length each give 0.
  EXPECT_EQ(TELNET_WRITE_BUFFER(kNode, nullptr, 5), 0);
  EXPECT_EQ(TELNET_WRITE_BUFFER(kNode, "abc", -3), 0);
  EXPECT_EQ(TELNET_READ_BUFFER(kNode, nullptr, 5), 0);
  char buffer[4];
  EXPECT_EQ(TELNET_READ_BUFFER(kNode, buffer, 0), 0);
  // A node that was never opened has no rings: nothing is taken or given.
  EXPECT_EQ(TELNET_WRITE_BUFFER(7, "abc", 3), 0);
  EXPECT_EQ(TELNET_WRITE_CHAR(7, 'a'), 0);
  EXPECT_EQ(TELNET_READ_BUFFER(7, buffer, 4), 0);
  EXPECT_EQ(TELNET_PEEK_CHAR(7), -1);
  EXPECT_EQ(TELNET_CLEAR_TX_BUFFER(7), 0);
}

TEST_F(RingTest, SocketLibraryStartAndRelease) {
  // INITINSTANCETEL raises the socket startup count by one, and FREEINSTANCETEL brings it back.
  const int32_t before = platform::ws_startup_count();
  EXPECT_EQ(INITINSTANCETEL(), 0);
  EXPECT_EQ(platform::ws_startup_count(), before + 1);
  FREEINSTANCETEL();
  EXPECT_EQ(platform::ws_startup_count(), before);
}

TEST_F(RingTest, CompatibilityKeepsTheSocketLibraryStarted) {
  // With Compatibility=yes, FREEINSTANCETEL leaves the library started. The extra ws_cleanup
  // brings the count back to where it was before the test.
  dir.write("DRVTCPIP.INI", "[SETUP]\r\nCompatibility=yes\r\n");
  const int32_t before = platform::ws_startup_count();
  EXPECT_EQ(INITINSTANCETEL(), 0);
  FREEINSTANCETEL();
  EXPECT_EQ(platform::ws_startup_count(), before + 1);
  platform::ws_cleanup();
}

}  // namespace
}  // namespace corvane::linedrv
