// The port exports over fake serial devices: port numbers, opens and closes,
// polling and data operations, telnet node opens, and bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "corvane/linedrv.h"
#include "linedrv/front/driver_lifecycle.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/line/port_object.h"
#include "linedrv/line/port_table.h"
#include "linedrv/line/serial_port.h"
#include "linedrv/telnet/telnet_startup.h"
#include "platform/address_bridge.h"
#include "platform/clock.h"
#include "tests/linedrv/fake_serial_device.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/linedrv_seams.h"

namespace corvane::linedrv {
namespace {

using testing::FakeLine;
using testing::ScopedEnv;
using testing::ScopedFactory;
using testing::ScratchDir;

// Counts listener starts across one test. The starter returns 0, a successful start, so telnet
// opens go ahead.
int g_listener_starts = 0;
int count_listener_start() {
  ++g_listener_starts;
  return 0;
}

class DriverPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("CORVANE_CONFIG_DIR", dir.path());
    for (int n = 1; n <= 8; ++n) {
      env.set("CORVANE_COM" + std::to_string(n), std::nullopt);
      env.set("CORVANE_HOT_COM" + std::to_string(n), std::nullopt);
    }
    env.set("CORVANE_HOT_FD", std::nullopt);
    g_listener_starts = 0;
    set_listener_starter(count_listener_start);
    ASSERT_TRUE(load_driver());
  }
  void TearDown() override {
    unload_driver();
    // Runs after the unload to clean up at process exit. The file open hook is cleared last
    // because a successful serial open installs `shared_file_open`.
    run_port_exit_cleanup();
    set_listener_starter(nullptr);
    set_file_open_hook(nullptr);
  }
  // Returns the fake line most recently opened at "/dev/ttyS<n>", or null if no open reached that
  // path. Adopted hot lines are never found here.
  std::shared_ptr<FakeLine> line(int n) { return fakes.factory.line("/dev/ttyS" + std::to_string(n)); }

  ScratchDir dir;
  ScopedEnv env;
  ScopedFactory fakes;
};

// The low nine bits are the index: 256 + 3 gives 259, a telnet index, and 1024 + 7 gives 7. -1
// keeps 0x1FF, which is 511. Bit 512 marks a port with no device, so 512 + 4 has it and 511 does
// not.
TEST(PortNumbers, IndexAndFlags) {
  EXPECT_EQ(port_index(3), 3);
  EXPECT_EQ(port_index(256 + 3), 259);
  EXPECT_TRUE(is_telnet_index(port_index(256 + 3)));
  EXPECT_EQ(port_index(255), 255);
  EXPECT_EQ(port_index(1024 + 7), 7);  // bits 10-31 ignored
  EXPECT_EQ(port_index(-1), 511);
  EXPECT_TRUE(has_no_device(512 + 4));
  EXPECT_FALSE(has_no_device(511));
}

TEST_F(DriverPortsTest, NoDevicePortsOpenAtOnceAndAreNeverOpen) {
  // Every port here has the 512 bit, including telnet-numbered and high-index ones. Opens report
  // success at once, and every poll and data call returns 0.
  for (int32_t port : {512, 512 + 3, 512 + 256 + 9, 512 + 255}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(DRVCOM_OPENPORT(port, 9600), 1);
    EXPECT_EQ(DRVCOM_ASSIGN(1, 2, port, 9600), 1);
    EXPECT_EQ(DRVCOM_OPENPORTHOT(port, 1), 1);
    char buffer[8] = "abc";
    EXPECT_EQ(DRVCOM_CARRIER(port), 0);
    EXPECT_EQ(DRVCOM_RING(port), 0);
    EXPECT_EQ(DRVCOM_RECEIVE_READY(port), 0);
    EXPECT_EQ(DRVCOM_READCHAR(port), 0);
    EXPECT_EQ(DRVCOM_READBLOCK(port, 3, buffer), 0);
    EXPECT_EQ(DRVCOM_WRITEBLOCK(port, 3, buffer), 0);
    EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(port), 0);
    DRVCOM_CLOSEPORT(port);
    DRVCOM_CLOSEPORTHOT(port);
    DRVCOM_SHUTDOWNNODE(port);
  }
  EXPECT_TRUE(fakes.factory.opened.empty());
  EXPECT_TRUE(fakes.factory.adopted.empty());
  EXPECT_EQ(highest_node(), 0);
  EXPECT_EQ(port_record(3).owner_thread.load(), 0);
}

