// Tests of the link driver's port numbering, the making of its state, its
// rings, the answers every export gives an invalid port, and the library's
// exact export list.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/netdrv.h"
#include "netdrv/link_state.h"
#include "netdrv_support.h"

namespace corvane::netdrv {
namespace {

// One row of the port table: a port number and the slot it should map to, or -1 for none.
struct PortCase {
  int32_t port;
  int slot;
};
// Prints only the port, so a failing row is named by its port.
std::ostream& operator<<(std::ostream& os, const PortCase& c) { return os << c.port; }

class PortNumbers : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortNumbers, MapToTheirSlot) {
  EXPECT_EQ(slot_of_port(GetParam().port), GetParam().slot);
  // A port with a slot opens and assigns, and both calls return 1. Any other port gets 0 from
  // both.
  EXPECT_EQ(DRVCOM_OPENPORT(GetParam().port, 57600), GetParam().slot >= 0 ? 1 : 0);
  EXPECT_EQ(DRVCOM_ASSIGN(-7, 3, GetParam().port, 0), GetParam().slot >= 0 ? 1 : 0);
}

// Ports 0 to 99 keep their number, and 512 to 611 map to slots 100 to 199 (600 − 512 + 100 = 188).
// Port 768 maps to 100 again and 856 to 188 (856 − 768 + 100). Ports 100 to 511, 612, 767,
// negatives and both int32 ends map to none.
INSTANTIATE_TEST_SUITE_P(Table, PortNumbers,
                         ::testing::Values(PortCase{0, 0}, PortCase{98, 98}, PortCase{99, 99},
                                           PortCase{100, -1}, PortCase{511, -1}, PortCase{512, 100},
                                           PortCase{600, 188}, PortCase{611, 199}, PortCase{612, -1},
                                           PortCase{767, -1}, PortCase{768, 100}, PortCase{856, 188},
                                           PortCase{-1, -1}, PortCase{INT32_MIN, -1},
                                           PortCase{INT32_MAX, -1}));

// The process-wide state is made by whichever thread of the host first
// reaches the driver; threads that arrive together all get the one state
// (and the thread sanitizer sees the making guarded).
TEST(State, ThreadsArrivingTogetherShareOneState) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 100; ++round) {
    // Each round drops the state so that the threads below race to make it anew.
    release_state();
    std::atomic<int> waiting{kThreads};
    std::array<NetState*, kThreads> seen{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&waiting, &seen, t] {
        // Every thread counts itself in and spins until all eight have, so their first calls to
        // state() come as close together as possible.
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        NetState& st = state();
        (void)st.slots[kClientSlot].in_use;
        seen[size_t(t)] = &st;
      });
    for (auto& thread : threads) thread.join();
    // Every thread must have seen the same address as the first one, and one failing round stops
    // the test.
    for (NetState* p : seen) ASSERT_EQ(p, seen[0]) << "round " << round;
  }
}

TEST(Ring, HoldsFiveThousandBytesAndWraps) {
  Ring r;
  // A ring that has never been reset has no block, so put fails and get returns 0.
  EXPECT_FALSE(r.usable());
  EXPECT_FALSE(r.put(1));
  EXPECT_EQ(r.get(), 0);
  r.reset();
  ASSERT_TRUE(r.usable());
  // kRingCapacity (5000) bytes fit, and the next one is refused.
  for (int i = 0; i < kRingCapacity; ++i) ASSERT_TRUE(r.put(uint8_t(i)));
  EXPECT_FALSE(r.put(0xee));  // full: dropped
  EXPECT_EQ(r.count, kRingCapacity);
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(r.get(), uint8_t(i));
  // After 4000 reads, 1000 bytes remain at positions 4000 to 4999, and the 3000 new bytes start at
  // 0 after the wrap. Reads must return the 1000 old bytes first, then the new ones in order.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(r.put(uint8_t(i * 7)));  // across the wrap
  for (int i = 4000; i < kRingCapacity; ++i) ASSERT_EQ(r.get(), uint8_t(i));
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(r.get(), uint8_t(i * 7));
  EXPECT_EQ(r.count, 0);
  // An emptied ring's get returns 0.
  EXPECT_EQ(r.get(), 0);
  uint8_t* block = r.data;
  r.reset();
  EXPECT_EQ(r.data, block);  // the block is reused
  EXPECT_EQ(r.read_pos + r.write_pos + r.count, 0);
  delete[] r.data;  // a ring of the test's own; the driver's are kept
}

