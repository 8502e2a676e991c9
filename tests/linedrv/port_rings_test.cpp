// Software rings of the serial kind: buffered write and its flush rule,
// buffered read and fill, queue figures with rings, PeekChar.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "linedrv/line/port_object.h"
#include "linedrv/line/port_rings.h"
#include "linedrv/line/serial_port.h"
#include "platform/clock.h"
#include "tests/linedrv/fake_serial_device.h"
#include "tests/support/linedrv_seams.h"
#include "tests/support/scratch_dir.h"

namespace corvane::linedrv {
namespace {

using testing::FakeLine;
using testing::ScopedEnv;
using testing::ScopedFactory;
using testing::ScratchDir;

class PortRingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("CORVANE_CONFIG_DIR", dir.path());
    env.set("CORVANE_COM1", std::nullopt);
    platform::set_clock(&clock);
    port = make_serial_port(0, 9600, 'N', 8, 1);
    line = fakes.factory.line("/dev/ttyS0");
    ASSERT_NE(line, nullptr);
  }
  void TearDown() override {
    run_port_exit_cleanup();
    platform::set_clock(nullptr);
  }
  // Returns the answer of write_block; the number of bytes actually taken is left in
  // port->last_count.
  int32_t write(const std::string& text) {
    return port_call(port, &PortOperations::write_block, static_cast<const void*>(text.data()),
                     static_cast<int32_t>(text.size()));
  }
  // Sizes the buffer to count, then trims it to last_count, so out holds only the bytes read.
  int32_t read(std::string* out, int32_t count) {
    out->assign(static_cast<size_t>(count), '\0');
    int32_t r = port_call(port, &PortOperations::read_block, static_cast<void*>(out->data()), count);
    out->resize(port->last_count);
    return r;
  }

  ScratchDir dir;
  ScopedEnv env;
  ScopedFactory fakes;
  platform::ManualClock clock;
  PortObject* port = nullptr;
  std::shared_ptr<FakeLine> line;
};

TEST_F(PortRingsTest, WritesGatherUntilTheRingIsFullOrItsQueueIsAskedFor) {
  // The first size given is for the receive ring and the second for the transmit ring, as the
  // read-only and write-only tests below show.
  ASSERT_TRUE(attach_rings(port, 4096, 4096));
  // 2900 bytes fit in the 4096-byte ring, so nothing reaches the device and the write answers 0.
  EXPECT_EQ(write(std::string(2900, 'a')), 0);
  EXPECT_EQ(port->last_count, 2900u);
  EXPECT_TRUE(line->output.empty());
  EXPECT_EQ(port->tx_ring.count, 2900u);

  // 2900 + 1200 = 4100 would pass 4096, so the 2900 gathered bytes go out first in one write and
  // the 1200 new bytes stay in the ring.
  EXPECT_EQ(write(std::string(1200, 'b')), 0);
  EXPECT_EQ(port->last_count, 1200u);
  EXPECT_EQ(line->written(), std::string(2900, 'a')) << "the ring went in one write";
  EXPECT_EQ(line->writes, 1);
  EXPECT_EQ(port->tx_ring.count, 1200u);

  EXPECT_EQ(port_call(port, &PortOperations::tx_used), 0) << "TxUsed pushes the ring first";
  EXPECT_EQ(line->written(), std::string(2900, 'a') + std::string(1200, 'b'));
  EXPECT_EQ(write("xy"), 0);
  // TxFree also pushes the ring out ("xy") before answering, so it reports the whole 4096 free,
  // and the device holds 2900 + 1200 + 2 = 4102 bytes.
  EXPECT_EQ(port_call(port, &PortOperations::tx_free), 4096) << "so does TxFree";
  EXPECT_EQ(line->output.size(), 4102u);
}

// A transfer gathers blocks of uneven length: an emptied ring starts over
// at its beginning, so every gathering leaves in one write however the
// blocks fell before.
TEST_F(PortRingsTest, WhatGathersAfterTheRingRanEmptyLeavesInOneWrite) {
  ASSERT_TRUE(attach_rings(port, 0, 100));
  std::string sent;
  for (int round = 0; round < 6; ++round) {
    // Blocks grow from 60 to 65 bytes in a 100-byte ring. Two of them together (60 + 61 = 121)
    // would wrap, so a ring that kept its position after emptying would need two writes for the
    // second block.
    const std::string block(60 + round, static_cast<char>('a' + round));
    const int writes_before = line->writes;
    EXPECT_EQ(write(block), 0);
    sent += block;
    EXPECT_EQ(port_call(port, &PortOperations::tx_used), 0);
    EXPECT_EQ(line->writes, writes_before + 1) << "round " << round;
  }
  EXPECT_EQ(line->written(), sent);
}