// A successful open writes ten backspaces through a 10-byte bridge mapping, then releases the
// mapping. It sets 8 data bits, no parity and one stop bit at the given rate. It also turns on CTS
// output flow with RTS handshake, turns DTR off and leaves XON/XOFF off.
TEST_F(DriverPortsTest, OpenWritesTenBackspacesAndSetsFlowControl) {
  EXPECT_EQ(DRVCOM_OPENPORT(3, 57600), 1);
  auto l = line(3);
  ASSERT_NE(l, nullptr) << "port 3 is the fourth serial device";
  EXPECT_EQ(l->written(), std::string(10, '\b'));
  EXPECT_EQ(platform::bridge_last_mapped_size(), 10u);
  EXPECT_EQ(platform::bridge_mappings_held(), 0);
  EXPECT_EQ(l->settings.baud_rate, 57600u);
  EXPECT_EQ(l->settings.parity, platform::kParityNone);
  EXPECT_EQ(l->settings.byte_size, 8);
  EXPECT_EQ(l->settings.stop_bits, platform::kOneStopBit);
  EXPECT_TRUE(l->settings.out_cts_flow);
  EXPECT_EQ(l->settings.rts_control, platform::kControlHandshake);
  EXPECT_FALSE(l->settings.out_dsr_flow);
  EXPECT_EQ(l->settings.dtr_control, platform::kControlDisable);
  EXPECT_FALSE(l->dtr) << "DTR/DSR flow off leaves DTR low";
  EXPECT_FALSE(l->settings.out_x || l->settings.in_x);
  // Only a successful open installs `shared_file_open`, as the refused-open test below confirms by
  // finding another hook.
  EXPECT_EQ(file_open_hook(), &shared_file_open);
  EXPECT_EQ(port_record(3).owner_thread.load(), current_thread_id32());
  EXPECT_EQ(port_record(3).serial_open.load(), 1);
}

// The first two arguments are ignored: -77 and 12345 change nothing. Assign returns whatever an
// open of its last two arguments would return, including 1 for a no-device port.
TEST_F(DriverPortsTest, AssignIsOpenOfItsLastTwoArguments) {
  EXPECT_EQ(DRVCOM_ASSIGN(-77, 12345, 2, 2400), 1);
  auto l = line(2);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->settings.baud_rate, 2400u);
  EXPECT_EQ(l->written(), std::string(10, '\b'));
  EXPECT_EQ(DRVCOM_ASSIGN(0, 0, 4, 0), 0) << "refused as the open refuses it";
  EXPECT_EQ(DRVCOM_ASSIGN(9, 9, 512 + 4, 115200), 1);
}

// The owner thread is recorded even when the device refuses to open. The record keeps the refused
// object with `kInvalidDevice`, `serial_open` stays 0 and no hook is installed. The next open
// replaces the object and answers carrier.
TEST_F(DriverPortsTest, ARefusedOpenLeavesTheLineClosedButRecordsTheOwner) {
  fakes.factory.refusals["/dev/ttyS1"] = platform::SerialError::InvalidDevice;
  EXPECT_EQ(DRVCOM_OPENPORT(1, 9600), 0);
  EXPECT_EQ(port_record(1).owner_thread.load(), current_thread_id32());
  EXPECT_EQ(port_record(1).serial_open.load(), 0);
  ASSERT_NE(port_record(1).port_object.load(), nullptr) << "the refused object stays referenced";
  EXPECT_EQ(port_record(1).port_object.load()->status, kInvalidDevice);
  EXPECT_EQ(DRVCOM_CARRIER(1), 0);
  EXPECT_EQ(file_open_hook() == &shared_file_open, false);

  // The next open replaces it.
  fakes.factory.refusals.clear();
  EXPECT_EQ(DRVCOM_OPENPORT(1, 9600), 1);
  EXPECT_EQ(DRVCOM_CARRIER(1), 1);
}