TEST(Ring, BlocksMoveLikeSingleBytesAcrossTheWrap) {
  Ring r;
  r.reset();
  const std::string in = testing::pattern(6000, 11);
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  // The limit stops the block at kWriteLimit bytes although 6000 were offered, and a second block
  // finds no room.
  EXPECT_EQ(r.put_block(bytes, 6000, kWriteLimit), kWriteLimit);  // stops below 4999
  EXPECT_EQ(r.put_block(bytes, 10, kWriteLimit), 0);
  std::string out(6000, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  EXPECT_EQ(r.get_block(o, 3000), 3000);
  // After 3000 reads, 1999 bytes remain, written up to position 4998. These 1001 bytes fill
  // position 4999 and then 0 to 999, so write_pos ends at 1000 and the ring holds 1999 + 1001 =
  // 3000.
  EXPECT_EQ(r.put_block(bytes + 4999, 1001, kWriteLimit), 1001);  // wraps at 5000
  EXPECT_EQ(r.write_pos, 1000);
  // This read also crosses the wrap, and together with the first 3000 bytes the output equals all
  // 6000 bytes of the input.
  EXPECT_EQ(r.get_block(o + 3000, 6000), 3000);
  EXPECT_EQ(out.substr(0, 6000), in);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.get_block(o, 5), 0);
  // A negative length takes nothing.
  EXPECT_EQ(r.put_block(bytes, -3, kWriteLimit), 0);
  delete[] r.data;
}

// A socket call moves one contiguous piece of a ring: an emptied ring must
// offer its whole room as one, however it was emptied.
TEST(Ring, AnEmptiedRingStartsOverSoItsRoomIsOnePiece) {
  Ring r;
  r.reset();
  const std::string in = testing::pattern(kWriteLimit, 5);
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  uint8_t out[kRingCapacity];
  // Whichever way the ring is emptied, both positions must return to 0.
  for (int emptied_by : {0, 1, 2}) {  // a block read, single reads, a send
    ASSERT_EQ(r.put_block(bytes, 3000, kWriteLimit), 3000);
    if (emptied_by == 0) ASSERT_EQ(r.get_block(out, 3000), 3000);
    if (emptied_by == 1)
      for (int i = 0; i < 3000; ++i) ASSERT_EQ(r.get(), bytes[i]);
    if (emptied_by == 2) r.advance_read(3000);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.read_pos, 0);
    EXPECT_EQ(r.write_pos, 0);
    // From position 0, a kWriteLimit block ends at kWriteLimit without wrapping. Had the positions
    // stayed at 3000, it would wrap after 2000 bytes and its room would be split into two pieces.
    ASSERT_EQ(r.put_block(bytes, kWriteLimit, kWriteLimit), kWriteLimit);
    EXPECT_EQ(r.write_pos, kWriteLimit);  // no wrap
    ASSERT_EQ(r.get_block(out, kRingCapacity), kWriteLimit);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), kWriteLimit), in);
  }
  delete[] r.data;
}

