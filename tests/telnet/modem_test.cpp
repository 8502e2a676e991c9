// The modem dialogue on a telnet node without a network: AT answers, RING
// read as characters, the connect on the first block read (also into small
// buffers), the hang-up "+++", the carrier test and the shutdown.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "linedrv/front/driver_lifecycle.h"
#include "linedrv/line/port_table.h"
#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/telnet_startup.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/modem_ports.h"
#include "linedrv/telnet/node_rings.h"
#include "linedrv/telnet/node_service.h"
#include "platform/address_bridge.h"
#include "tests/linedrv/test_support.h"
#include "tests/support/linedrv_seams.h"
#include "tests/telnet/telnet_test_support.h"

namespace corvane::linedrv {
namespace {

using testing::bytes;
using testing::Host;
using testing::ScopedEnv;
using testing::ScratchDir;

// Handed to set_listener_starter in SetUp, so loading the driver starts no listener; ringing()
// below plays the listener's part by hand.
int no_listener() { return 0; }

class ModemTest : public ::testing::Test {
 protected:
  // The hang-up test expects this node's log lines to carry the name TELN3.
  static constexpr int kNode = 2;

  // Order matters: the INI must exist and CORVANE_CONFIG_DIR must point at `dir` before
  // load_driver. Its LogFile line sends the driver log to dir/iplog, which the hang-up test reads.
  void SetUp() override {
    dir.write("DRVTCPIP.INI", "[SETUP]\r\nLogFile=" + dir.file("iplog") + "\r\n");
    env.set("CORVANE_CONFIG_DIR", dir.path());
    set_listener_starter(no_listener);
    ASSERT_TRUE(load_driver());
    ASSERT_EQ(Host::open(kNode), 1);
  }
  // Undoes SetUp in reverse. The caller record is dropped under the same record_mutex that
  // ringing() takes, before the node is shut down and the driver unloaded.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(node_service(kNode).record_mutex);
      node_service(kNode).record.reset();
    }
    Host::shutdown(kNode);
    unload_driver();
    set_listener_starter(nullptr);
  }

  // A caller as the listener leaves it: a record, the node ringing, RING queued.
  std::shared_ptr<CallerRecord> ringing() {
    // The record is published under record_mutex, then ring_pending is set and the RING text
    // queued. A host then sees both a ringing node and readable RING characters.
    auto record = std::make_shared<CallerRecord>(node_service(kNode), -1);
    {
      std::lock_guard<std::mutex> lock(node_service(kNode).record_mutex);
      node_service(kNode).record = record;
    }
    telnet_node(kNode).ring_pending = 1;
    receive_queue(kNode, "\r\nRING\r\n");
    return record;
  }
  // The first block read of a ringing node connects it and returns kConnectResult. The transmit
  // ring is cleared so the WILL ECHO bytes (255 251 1) it leaves there don't show in later
  // transmit_ring() checks.
  std::shared_ptr<CallerRecord> connected() {
    auto record = ringing();
    char buffer[100];
    EXPECT_EQ(Host::read(kNode, buffer, 100), kConnectResult);
    clear_transmit_ring(kNode);
    return record;
  }
  // Copies transmit_count bytes starting at read_pos, wrapping modulo kTelnetRingSize. For
  // example, with read_pos at the last index and 3 bytes waiting, it reads that index, then 0,
  // then 1.
  std::string transmit_ring() {
    std::string out(transmit_count(kNode), '\0');
    // Read through the ring's own bytes, as the sender takes them.
    TelnetRing& tx = telnet_node(kNode).tx;
    for (size_t i = 0; i < out.size(); ++i) out[i] = char(tx.block[(tx.read_pos + i) % kTelnetRingSize]);
    return out;
  }

  ScratchDir dir;
  ScopedEnv env;
};

// Only an upper-case "AT" write ending in a carriage return gets "\nOK\r\n". Lower case, a single
// letter and other text leave nothing to read.
TEST_F(ModemTest, AnIdleNodeWithACallerAnswersAtCommands) {
  auto record = std::make_shared<CallerRecord>(node_service(kNode), -1);
  node_service(kNode).record = record;
  EXPECT_EQ(Host::write(kNode, "ATZ\r"), 4);
  EXPECT_EQ(Host::ready(kNode), 1);
  EXPECT_EQ(Host::drain(kNode), "\nOK\r\n");
  EXPECT_EQ(Host::write(kNode, "atz\r"), 4);
  EXPECT_EQ(Host::write(kNode, "A"), 1);
  EXPECT_EQ(Host::write(kNode, "xyz"), 3);
  EXPECT_EQ(Host::ready(kNode), 0) << "lower case, short and other writes are dropped";
}