// Each rate reaches the device unchanged. The port is closed after each loop, so the next open
// finds the line free.
TEST_F(DriverPortsTest, TheRatesOfSerialDevicesAndUsbAdaptersOpen) {
  for (int32_t rate : {115200, 230400, 921600}) {
    EXPECT_EQ(DRVCOM_OPENPORT(0, rate), 1) << rate;
    ASSERT_NE(line(0), nullptr);
    EXPECT_EQ(line(0)->settings.baud_rate, static_cast<uint32_t>(rate));
    DRVCOM_CLOSEPORT(0);
  }
}

// At a refused rate, the device is opened but takes no backspaces. The next open at a rate it
// accepts closes that first device and opens a new one at 38400.
TEST_F(DriverPortsTest, AnOpenAtARefusedRateFreesTheDeviceForTheNextOpen) {
  fakes.factory.refused_rates = {921600};
  EXPECT_EQ(DRVCOM_OPENPORT(0, 921600), 0);
  auto first = line(0);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->output.empty()) << "no backspaces on a refused open";
  EXPECT_EQ(DRVCOM_OPENPORT(0, 38400), 1);
  EXPECT_TRUE(first->closed) << "the refused open's device was released";
  EXPECT_EQ(line(0)->settings.baud_rate, 38400u);
}

// Opening a line that is already open returns 0 and opens no second device. The first device keeps
// serving: all ten bytes of "still here" are read. A hot open of the same port is refused as well.
TEST_F(DriverPortsTest, ASecondOpenOfAnOpenLineFailsAndKeepsTheFirst) {
  ASSERT_EQ(DRVCOM_OPENPORT(0, 9600), 1);
  auto first = line(0);
  EXPECT_EQ(DRVCOM_OPENPORT(0, 9600), 0);
  EXPECT_EQ(fakes.factory.opened.size(), 1u);
  first->receive("still here");
  char buffer[32] = {};
  EXPECT_EQ(DRVCOM_READBLOCK(0, 32, buffer), 10);
  EXPECT_EQ(DRVCOM_OPENPORTHOT(0, 0), 0);
}

TEST_F(DriverPortsTest, HotOpenTakesTheNamedDescriptorWithoutBackspaces) {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Port 1 takes its descriptor from `CORVANE_HOT_COM2`: the variable's number is the port number
  // plus one.
  env.set("CORVANE_HOT_COM2", std::to_string(fd));
  EXPECT_EQ(DRVCOM_OPENPORTHOT(1, 77), 1);
  ASSERT_EQ(fakes.factory.adopted.size(), 1u);
  auto hot = fakes.factory.adopted[0];
  EXPECT_EQ(hot->descriptor, fd);
  EXPECT_TRUE(hot->output.empty()) << "a hot open writes no backspaces";
  // The second argument of the hot open, 77, becomes the port object's line number.
  EXPECT_EQ(port_record(1).port_object.load()->line_number, 77);
  EXPECT_TRUE(hot->settings.out_cts_flow) << "flow control as after an open";
  EXPECT_EQ(file_open_hook(), &shared_file_open);
  EXPECT_TRUE(fakes.factory.opened.empty());

  // Close leaves the line as it was: the object was made by the hot constructor.
  hot->calls.clear();
  DRVCOM_CLOSEPORT(1);
  EXPECT_FALSE(hot->closed);
  EXPECT_TRUE(hot->calls.empty());
  EXPECT_EQ(DRVCOM_CARRIER(1), 0);
  ::close(fd);
}