TEST(InvalidPorts, GiveTheNothingValuesAndChangeNothing) {
  testing::fresh_driver();
  DRVCOM_SETIPADDRESS("10.0.0.1");
  char buf[8] = {1, 2, 3};
  // SHUTDOWNNODE is given port − 1 below, so the port it acts on is the invalid one.
  for (int32_t port : {100, 511, 612, -5}) {
    EXPECT_EQ(DRVCOM_CARRIER(port), 0);
    EXPECT_EQ(DRVCOM_RING(port), 0);
    EXPECT_EQ(DRVCOM_RECEIVE_READY(port), 0);
    EXPECT_EQ(DRVCOM_READCHAR(port), 0);
    EXPECT_EQ(DRVCOM_READBLOCK(port, 8, buf), 0);
    EXPECT_EQ(DRVCOM_WRITEBLOCK(port, 3, buf), 0);
    EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(port), 0);
    EXPECT_EQ(REQUEST_LOCAL_CONNECT(port), -1);
    EXPECT_EQ(HAS_MARLOW_ACCEPTED(port), 0);
    EXPECT_EQ(DRVCOM_NETWORK_ON(port), 0);
    EXPECT_EQ(DRVCOM_NETWORK_OFF(port), 0);
    EXPECT_EQ(MARLOW_LOCAL_REQUEST(port), 0);
    MARLOW_READY(port);
    MARLOW_BUSY(port);
    CLEAR_VALUES(port);
    DRVCOM_CLOSEPORT(port);
    DRVCOM_NEW_CLOSEPORT(port);
    DRVCOM_SHUTDOWNNODE(port - 1);
  }
  // READBLOCK on an invalid port wrote nothing into buf.
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(address_text(), "10.0.0.1");   // the request of an invalid port changed nothing
  EXPECT_TRUE(state().startup_needed);     // nor started anything
  EXPECT_FALSE(state().initialised);
  // No slot was made ready, switched on, used, activated or set to skip a request.
  for (const Slot& s : state().slots) {
    EXPECT_EQ(s.ready + s.network_on + s.in_use + s.active + s.skip_request, 0);
  }
  EXPECT_EQ(GETDLLVERSION(), 4);
  // A valid port with no link also reports no ring.
  EXPECT_EQ(DRVCOM_RING(512), 0);
  DRVCOM_SETIPADDRESS(nullptr);
}

TEST(AddressText, IsCutToItsBufferAndNeverOverflows) {
  testing::fresh_driver();
  const std::string longer(300, '7');
  DRVCOM_SETIPADDRESS(longer.c_str());
  // The 300-character text keeps its first 79 characters, and index 79 holds the terminator.
  EXPECT_EQ(address_text(), std::string(79, '7'));
  EXPECT_EQ(state().address[79], '\0');
  DRVCOM_SETIPADDRESS("1.2.3.4");
  EXPECT_EQ(address_text(), "1.2.3.4");
  DRVCOM_SETIPADDRESS(nullptr);
  // A null address empties the text.
  EXPECT_EQ(address_text(), "");
}

TEST(ExportList, IsExactlyTheDriversContract) {
  // nm -D --defined-only lists the library's dynamic symbols that are defined in it, so the test
  // needs nm on the PATH.
  const std::string command = "nm -D --defined-only '" + std::string(NETDRV_LIBRARY) + "'";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char address[64], kind[8], name[256];
    // Each line holds an address, a kind and a name, and the widths leave room for each buffer's
    // terminator. Only kinds T (code) and D (initialised data) count; lower-case local kinds do
    // not.
    if (sscanf(line, "%63s %7s %255s", address, kind, name) == 3 && (kind[0] == 'T' || kind[0] == 'D'))
      exported.insert(name);
  }
  pclose(p);
  // The 24 exports of the driver's contract.
  const std::set<std::string> contract = {
      "DRVCOM_OPENPORT",     "DRVCOM_ASSIGN",       "DRVCOM_CLOSEPORT",         "DRVCOM_NEW_CLOSEPORT",
      "DRVCOM_CARRIER",      "DRVCOM_RING",         "DRVCOM_RECEIVE_READY",     "DRVCOM_READCHAR",
      "DRVCOM_READBLOCK",    "DRVCOM_WRITEBLOCK",   "TRANSMIT_BYTES_AVAILABLE", "GETDLLVERSION",
      "DRVCOM_SETIPADDRESS", "REQUEST_LOCAL_CONNECT", "HAS_MARLOW_ACCEPTED",    "DRVCOM_NETWORK_ON",
      "DRVCOM_NETWORK_OFF",  "MARLOW_READY",        "MARLOW_BUSY",              "MARLOW_LOCAL_REQUEST",
      "CLEAR_VALUES",        "DRVCOM_SHUTDOWNNODE", "TCP_IP_PROC",              "NETWORK_LISTENER_STATUS"};
  // Set equality fails on a missing export and on any extra one.
  EXPECT_EQ(exported, contract);
}

}  // namespace
}  // namespace corvane::netdrv