TEST_F(ModemTest, WithoutACallerAtCommandsGetNoAnswer) {
  EXPECT_EQ(Host::write(kNode, "ATZ\r"), 4);
  EXPECT_EQ(Host::ready(kNode), 0);
  EXPECT_EQ(Host::write(kNode, "+++"), 3) << "a hang-up while idle is dropped";
  EXPECT_EQ(Host::carrier(kNode), 0);
}

// The read reports 17 bytes but writes 18: the message plus its zero byte. buffer[18] staying 'z'
// shows nothing goes past that. The queued RING and the ATA answer are discarded at connect.
TEST_F(ModemTest, RingingNodeDropsAtAndConnectsOnTheFirstBlockRead) {
  ringing();
  EXPECT_EQ(Host::ring(kNode), 1);
  EXPECT_EQ(Host::carrier(kNode), 0);
  EXPECT_EQ(Host::write(kNode, "ATA\r"), 4);
  char buffer[100];
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(Host::read(kNode, buffer, 100), 17);
  EXPECT_EQ(std::string(buffer, 18), std::string("\r\nCONNECT 57600\r\n", 18)) << "with its zero byte";
  EXPECT_EQ(buffer[18], 'z');
  EXPECT_EQ(Host::carrier(kNode), 1);
  EXPECT_EQ(Host::ring(kNode), 0);
  EXPECT_EQ(transmit_ring(), bytes({255, 251, 1})) << "WILL ECHO before any host data";
  EXPECT_EQ(Host::ready(kNode), 0) << "RING and the ATA answer are gone";
  EXPECT_EQ(platform::bridge_mappings_held(), 0);
}

TEST_F(ModemTest, ReadingCharactersShowsRingAndKeepsRinging) {
  ringing();
  std::string text;
  for (int i = 0; i < 8; ++i) text.push_back(char(Host::read_char(kNode)));
  EXPECT_EQ(text, "\r\nRING\r\n");
  EXPECT_EQ(Host::read_char(kNode), 0) << "nothing waits";
  EXPECT_EQ(Host::ring(kNode), 1);
  char buffer[30];
  EXPECT_EQ(Host::read(kNode, buffer, 30), 17);
}

// The byte is planted by hand at index 0, which assumes the receive ring is at position 0 after
// connected(). 200 comes back as 200 - 256 = -56.
TEST_F(ModemTest, ReadCharGivesBytesAsSignedValues) {
  connected();
  telnet_node(kNode).rx.block[0] = 200;
  telnet_node(kNode).rx.write_pos = 1;
  telnet_node(kNode).rx.count = 1;
  EXPECT_EQ(Host::read_char(kNode), -56);
}

// The CONNECT message reaches a host that reads with a small buffer over
// several reads, and nothing is written past the buffer.
class SmallBufferConnect : public ModemTest, public ::testing::WithParamInterface<int> {};

// Each buffer has 8 guard bytes of 'z' after `size`. With size 1 the 17-byte message takes 17
// reads, well under the cap of 40.
TEST_P(SmallBufferConnect, DeliversTheWholeMessageWithinTheBuffer) {
  const int size = GetParam();
  ringing();
  std::string message;
  for (int reads = 0; reads < 40 && message.size() < 17; ++reads) {
    std::vector<char> buffer(size_t(size) + 8, 'z');
    const int32_t got = Host::read(kNode, buffer.data(), size);
    ASSERT_GE(got, 0);
    ASSERT_LE(got, size);
    for (int i = size; i < size + 8; ++i) ASSERT_EQ(buffer[size_t(i)], 'z') << "written past the buffer";
    message.append(buffer.data(), size_t(got));
    if (reads == 0) {
      EXPECT_EQ(Host::carrier(kNode), 1) << "connected at the first read";
    }
  }
  EXPECT_EQ(message, "\r\nCONNECT 57600\r\n");
  EXPECT_EQ(Host::ready(kNode), 0);
  EXPECT_EQ(Host::read_char(kNode), 0);
}

// 16, 17 and 18 sit just below, at and just above the 17-byte CONNECT message.
INSTANTIATE_TEST_SUITE_P(Sizes, SmallBufferConnect, ::testing::Values(1, 2, 5, 16, 17, 18, 29));