// With no descriptor named, the hot open fails but leaves an object with `kInvalidDevice`, which
// answers no carrier. Telnet indexes are refused for hot opens.
TEST_F(DriverPortsTest, HotOpenWithNothingNamedFails) {
  EXPECT_EQ(DRVCOM_OPENPORTHOT(6, 6), 0);
  ASSERT_NE(port_record(6).port_object.load(), nullptr);
  EXPECT_EQ(port_record(6).port_object.load()->status, kInvalidDevice);
  EXPECT_EQ(DRVCOM_CARRIER(6), 0);
  EXPECT_EQ(DRVCOM_OPENPORTHOT(256 + 6, 6), 0) << "telnet nodes are never opened hot";
}

// A close lowers DTR, then RTS, then closes the device, and clears both the object and
// `serial_open`. A second close finds nothing to do.
TEST_F(DriverPortsTest, CloseLowersDtrAndRtsAndClosesTheDevice) {
  ASSERT_EQ(DRVCOM_OPENPORT(0, 9600), 1);
  auto l = line(0);
  l->calls.clear();
  DRVCOM_NEW_CLOSEPORT(0);
  EXPECT_EQ(l->calls, (std::vector<std::string>{"dtr 0", "rts 0", "close"}));
  EXPECT_EQ(port_record(0).port_object.load(), nullptr);
  EXPECT_EQ(port_record(0).serial_open.load(), 0);
  EXPECT_EQ(DRVCOM_CARRIER(0), 0);
  DRVCOM_CLOSEPORT(0);  // closing a closed line does nothing
}

// A hot close of a line opened normally drops the port's object but makes no call on the device
// and leaves it open.
TEST_F(DriverPortsTest, HotCloseOfAnOpenedLineLeavesTheDeviceAsItWas) {
  ASSERT_EQ(DRVCOM_OPENPORT(0, 9600), 1);
  auto l = line(0);
  l->calls.clear();
  DRVCOM_CLOSEPORTHOT(0);
  EXPECT_FALSE(l->closed);
  EXPECT_TRUE(l->calls.empty());
  EXPECT_EQ(port_record(0).port_object.load(), nullptr);
  EXPECT_EQ(DRVCOM_RECEIVE_READY(0), 0);
}

// Carrier and ring follow the modem bits on every poll. Bytes come back as non-negative values, so
// 200 is not mistaken for the negative value that `READCHAR` returns on an empty queue.
TEST_F(DriverPortsTest, PollingFollowsTheModemLinesAndQueues) {
  ASSERT_EQ(DRVCOM_OPENPORT(0, 9600), 1);
  auto l = line(0);
  l->modem_bits = platform::kModemCarrier;
  EXPECT_EQ(DRVCOM_CARRIER(0), 1);
  EXPECT_EQ(DRVCOM_RING(0), 0);
  l->modem_bits = platform::kModemRing | platform::kModemCts;
  EXPECT_EQ(DRVCOM_CARRIER(0), 0);
  EXPECT_EQ(DRVCOM_RING(0), 1);
  EXPECT_EQ(DRVCOM_RECEIVE_READY(0), 0);
  l->receive(std::vector<uint8_t>{200, 7});
  EXPECT_EQ(DRVCOM_RECEIVE_READY(0), 1);
  EXPECT_EQ(DRVCOM_READCHAR(0), 200);
  EXPECT_EQ(DRVCOM_READCHAR(0), 7);
  EXPECT_EQ(DRVCOM_READCHAR(0), -8);
  EXPECT_EQ(DRVCOM_RECEIVE_READY(0), 0);
}

