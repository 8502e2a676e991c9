// Tests of the local-connect handshake inside one process: the loop-back
// link, switching ports on and off, arming one port at a time, shutting
// ports down, and the address text's life.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "corvane/netdrv.h"
#include "netdrv/link_state.h"
#include "netdrv_support.h"
#include "platform/message_box.h"

namespace corvane::netdrv {
namespace {

// Each test starts and ends with a freshly reset driver and reads time only from the manual clock,
// so every carrier hold below moves only through manual.advance.
class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config is written before the reset so the driver's next start-up reads a free TCP port;
    // the empty third argument leaves it without a log file.
    testing::write_config(dir, testing::free_tcp_port(), "");
    testing::fresh_driver();
    platform::set_clock(&manual);
  }
  void TearDown() override {
    testing::fresh_driver();
    // The driver is reset while the manual clock is still installed, and only then is the real
    // clock restored.
    platform::set_clock(nullptr);
  }
  // A loop-back link between the client and server port p.
  void link_up(int32_t p) {
    DRVCOM_OPENPORT(p, 0);
    DRVCOM_NETWORK_ON(p);
    MARLOW_READY(p);
    // The first poll arms the server port: it becomes pending and the poll returns 0. An empty
    // address then makes the request a loop-back link to client port 99.
    MARLOW_LOCAL_REQUEST(p);
    DRVCOM_SETIPADDRESS("");
    ASSERT_EQ(REQUEST_LOCAL_CONNECT(p), 99);
    EXPECT_EQ(HAS_MARLOW_ACCEPTED(99), 0);  // until the server takes the call
    // The second poll of the armed port finds the waiting client and returns 1, and only after it
    // does the client's accepted flag turn to 1.
    ASSERT_EQ(MARLOW_LOCAL_REQUEST(p), 1);
    ASSERT_EQ(HAS_MARLOW_ACCEPTED(99), 1);
  }

  testing::TempDir dir;
  platform::ManualClock manual;
};

TEST_F(Handshake, ALoopBackLinkCarriesBytesBothWaysWithoutASocket) {
  link_up(512);
  // Slot 100 is server port 512 (see the port table), and neither end of a loop-back link has a
  // socket.
  const Slot& server = state().slots[100];
  EXPECT_EQ(server.socket_link, 0);
  EXPECT_EQ(state().slots[99].socket_link, 0);
  EXPECT_EQ(DRVCOM_CARRIER(99), 1);
  EXPECT_EQ(DRVCOM_CARRIER(512), 1);

  const std::string up = testing::pattern(3000, 1), down = testing::pattern(4000, 2);
  EXPECT_EQ(DRVCOM_WRITEBLOCK(99, int32_t(up.size()), up.data()), 3000);
  ASSERT_EQ(DRVCOM_RECEIVE_READY(512), 1);
  std::string got(5000, '\0');
  // Asking for 5000 returns only the 3000 that wait.
  ASSERT_EQ(DRVCOM_READBLOCK(512, 5000, got.data()), 3000);
  EXPECT_EQ(got.substr(0, 3000), up);
  EXPECT_EQ(DRVCOM_RECEIVE_READY(512), 0);
  EXPECT_EQ(DRVCOM_WRITEBLOCK(512, int32_t(down.size()), down.data()), 4000);
  // READCHAR takes one byte, which leaves 3999 for the block read.
  EXPECT_EQ(DRVCOM_READCHAR(99), uint8_t(down[0]));
  ASSERT_EQ(DRVCOM_READBLOCK(99, 5000, got.data()), 3999);
  EXPECT_EQ(got.substr(0, 3999), down.substr(1));
  // An empty ring reads as 0, the same value as a zero byte, so this value alone cannot tell the
  // two apart.
  EXPECT_EQ(DRVCOM_READCHAR(99), 0);  // nothing waits

  // The writer's room is what its partner has not read yet.
  const std::string big = testing::pattern(6000, 3);
  // The ring the client writes into was emptied by the server's read, so the room is 4999, one
  // below the 5000 the ring holds.
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(99), 4999);
  EXPECT_EQ(DRVCOM_WRITEBLOCK(99, 6000, big.data()), 4999);
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(99), 0);
  // With the partner's ring at its limit, a write returns 0 at once instead of waiting.
  EXPECT_EQ(DRVCOM_WRITEBLOCK(99, 10, big.data()), 0);
  ASSERT_EQ(DRVCOM_READBLOCK(512, 5000, got.data()), 4999);
  EXPECT_EQ(got.substr(0, 4999), big.substr(0, 4999));
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(99), 4999);
}