TEST_F(PortRingsTest, ABlockLargerThanTheRingGoesStraightToTheDeviceAfterTheRing) {
  ASSERT_TRUE(attach_rings(port, 0, 64));
  // "head" (4 bytes) stays in the 64-byte ring. The 500-byte block cannot fit, so the ring goes
  // out first and the block follows directly, keeping the bytes in order.
  EXPECT_EQ(write("head"), 0);
  std::string big(500, 'x');
  EXPECT_EQ(write(big), 0);
  EXPECT_EQ(line->written(), "head" + big);
  EXPECT_EQ(port->last_count, 500u);
}

TEST_F(PortRingsTest, ARingThatWouldOverflowIsFlushedFirst) {
  ASSERT_TRUE(attach_rings(port, 0, 200));
  // Hold everything back: the device's queue is full.
  line->drains = false;
  // A device queue of 3000 is full (the open sizes both queues at 3000), so nothing is accepted.
  line->out_queue = 3000;
  EXPECT_EQ(write(std::string(90, 'a')), 0);
  EXPECT_EQ(write(std::string(90, 'b')), 0);
  EXPECT_EQ(port->tx_ring.count, 180u) << "the device took nothing";
  // The queue empties; the next write that would overflow pushes the ring.
  line->out_queue = 0;
  line->drains = true;
  // 180 + 30 = 210 would pass 200, so the ring is flushed first; the device now takes all 180
  // bytes, leaving just the 30 new ones in the ring.
  EXPECT_EQ(write(std::string(30, 'c')), 0);
  EXPECT_EQ(line->written(), std::string(90, 'a') + std::string(90, 'b'));
  EXPECT_EQ(port->tx_ring.count, 30u);
}

TEST_F(PortRingsTest, AStalledDeviceNeverOverrunsTheRing) {
  ASSERT_TRUE(attach_rings(port, 0, 128));
  line->drains = false;
  line->out_queue = 3000;
  // This status is set beforehand to show what a short write leaves behind: afterwards the status
  // is kWriteShort, not kBadParity.
  port->status = kBadParity;
  EXPECT_EQ(write(std::string(100, 'a')), 0);
  uint32_t start = clock.tick_ms();
  // Only 128 - 100 = 28 bytes of the second block fit. The write takes them, answers kWriteShort
  // at once and sets last_count to 28.
  EXPECT_EQ(write(std::string(100, 'b')), kWriteShort);
  EXPECT_EQ(clock.tick_ms() - start, 0u) << "a write never waits for the device";
  EXPECT_EQ(port->last_count, 28u);
  EXPECT_EQ(port->tx_ring.count, 128u);
  EXPECT_TRUE(line->output.empty());
  // The end of a transfer's flush waits for it, up to its limit.
  start = clock.tick_ms();
  flush_tx_ring(port);
  // With the device stalled, the flush gives up after at least kFlushStallLimitMs on the manual
  // clock and leaves all 128 bytes in the ring.
  EXPECT_GE(clock.tick_ms() - start, kFlushStallLimitMs);
  EXPECT_EQ(port->tx_ring.count, 128u);
  // Everything that was taken arrives once the line moves again.
  line->out_queue = 0;
  line->drains = true;
  flush_tx_ring(port);
  EXPECT_EQ(line->written(), std::string(100, 'a') + std::string(28, 'b'));
  // The flush does not reset the status, so the kWriteShort set by the write survives it.
  EXPECT_EQ(port->status, kWriteShort) << "flush keeps the status it found";
}

TEST_F(PortRingsTest, FlushGivesUpAtOnceOnAVanishedDevice) {
  ASSERT_TRUE(attach_rings(port, 0, 128));
  line->drains = false;
  line->out_queue = 3000;
  EXPECT_EQ(write(std::string(50, 'a')), 0);
  line->vanished = true;
  uint32_t start = clock.tick_ms();
  flush_tx_ring(port);
  // A vanished device ends the flush well short of the stall limit, and the 50 bytes stay in the
  // ring.
  EXPECT_LT(clock.tick_ms() - start, 100u);
  EXPECT_EQ(port->tx_ring.count, 50u);
}

TEST_F(PortRingsTest, ReadFromARingHoldingThreeBytesDoesNotAskTheDevice) {
  ASSERT_TRUE(attach_rings(port, 4096, 0));
  line->receive("abc");
  // RxUsed on an empty ring first fills it from the device, here with the 3 queued bytes.
  EXPECT_EQ(port_call(port, &PortOperations::rx_used), 3);  // fills the empty ring
  line->receive("defgh");
  int reads = line->reads, queries = line->queries;
  std::string got;
  // A request for 5 bytes is served from the ring's 3 alone: with no device read or query it
  // answers kReadShort.
  EXPECT_EQ(read(&got, 5), kReadShort);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(port->last_count, 3u);
  EXPECT_EQ(line->reads, reads);
  EXPECT_EQ(line->queries, queries);
  // The empty ring is filled by the next read.
  EXPECT_EQ(read(&got, 5), kPortOk);
  EXPECT_EQ(got, "defgh");
}