// The room is 3000 minus the device's output queue, with a floor of 0. A queue of 1000 gives 2000;
// a queue of 3500 gives 0, not a negative number.
TEST_F(DriverPortsTest, TransmitBytesAvailableIsTheDeviceQueueRoom) {
  ASSERT_EQ(DRVCOM_OPENPORT(0, 9600), 1);
  auto l = line(0);
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(0), 3000);
  l->drains = false;
  l->out_queue = 1000;
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(0), 2000);
  l->out_queue = 3500;
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(0), 0);
}

// The bridge maps the full requested count (10), even though only 4 bytes wait. A 5000-byte write
// maps 5000 but sends only the 3000 bytes of queue room. With the queue full, the next write sends
// nothing.
TEST_F(DriverPortsTest, BlocksMoveWhatIsThereAndMapTheirCount) {
  ASSERT_EQ(DRVCOM_OPENPORT(0, 9600), 1);
  auto l = line(0);
  l->output.clear();
  l->receive("four");
  char buffer[64] = {};
  EXPECT_EQ(DRVCOM_READBLOCK(0, 10, buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "four");
  EXPECT_EQ(platform::bridge_last_mapped_size(), 10u);
  EXPECT_EQ(platform::bridge_mappings_held(), 0);

  l->drains = false;
  std::vector<char> data(5000, 'd');
  EXPECT_EQ(DRVCOM_WRITEBLOCK(0, 5000, data.data()), 3000);
  EXPECT_EQ(platform::bridge_last_mapped_size(), 5000u);
  EXPECT_EQ(l->output.size(), 3000u);
  EXPECT_EQ(DRVCOM_WRITEBLOCK(0, 10, data.data()), 0) << "the queue is full";
}

// A zero count returns before any queue query, read or write reaches the device.
TEST_F(DriverPortsTest, CountZeroDoesNotTouchTheDevice) {
  ASSERT_EQ(DRVCOM_OPENPORT(0, 9600), 1);
  auto l = line(0);
  l->receive("x");
  int queries = l->queries, reads = l->reads, writes = l->writes;
  char buffer[4] = {};
  EXPECT_EQ(DRVCOM_READBLOCK(0, 0, buffer), 0);
  EXPECT_EQ(DRVCOM_WRITEBLOCK(0, 0, buffer), 0);
  EXPECT_EQ(l->queries, queries);
  EXPECT_EQ(l->reads, reads);
  EXPECT_EQ(l->writes, writes);
}

// Null buffers and negative counts return 0 and leave the five waiting bytes in place. `INT_MAX`
// is clamped to what waits (5) or to the queue room (3000). 0x7FFFFE00 has the 512 bit with index
// 0, so it is a no-device port. 255, 511 and 256 are indexes no open has touched.
TEST_F(DriverPortsTest, BadInputNeverCrashes) {
  ASSERT_EQ(DRVCOM_OPENPORT(0, 9600), 1);
  auto l = line(0);
  l->receive("12345");
  EXPECT_EQ(DRVCOM_READBLOCK(0, 10, nullptr), 0);
  EXPECT_EQ(DRVCOM_WRITEBLOCK(0, 10, nullptr), 0);
  char buffer[4096] = {};
  EXPECT_EQ(DRVCOM_READBLOCK(0, -1, buffer), 0);
  EXPECT_EQ(DRVCOM_WRITEBLOCK(0, INT_MIN, buffer), 0);
  EXPECT_EQ(l->input.size(), 5u);
  // A count far above what waits moves only what waits.
  EXPECT_EQ(DRVCOM_READBLOCK(0, INT_MAX, buffer), 5);
  l->output.clear();
  EXPECT_EQ(DRVCOM_WRITEBLOCK(0, INT_MAX, buffer), 3000);
  EXPECT_EQ(platform::bridge_mappings_held(), 0);
  for (int32_t port : {-1, INT_MAX, 0x7FFFFE00, 255, 511, 256}) {
    EXPECT_EQ(DRVCOM_READBLOCK(port, 10, buffer), 0);
    EXPECT_EQ(DRVCOM_CARRIER(port), 0);
    DRVCOM_CLOSEPORT(port);
  }
  // Bits 10 to 31 are ignored: INT_MIN addresses line 0.
  EXPECT_EQ(DRVCOM_CARRIER(INT_MIN), 1);
}

// Once the device vanishes, every poll, read and write returns 0, and `READCHAR` returns a
// negative value. Close still clears the record and leaves no live port.
TEST_F(DriverPortsTest, AVanishedDeviceAnswersNothingAndStillCloses) {
  ASSERT_EQ(DRVCOM_OPENPORT(0, 9600), 1);
  auto l = line(0);
  l->receive("lost");
  l->vanished = true;
  char buffer[16] = {};
  EXPECT_EQ(DRVCOM_CARRIER(0), 0);
  EXPECT_EQ(DRVCOM_RING(0), 0);
  EXPECT_EQ(DRVCOM_RECEIVE_READY(0), 0);
  EXPECT_LT(DRVCOM_READCHAR(0), 0);
  EXPECT_EQ(DRVCOM_READBLOCK(0, 16, buffer), 0);
  EXPECT_EQ(DRVCOM_WRITEBLOCK(0, 16, buffer), 0);
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(0), 0);
  DRVCOM_CLOSEPORT(0);
  EXPECT_EQ(port_record(0).port_object.load(), nullptr);
  EXPECT_EQ(live_port_count(), 0);
}