// A 4-byte block read connects and takes "\r\nCO". The remaining 13 bytes then come one read_char
// at a time until ready reports 0.
TEST_F(ModemTest, CharacterReadsFinishAMessageStartedByABlockRead) {
  ringing();
  char buffer[4];
  EXPECT_EQ(Host::read(kNode, buffer, 4), 4);
  EXPECT_EQ(Host::ready(kNode), 1);
  std::string rest;
  while (Host::ready(kNode)) rest.push_back(char(Host::read_char(kNode)));
  EXPECT_EQ(std::string(buffer, 4) + rest, "\r\nCONNECT 57600\r\n");
}

// Only the three pluses are passed as the length, without the zero byte that follows them in
// memory. The next test passes 4 with the zero byte; both hang up.
TEST_F(ModemTest, HangUpEndsTheCallLogsAndAnswersOk) {
  connected();
  EXPECT_EQ(Host::write(kNode, std::string("+++\0", 4).c_str(), 3), 3);
  EXPECT_EQ(Host::carrier(kNode), 0);
  EXPECT_EQ(Host::ring(kNode), 0);
  EXPECT_EQ(Host::drain(kNode), "\nOK\r\n");
  EXPECT_NE(dir.read("iplog").find("TELN3 Logged off and disconnected\r\n"), std::string::npos);
}

TEST_F(ModemTest, HangUpWithItsZeroByteCounted) {
  connected();
  EXPECT_EQ(Host::write(kNode, std::string("+++\0", 4).data(), 4), 4);
  EXPECT_EQ(Host::carrier(kNode), 0);
}

TEST_F(ModemTest, PlusesFollowedByMoreAreData) {
  connected();
  const std::string data("+++ATH0\r", 8);
  EXPECT_EQ(Host::write(kNode, data.data(), 8), 8);
  EXPECT_EQ(Host::carrier(kNode), 1);
  EXPECT_EQ(transmit_ring(), data);
}

// The literal is split so that "\xff" does not run into the B as a hex digit. After the first
// write the ring holds 4 bytes, so the 5000-byte write fits 4092, for 4096 in all. The next write
// takes 0.
TEST_F(ModemTest, ConnectedWritesDoubleIacAndTakeWhatFits) {
  connected();
  EXPECT_EQ(Host::write(kNode, "A\xff" "B"), 3);
  EXPECT_EQ(transmit_ring(), bytes({65, 255, 255, 66}));
  const std::string big(5000, 'x');
  EXPECT_EQ(Host::write(kNode, big), 4092);
  EXPECT_EQ(Host::tx_free(kNode), 4095) << "a full ring reads as empty from its positions";
  EXPECT_EQ(Host::write(kNode, "y"), 0);
}

// The socket is planted on a node with no caller and no connection. The carrier check closes it
// and stores kNoSocket, and the far end's recv returns 0.
TEST_F(ModemTest, CarrierTestClosesTheSocketOfAnIdleNode) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  server_socket(kNode) = pair[0];
  EXPECT_EQ(Host::carrier(kNode), 0);
  EXPECT_EQ(server_socket(kNode).load(), kNoSocket);
  char byte;
  EXPECT_EQ(::recv(pair[1], &byte, 1, 0), 0) << "the far end sees the connection end";
  ::close(pair[0]);
  ::close(pair[1]);
}

// pending_wake and the transfer mark are set first so the test can show shutdown clears them.
// After shutdown every host call returns 0 until open allocates a fresh, empty transmit ring.
TEST_F(ModemTest, ShutdownEndsEverythingUntilTheNextOpen) {
  connected();
  node_service(kNode).pending_wake = 1;
  set_transfer_mark(kNode, true);
  Host::shutdown(kNode);
  EXPECT_EQ(telnet_node(kNode).open.load(), 0);
  EXPECT_EQ(telnet_node(kNode).connected.load(), 0);
  EXPECT_EQ(telnet_node(kNode).tx.block, nullptr);
  EXPECT_FALSE(pending_wake(kNode));
  EXPECT_FALSE(transfer_mark(kNode));
  char buffer[10];
  EXPECT_EQ(Host::read(kNode, buffer, 10), 0);
  EXPECT_EQ(Host::write(kNode, "abc"), 0);
  EXPECT_EQ(Host::carrier(kNode), 0);
  EXPECT_EQ(Host::ring(kNode), 0);
  EXPECT_EQ(Host::ready(kNode), 0);
  ASSERT_EQ(Host::open(kNode), 1);
  EXPECT_NE(telnet_node(kNode).tx.block, nullptr);
  EXPECT_EQ(transmit_count(kNode), 0u);
}

}  // namespace
}  // namespace corvane::linedrv