TEST_F(Handshake, TheClientsCloseLeavesTheServerSideUntilCleared) {
  link_up(512);
  DRVCOM_CLOSEPORT(99);
  EXPECT_EQ(state().slots[99].in_use, 0);
  EXPECT_EQ(state().slots[100].in_use, 1);
  EXPECT_EQ(DRVCOM_CARRIER(512), 1);
  CLEAR_VALUES(512);
  EXPECT_EQ(state().slots[100].in_use, 0);
  EXPECT_EQ(DRVCOM_CARRIER(512), 1);  // held 2000 ms
  // Both holds start at the same tick because no time passed between the close and the clear. At
  // 1990 ms the server's carrier is still up and at 2000 ms it drops, while the client's hold runs
  // on to 5000.
  manual.advance(1990);
  EXPECT_EQ(DRVCOM_CARRIER(512), 1);
  manual.advance(10);
  EXPECT_EQ(DRVCOM_CARRIER(512), 0);
  EXPECT_EQ(DRVCOM_CARRIER(99), 1);  // the client's own hold is 5000 ms
  manual.advance(3000);
  EXPECT_EQ(DRVCOM_CARRIER(99), 0);
}

TEST_F(Handshake, PortsBelow512TakeOnlyLoopBackLinksAndNeverArmAListener) {
  // A null address counts as an empty one, so the request below makes a loop-back link.
  DRVCOM_SETIPADDRESS(nullptr);
  // Port 5 is requested before it is switched on or ready, and the request still gets client port
  // 99.
  ASSERT_EQ(REQUEST_LOCAL_CONNECT(5), 99);
  DRVCOM_NETWORK_ON(5);
  MARLOW_READY(5);
  // A port below 512 takes the waiting client at its first poll without being armed.
  EXPECT_EQ(MARLOW_LOCAL_REQUEST(5), 1);
  EXPECT_EQ(HAS_MARLOW_ACCEPTED(99), 1);
  EXPECT_EQ(state().pending_port, kNoPort);
  EXPECT_EQ(state().listener, kInvalidSocket);
  ASSERT_EQ(DRVCOM_WRITEBLOCK(5, 2, "hi"), 2);
  char got[2];
  ASSERT_EQ(DRVCOM_READBLOCK(99, 2, got), 2);
  EXPECT_EQ(std::string(got, 2), "hi");
}

TEST_F(Handshake, NetworkOnAndOffAnswerThePreviousFlag) {
  // Each call returns the flag as it was before the call: off to on gives 0, on to on gives 1, on
  // to off gives 1, off to off gives 0.
  EXPECT_EQ(DRVCOM_NETWORK_ON(512), 0);
  EXPECT_EQ(DRVCOM_NETWORK_ON(512), 1);
  EXPECT_EQ(DRVCOM_NETWORK_OFF(512), 1);
  EXPECT_EQ(DRVCOM_NETWORK_OFF(512), 0);
  EXPECT_EQ(state().slots[100].active, 1);  // off keeps the port active
}

TEST_F(Handshake, PortsAreArmedOneAtATime) {
  for (int32_t p : {512, 513}) {
    DRVCOM_NETWORK_ON(p);
    MARLOW_READY(p);
  }
  // Port 513 (slot 101) is polled first, so it becomes pending and the listener is made. The poll
  // returns 0 because no caller is waiting.
  EXPECT_EQ(MARLOW_LOCAL_REQUEST(513), 0);
  EXPECT_EQ(state().pending_port, 101);
  EXPECT_NE(state().listener, kInvalidSocket);
  EXPECT_EQ(MARLOW_LOCAL_REQUEST(512), 0);
  EXPECT_EQ(state().pending_port, 101);  // the second waits
  // Marking the pending port busy clears pending. With Chameleon mode off, the listener stays open
  // for the next armed port.
  MARLOW_BUSY(513);
  EXPECT_EQ(state().pending_port, kNoPort);
  EXPECT_NE(state().listener, kInvalidSocket);  // kept without Chameleon mode
  EXPECT_EQ(MARLOW_LOCAL_REQUEST(512), 0);
  EXPECT_EQ(state().pending_port, 100);
  // Closing the pending port also clears pending.
  DRVCOM_CLOSEPORT(512);
  EXPECT_EQ(state().pending_port, kNoPort);
}