// Seconds since local midnight, with milliseconds dropped: 13:05:07 gives 13×3600 + 5×60 + 7 =
// 47107, and 23:59:59.999 gives 86399.
TEST_F(DriverPortsTest, TimeSecsCountsFromLocalMidnight) {
  platform::ManualClock clock({99, 7, 4, 13, 5, 7, 0});
  platform::set_clock(&clock);
  EXPECT_EQ(TIMESECS(), 47107);
  clock.set_local_time({100, 1, 1, 0, 0, 0, 0});
  EXPECT_EQ(TIMESECS(), 0);
  clock.set_local_time({100, 1, 1, 23, 59, 59, 999});
  EXPECT_EQ(TIMESECS(), 86399);
  platform::set_clock(nullptr);
}

// These values are fixed. `DRVCOM_ISNT` is only called to show that it returns.
TEST_F(DriverPortsTest, Constants) {
  EXPECT_EQ(GETDLLVERSION(), 5);
  EXPECT_EQ(SIZEOF_PORT(), 176);
  EXPECT_EQ(SIZEOF_WINDATA(), 20000);
  DRVCOM_ISNT();
}

// Opening telnet node 5 runs the start-up and raises the highest node to index + 1, which is 6. It
// makes both ring blocks, with byte 4095 of the transmit block zero. Reopening node 5 keeps its
// block, node 2 leaves the highest at 6, the listener starts once and no serial device is touched.
TEST_F(DriverPortsTest, TelnetNodeOpenRunsTheStartupAndRaisesTheHighestNode) {
  EXPECT_EQ(highest_node(), 0);
  EXPECT_EQ(DRVCOM_OPENPORT(256 + 5, 9600), 1);
  EXPECT_EQ(highest_node(), 6);
  EXPECT_EQ(telnet_node(5).open.load(), 1);
  ASSERT_NE(telnet_node(5).tx.block, nullptr);
  ASSERT_NE(telnet_node(5).rx.block, nullptr);
  EXPECT_EQ(telnet_node(5).tx.block[4095], 0);
  EXPECT_EQ(port_record(256 + 5).owner_thread.load(), current_thread_id32());
  EXPECT_EQ(telnet_config_path(), dir.path() + "/DRVTCPIP.INI");

  uint8_t* tx = telnet_node(5).tx.block;
  EXPECT_EQ(DRVCOM_OPENPORT(256 + 5, 9600), 1);
  EXPECT_EQ(telnet_node(5).tx.block, tx) << "a second open changes nothing";
  EXPECT_EQ(DRVCOM_OPENPORT(256 + 2, 9600), 1);
  EXPECT_EQ(highest_node(), 6);
  EXPECT_EQ(g_listener_starts, 1) << "the listener starts once per load";
  EXPECT_TRUE(fakes.factory.opened.empty());
}