TEST_F(PortRingsTest, LookingForInputLeavesTheTransmitRingAlone) {
  // A transfer looks for input between every two pieces it sends; what it
  // gathered goes out when it asks for the transmit queue (before it sleeps).
  ASSERT_TRUE(attach_rings(port, 64, 4096));
  EXPECT_EQ(write("ZRINIT"), 0);
  // Asking for the receive queue may fill the receive ring, but it does not push out the gathered
  // transmit bytes; only asking for the transmit queue does.
  EXPECT_EQ(port_call(port, &PortOperations::rx_used), 0);
  EXPECT_EQ(port_call(port, &PortOperations::rx_free), 64);
  EXPECT_EQ(line->written(), "");
  EXPECT_EQ(port_call(port, &PortOperations::tx_used), 0);
  EXPECT_EQ(line->written(), "ZRINIT");
}

TEST_F(PortRingsTest, FillStopsWhenTheRingIsFull) {
  ASSERT_TRUE(attach_rings(port, 16, 0));
  line->receive(std::string(40, 'z'));
  // Filling stops at the 16-byte capacity, so 40 - 16 = 24 bytes stay queued on the device.
  EXPECT_EQ(port_call(port, &PortOperations::rx_used), 16);
  EXPECT_EQ(port_call(port, &PortOperations::rx_free), 0);
  EXPECT_EQ(line->input.size(), 24u);
}

TEST_F(PortRingsTest, BytesSurviveWrapAroundBothWays) {
  // With rings of 7 and 11 bytes, chunks of 1 to 5 bytes and reads of 1 to 3 bytes, both rings
  // wrap many times over the 40 rounds.
  ASSERT_TRUE(attach_rings(port, 7, 11));
  std::string sent, received;
  for (int round = 0; round < 40; ++round) {
    std::string chunk;
    for (int i = 0; i < (round % 5) + 1; ++i) chunk += static_cast<char>('A' + (round * 7 + i) % 26);
    sent += chunk;
    line->receive(chunk);
    EXPECT_EQ(write(chunk), 0);
    std::string got;
    read(&got, (round % 3) + 1);
    received += got;
  }
  std::string rest;
  // Keeps reading while a read is fully served or returns some bytes, and stops at the first read
  // that returns nothing.
  while (read(&rest, 4) == kPortOk || !rest.empty()) {
    received += rest;
    if (rest.empty()) break;
  }
  flush_tx_ring(port);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(line->written(), sent);
}

TEST_F(PortRingsTest, PeekCharLooksAtTheRingOnly) {
  ASSERT_TRUE(attach_rings(port, 64, 0));
  line->receive("q");
  // With an empty ring, PeekChar answers kReadShort without filling, so the byte stays on the
  // device.
  EXPECT_EQ(port_call(port, &PortOperations::peek_char), kReadShort) << "empty ring: the device is not asked";
  EXPECT_EQ(line->input.size(), 1u);
  port_call(port, &PortOperations::rx_used);
  EXPECT_EQ(port_call(port, &PortOperations::peek_char), 'q');
  // Peeking does not consume the byte; only ReadChar removes it.
  EXPECT_EQ(port_call(port, &PortOperations::peek_char), 'q');
  EXPECT_EQ(port_call(port, &PortOperations::read_char), 'q');
}

TEST_F(PortRingsTest, QueueFiguresWithRings) {
  ASSERT_TRUE(attach_rings(port, 100, 300));
  line->drains = false;
  line->out_queue = 3000;
  write(std::string(40, 'x'));
  // The stalled device takes nothing, so all 40 bytes stay in the 300-byte ring: 40 used and 300 -
  // 40 = 260 free.
  EXPECT_EQ(port_call(port, &PortOperations::tx_used), 40);
  EXPECT_EQ(port_call(port, &PortOperations::tx_free), 260);
  line->receive(std::string(30, 'y'));
  // RxFree fills the 100-byte ring from the 30 queued bytes before answering, giving 100 - 30 =
  // 70.
  EXPECT_EQ(port_call(port, &PortOperations::rx_free), 70);
  EXPECT_EQ(port_call(port, &PortOperations::rx_used), 30);
  // The device's own queue is full at 3000, so its free figure is 0 whatever the ring holds.
  EXPECT_EQ(serial_device_tx_free(port), 0) << "the driver's figure ignores the ring";
  // ClearTx also empties the transmit ring.
  EXPECT_EQ(port_call(port, &PortOperations::clear_tx), 0);
  EXPECT_EQ(port->tx_ring.count, 0u);
}

TEST_F(PortRingsTest, RingsThatCannotBeAllocatedAreNotAttached) {
  // The first allocation succeeds and the second fails; attach_rings then reports failure and
  // leaves neither ring attached.
  fail_allocation_after(1);
  EXPECT_FALSE(attach_rings(port, 64, 64));
  fail_allocation_after(-1);
  EXPECT_EQ(port->rx_ring.data, nullptr);
  EXPECT_EQ(port->tx_ring.data, nullptr);
  ASSERT_TRUE(attach_rings(port, 64, 64));
  // Detaching frees the rings and sets their data pointers back to null.
  detach_rings(port);
  EXPECT_EQ(port->rx_ring.data, nullptr);
}

}  // namespace
}  // namespace corvane::linedrv