TEST_F(Handshake, ShutdownActsOnThePortAfterItsArgumentAndSkipsOneRequest) {
  DRVCOM_NETWORK_ON(512);
  MARLOW_READY(512);
  DRVCOM_NETWORK_ON(513);
  MARLOW_READY(513);
  MARLOW_LOCAL_REQUEST(512);
  ASSERT_EQ(state().pending_port, 100);
  // SHUTDOWNNODE(n) acts on port n+1, so 512 shuts port 513 (slot 101). Port 512 stays pending,
  // while 513 is made not ready and set to skip its next request.
  DRVCOM_SHUTDOWNNODE(512);  // port 513
  EXPECT_EQ(state().pending_port, 100);
  EXPECT_EQ(state().slots[101].ready, 0);
  EXPECT_EQ(state().slots[101].skip_request, 1);
  // Shutting the last active port removes the listener and the control window, and marks both the
  // start-up and the listener as needed again.
  DRVCOM_SHUTDOWNNODE(511);  // port 512: the last active port
  EXPECT_EQ(state().pending_port, kNoPort);
  const Slot& s = state().slots[100];
  EXPECT_EQ(s.ready + s.network_on + s.active + s.in_use, 0);
  EXPECT_EQ(state().listener, kInvalidSocket);
  EXPECT_TRUE(state().listener_needed);
  EXPECT_TRUE(state().startup_needed);
  EXPECT_EQ(state().control_window, nullptr);

  DRVCOM_NETWORK_ON(512);
  MARLOW_READY(512);
  // The shutdown left slot 100 to skip one request, so this poll returns 0 and changes nothing,
  // not even the start-up.
  EXPECT_EQ(MARLOW_LOCAL_REQUEST(512), 0);  // skipped without looking at anything
  EXPECT_EQ(state().pending_port, kNoPort);
  EXPECT_TRUE(state().startup_needed);
  EXPECT_EQ(MARLOW_LOCAL_REQUEST(512), 0);  // the second works: start-up, listener, pending
  EXPECT_EQ(state().pending_port, 100);
  EXPECT_NE(state().control_window, nullptr);
  EXPECT_NE(state().listener, kInvalidSocket);
}

TEST_F(Handshake, NumbersThatNameNoPortAreHarmlessToEveryExport) {
  // Found by fuzzing: shutting down "the port after" the largest number
  // overflowed (the sanitizer build stops on it).
  link_up(512);
  // The list avoids 98, 99, 511 and 512, because each of them, or the port after it, belongs to
  // the link. INT32_MIN and INT32_MAX test both ends of the "port after" step.
  for (int32_t p : {INT32_MIN, INT32_MIN + 1, -513, -2, 100, 300, 510, 612, 700, INT32_MAX - 1, INT32_MAX}) {
    DRVCOM_SHUTDOWNNODE(p);
    CLEAR_VALUES(p);
    MARLOW_BUSY(p);
    DRVCOM_CLOSEPORT(p);
    EXPECT_EQ(DRVCOM_NETWORK_OFF(p), 0) << p;
    EXPECT_EQ(MARLOW_LOCAL_REQUEST(p), 0) << p;
    EXPECT_EQ(HAS_MARLOW_ACCEPTED(p), 0) << p;
    EXPECT_EQ(REQUEST_LOCAL_CONNECT(p), -1) << p;
  }
  // After all these calls, the loop-back link between port 99 and slot 100 is intact.
  EXPECT_EQ(HAS_MARLOW_ACCEPTED(99), 1) << "the link is untouched";
  EXPECT_EQ(state().slots[100].in_use, 1);
}

TEST_F(Handshake, TheAddressTextIsClearedByEveryRequest) {
  platform::ScopedCapture boxes;
  // 256 does not fit in one byte of an IPv4 address, so the request is refused with -1 and one
  // error box.
  DRVCOM_SETIPADDRESS("256.1.1.1");
  EXPECT_EQ(REQUEST_LOCAL_CONNECT(512), -1);
  ASSERT_EQ(boxes.capture.boxes().size(), 1u);
  EXPECT_EQ(boxes.capture.boxes()[0].text, "The network address you entered is not a valid address.");
  EXPECT_EQ(boxes.capture.boxes()[0].caption, "Quillport");
  EXPECT_EQ(boxes.capture.boxes()[0].icon, platform::BoxIcon::Error);
  // The address text is cleared even though the request failed.
  EXPECT_EQ(address_text(), "");
  // A second attempt without a new address is a loop-back link.
  EXPECT_EQ(REQUEST_LOCAL_CONNECT(512), 99);
  // The second request made a loop-back link: the server slot shows kArrived and the client has no
  // socket.
  EXPECT_EQ(state().slots[100].link_state, kArrived);
  EXPECT_EQ(state().slots[99].socket, kInvalidSocket);
}

}  // namespace
}  // namespace corvane::netdrv