// None of the three close exports affects a telnet node: it stays open with 4095 bytes of transmit
// room. Only `DRVCOM_SHUTDOWNNODE` frees the blocks, clears the owner and drops the room to 0. A
// later open makes new blocks.
TEST_F(DriverPortsTest, TelnetNodesIgnoreTheCloseExportsUntilShutDown) {
  ASSERT_EQ(DRVCOM_OPENPORT(256 + 3, 0), 1);
  DRVCOM_CLOSEPORT(256 + 3);
  DRVCOM_NEW_CLOSEPORT(256 + 3);
  DRVCOM_CLOSEPORTHOT(256 + 3);
  EXPECT_EQ(telnet_node(3).open.load(), 1);
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(256 + 3), 4095);
  EXPECT_EQ(DRVCOM_RECEIVE_READY(256 + 3), 0);

  DRVCOM_SHUTDOWNNODE(256 + 3);
  EXPECT_EQ(telnet_node(3).open.load(), 0);
  EXPECT_EQ(telnet_node(3).tx.block, nullptr);
  EXPECT_EQ(port_record(256 + 3).owner_thread.load(), 0);
  EXPECT_EQ(TRANSMIT_BYTES_AVAILABLE(256 + 3), 0);
  EXPECT_EQ(DRVCOM_RING(256 + 3), 0);
  // Opened again, it gets fresh ring blocks.
  EXPECT_EQ(DRVCOM_OPENPORT(256 + 3, 0), 1);
  EXPECT_NE(telnet_node(3).tx.block, nullptr);
  EXPECT_EQ(highest_node(), 4);
}

// Allowing 0 and then 1 allocations fails the first and then the second ring block. Each time, the
// node stays closed with no block; -1 lifts the limit. The highest node is still 10, because it is
// raised before allocation.
TEST_F(DriverPortsTest, ATelnetOpenWithoutRingMemoryFailsAndLeavesTheNodeClosed) {
  for (int allowed : {0, 1}) {
    fail_allocation_after(allowed);
    EXPECT_EQ(DRVCOM_OPENPORT(256 + 9, 0), 0);
    fail_allocation_after(-1);
    EXPECT_EQ(telnet_node(9).open.load(), 0);
    EXPECT_EQ(telnet_node(9).tx.block, nullptr);
    EXPECT_EQ(DRVCOM_RING(256 + 9), 0);
  }
  EXPECT_EQ(highest_node(), 10) << "raised before the blocks are made";
}

// On a serial line, shutdown clears only the owner. The device stays open and still answers
// carrier.
TEST_F(DriverPortsTest, ShutdownOfASerialLineOnlyClearsItsOwner) {
  ASSERT_EQ(DRVCOM_OPENPORT(0, 9600), 1);
  DRVCOM_SHUTDOWNNODE(0);
  EXPECT_EQ(port_record(0).owner_thread.load(), 0);
  EXPECT_EQ(DRVCOM_CARRIER(0), 1);
}

// After an unload, port exports refuse and open no device, but the version still answers.
TEST_F(DriverPortsTest, ARefusedLoadLeavesEveryExportInert) {
  unload_driver();
  EXPECT_EQ(DRVCOM_OPENPORT(512, 9600), 0);
  EXPECT_EQ(DRVCOM_OPENPORT(0, 9600), 0);
  EXPECT_TRUE(fakes.factory.opened.empty());
  EXPECT_EQ(GETDLLVERSION(), 5);
}

}  // namespace
}  // namespace corvane::linedrv
