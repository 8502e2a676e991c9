// The serial kind: open sequence, line parameters, flow and line controls,
// break, status, queue figures, device reads and writes, dump and close.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "linedrv/line/port_object.h"
#include "linedrv/line/serial_port.h"
#include "platform/clock.h"
#include "platform/serial_termios2.h"
#include "tests/linedrv/fake_serial_device.h"
#include "tests/support/scratch_dir.h"

namespace corvane::linedrv {
namespace {

using platform::SerialError;
using testing::FakeLine;
using testing::ScopedEnv;
using testing::ScopedFactory;
using testing::ScratchDir;

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("CORVANE_CONFIG_DIR", dir.path());
    for (int n = 1; n <= 4; ++n) env.set("CORVANE_COM" + std::to_string(n), std::nullopt);
  }
  void TearDown() override { run_port_exit_cleanup(); }

  // Opens line 0 on a fake device.
  PortObject* open_line(int32_t baud = 9600) {
    // Keeps the fake line behind /dev/ttyS0 so a test can set up and inspect the device under the
    // port.
    PortObject* p = make_serial_port(0, baud, 'N', 8, 1);
    line = fakes.factory.line("/dev/ttyS0");
    return p;
  }

  ScratchDir dir;
  ScopedEnv env;
  ScopedFactory fakes;
  std::shared_ptr<FakeLine> line;
};

TEST_F(SerialPortTest, OpenPreparesTheDeviceAndRaisesDtrAndRts) {
  PortObject* p = open_line(19200);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(p->status, kPortOk);
  EXPECT_EQ(p->line_number, 0);
  // The open sizes both device queues at 3000, which the queue-figure tests below rely on.
  EXPECT_EQ(line->rx_queue_size, 3000u);
  EXPECT_EQ(line->tx_queue_size, 3000u);
  // The device's event mask (0x1FF on the fake) is saved in the serial record, and the device is
  // left with mask 0.
  EXPECT_EQ(serial_record(p)->saved_event_mask, 0x1FFu);
  EXPECT_EQ(line->event_mask, 0u);
  const platform::SerialSettings& s = line->settings;
  EXPECT_TRUE(s.binary);
  EXPECT_FALSE(s.parity_check);
  EXPECT_FALSE(s.null_strip);
  EXPECT_EQ(s.xon_char, 17);
  EXPECT_EQ(s.xoff_char, 19);
  EXPECT_EQ(s.xon_limit, 1500);
  EXPECT_EQ(s.xoff_limit, 2000);
  EXPECT_EQ(s.eof_char, 0);
  EXPECT_EQ(s.event_char, 0);
  EXPECT_EQ(s.baud_rate, 19200u);
  EXPECT_EQ(s.byte_size, 8);
  EXPECT_EQ(s.parity, platform::kParityNone);
  EXPECT_EQ(s.stop_bits, platform::kOneStopBit);
  // The read interval is all ones and every total multiplier and constant is 0; the read tests
  // below expect a read to return at once with whatever is queued.
  EXPECT_EQ(line->timeouts.read_interval, 0xFFFFFFFFu);
  EXPECT_EQ(line->timeouts.read_total_multiplier, 0u);
  EXPECT_EQ(line->timeouts.read_total_constant, 0u);
  EXPECT_EQ(line->timeouts.write_total_multiplier, 0u);
  EXPECT_EQ(line->timeouts.write_total_constant, 0u);
  // The open raises DTR and RTS exactly once each.
  EXPECT_EQ(line->count_calls("dtr 1"), 1);
  EXPECT_EQ(line->count_calls("rts 1"), 1);
  EXPECT_EQ(serial_device_name(0), "\\\\.\\COM1");
  EXPECT_EQ(serial_device_name(255), "\\\\.\\COM256");
}

struct RefusalCase {
  SerialError error;
  int32_t status;
};

class OpenRefusalTest : public SerialPortTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refused open still returns a listed object, but that object has only the base operations.
// status_from_serial_error gives the same mapping when called directly.
TEST_P(OpenRefusalTest, MapsTheErrorClassAndKeepsTheObjectListed) {
  fakes.factory.refusals["/dev/ttyS0"] = GetParam().error;
  PortObject* p = make_serial_port(0, 9600, 'N', 8, 1);
  EXPECT_EQ(p->status, GetParam().status);
  EXPECT_TRUE(is_live_port(p));
  EXPECT_EQ(port_call(p, &PortOperations::modem_status), kNotSupported);  // base operations only
  EXPECT_EQ(status_from_serial_error(GetParam().error), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(ErrorMapping, OpenRefusalTest,
                         ::testing::Values(RefusalCase{SerialError::BadBaud, kBadBaud},
                                           RefusalCase{SerialError::BadByteSize, kBadDataSize},
                                           RefusalCase{SerialError::NoHardware, kNoHardware},
                                           RefusalCase{SerialError::NoMemory, kOutOfMemory},
                                           RefusalCase{SerialError::InUse, kDeviceInUse},
                                           RefusalCase{SerialError::InvalidDevice, kInvalidDevice},
                                           RefusalCase{SerialError::Other, kDeviceFailure}));

struct ParameterCase {
  int32_t baud;
  char parity;
  int32_t stop_bits;
  int32_t result;
  // The three device_ fields are what the fake device holds after the call, checked whether the
  // call succeeded or was refused.
  uint32_t device_baud;    // what the device holds afterwards
  uint8_t device_parity;
  uint8_t device_stop_bits;
};

class SetParametersTest : public SerialPortTest, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(SetParametersTest, AppliesOrRefuses) {
  const ParameterCase& c = GetParam();
  PortObject* p = open_line(9600);
  // The applied count is taken before the call, so a refusal can be shown to have sent no settings
  // to the device.
  size_t applied = line->applied.size();
  EXPECT_EQ(port_call(p, &PortOperations::set_parameters, c.baud, c.parity, int32_t{8}, c.stop_bits), c.result);
  EXPECT_EQ(p->status, c.result);
  if (c.result < 0) {
    EXPECT_EQ(line->applied.size(), applied) << "a refusal applies nothing";
  }
  EXPECT_EQ(line->settings.baud_rate, c.device_baud);
  EXPECT_EQ(line->settings.parity, c.device_parity);
  EXPECT_EQ(line->settings.stop_bits, c.device_stop_bits);
}

using platform::kOneStopBit;
using platform::kParityEven;
using platform::kParityMark;
using platform::kParityNone;
using platform::kParityOdd;
using platform::kParitySpace;
using platform::kTwoStopBits;

// Rates 0 and below are refused, and the device keeps 9600. As the table shows, asking for 128000
// leaves 130816 on the device and 256000 leaves 261888, while asking for either of those figures
// directly is refused with kBadBaud. Parity letters are taken in either case; stop bits must be 1
// or 2.
INSTANTIATE_TEST_SUITE_P(
    Table, SetParametersTest,
    ::testing::Values(
        ParameterCase{57600, 'N', 1, 0, 57600, kParityNone, kOneStopBit},
        ParameterCase{300, 'N', 1, 0, 300, kParityNone, kOneStopBit},
        ParameterCase{115200, 'N', 1, 0, 115200, kParityNone, kOneStopBit},
        ParameterCase{230400, 'N', 1, 0, 230400, kParityNone, kOneStopBit},
        ParameterCase{921600, 'N', 1, 0, 921600, kParityNone, kOneStopBit},
        ParameterCase{4000000, 'N', 1, 0, 4000000, kParityNone, kOneStopBit},
        ParameterCase{57601, 'N', 1, 0, 57601, kParityNone, kOneStopBit},
        ParameterCase{250000, 'N', 1, 0, 250000, kParityNone, kOneStopBit},
        ParameterCase{0, 'N', 1, kBadBaud, 9600, kParityNone, kOneStopBit},
        ParameterCase{-9600, 'N', 1, kBadBaud, 9600, kParityNone, kOneStopBit},
        ParameterCase{130816, 'N', 1, kBadBaud, 9600, kParityNone, kOneStopBit},
        ParameterCase{261888, 'N', 1, kBadBaud, 9600, kParityNone, kOneStopBit},
        ParameterCase{128000, 'N', 1, 0, 130816, kParityNone, kOneStopBit},
        ParameterCase{256000, 'N', 1, 0, 261888, kParityNone, kOneStopBit},
        ParameterCase{9600, 'e', 1, 0, 9600, kParityEven, kOneStopBit},
        ParameterCase{9600, 'E', 1, 0, 9600, kParityEven, kOneStopBit},
        ParameterCase{9600, 'o', 1, 0, 9600, kParityOdd, kOneStopBit},
        ParameterCase{9600, 'M', 1, 0, 9600, kParityMark, kOneStopBit},
        ParameterCase{9600, 's', 1, 0, 9600, kParitySpace, kOneStopBit},
        ParameterCase{9600, 'X', 1, kBadParity, 9600, kParityNone, kOneStopBit},
        ParameterCase{9600, 'N', 2, 0, 9600, kParityNone, kTwoStopBits},
        ParameterCase{9600, 'N', 3, kBadStopBits, 9600, kParityNone, kOneStopBit},
        ParameterCase{9600, 'N', 0, kBadStopBits, 9600, kParityNone, kOneStopBit}));

// A pty takes any rate: the rates of the kernel's table, the two of their
// own, and others through the rate-as-a-number interface. What the line
// holds after the open is read back from its other descriptor.
class PtyRateTest : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    env.set("CORVANE_CONFIG_DIR", dir.path());
    env.set("CORVANE_COM1", std::string(name));
  }
  void TearDown() override {
    run_port_exit_cleanup();
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  ScratchDir dir;
  ScopedEnv env;
  int master = -1, slave = -1;
};

TEST_P(PtyRateTest, TheLineOpensAtTheRateAskedFor) {
  const int32_t rate = GetParam();
  PortObject* p = make_serial_port(0, rate, 'N', 8, 1);
  ASSERT_EQ(p->status, kPortOk);
  platform::termios2_detail::KernelLine held;
  // The kernel's line settings are read back from the slave descriptor, and both speeds are
  // checked.
  ASSERT_TRUE(platform::termios2_detail::get_line(slave, &held));
  EXPECT_EQ(held.ospeed, static_cast<uint32_t>(rate));
  EXPECT_EQ(held.ispeed, static_cast<uint32_t>(rate));
}

INSTANTIATE_TEST_SUITE_P(Rates, PtyRateTest,
                         ::testing::Values(50, 9600, 57600, 115200, 230400, 460800, 921600, 3000000,
                                           4000000, 128000, 256000, 250000, 14400));

TEST_F(SerialPortTest, RefusedParityKeepsTheStoredRateForTheNextApply) {
  PortObject* p = open_line(9600);
  // The bad parity refuses the whole call, leaving the device at 9600. The 19200 rate and 7-bit
  // size are still stored, and the next apply, made here by xon_xoff_flow, sends them to the
  // device.
  EXPECT_EQ(port_call(p, &PortOperations::set_parameters, int32_t{19200}, 'X', int32_t{7}, int32_t{1}), kBadParity);
  EXPECT_EQ(line->settings.baud_rate, 9600u);
  port_call(p, &PortOperations::xon_xoff_flow, int32_t{0});
  EXPECT_EQ(line->settings.baud_rate, 19200u);
  EXPECT_EQ(line->settings.byte_size, 7);
}

// A rate the device cannot make fails, at open and later, and the line
// keeps what it had: the device's settings and the stored ones, which the
// next apply gives the device again. (31250 is beyond a 16550's divisors,
// 921600 above its top rate.)
TEST_F(SerialPortTest, ARateTheDeviceRefusesFailsAndChangesNothing) {
  for (int32_t rate : {31250, 921600}) {
    SCOPED_TRACE(rate);
    // The fake refuses this one rate. The open then answers kBadBaud, and no settings carrying the
    // rate ever reach the device.
    fakes.factory.refused_rates = {static_cast<uint32_t>(rate)};
    PortObject* refused = make_serial_port(0, rate, 'N', 8, 1);
    EXPECT_EQ(refused->status, kBadBaud) << "the open's result";
    line = fakes.factory.line("/dev/ttyS0");
    ASSERT_NE(line, nullptr);
    for (const platform::SerialSettings& s : line->applied) EXPECT_NE(s.baud_rate, static_cast<uint32_t>(rate));
    port_call(refused, &PortOperations::destroy);

    PortObject* p = open_line(19200);
    ASSERT_EQ(p->status, kPortOk);
    // A later refusal of the rate stores nothing from the call: after the next apply the device
    // still has 19200, 8 bits and no parity, with only XON/XOFF changed.
    EXPECT_EQ(port_call(p, &PortOperations::set_parameters, rate, 'E', int32_t{7}, int32_t{2}), kBadBaud);
    EXPECT_EQ(p->status, kBadBaud);
    EXPECT_EQ(line->settings.baud_rate, 19200u);
    EXPECT_EQ(line->settings.parity, platform::kParityNone);
    port_call(p, &PortOperations::xon_xoff_flow, int32_t{1});
    EXPECT_EQ(line->settings.baud_rate, 19200u) << "the refused rate is not asked for again";
    EXPECT_EQ(line->settings.byte_size, 8);
    EXPECT_TRUE(line->settings.out_x);
    port_call(p, &PortOperations::destroy);
  }
}

TEST_F(SerialPortTest, SetParametersReportsTheStickyStatusNotTheApply) {
  PortObject* p = open_line(9600);
  // The device now refuses every apply, yet set_parameters answers the status, which is still 0.
  line->refuse_settings = true;
  EXPECT_EQ(port_call(p, &PortOperations::set_parameters, int32_t{2400}, 'N', int32_t{8}, int32_t{1}), kPortOk);
  p->status = kReadShort;
  // Once the status holds kReadShort, set_parameters answers that instead.
  EXPECT_EQ(port_call(p, &PortOperations::set_parameters, int32_t{2400}, 'N', int32_t{8}, int32_t{1}), kReadShort);
}

TEST_F(SerialPortTest, FlowAndLineControlsChangeTheSettings) {
  PortObject* p = open_line();
  auto& s = line->settings;
  EXPECT_EQ(port_call(p, &PortOperations::xon_xoff_flow, int32_t{1}), 0);
  EXPECT_TRUE(s.out_x && s.in_x);
  EXPECT_EQ(port_call(p, &PortOperations::xon_xoff_flow, int32_t{0}), 0);
  EXPECT_FALSE(s.out_x || s.in_x);

  EXPECT_EQ(port_call(p, &PortOperations::rts_cts_flow, int32_t{1}), 0);
  EXPECT_TRUE(s.out_cts_flow);
  EXPECT_EQ(s.rts_control, platform::kControlHandshake);
  EXPECT_EQ(port_call(p, &PortOperations::rts_cts_flow, int32_t{0}), 0);
  EXPECT_FALSE(s.out_cts_flow);
  EXPECT_EQ(s.rts_control, platform::kControlDisable);
  // Turning RTS/CTS flow off also drops the RTS line.
  EXPECT_FALSE(line->rts);

  EXPECT_EQ(port_call(p, &PortOperations::dtr_dsr_flow, int32_t{1}), 0);
  EXPECT_TRUE(s.out_dsr_flow);
  EXPECT_EQ(s.dtr_control, platform::kControlHandshake);
  EXPECT_EQ(port_call(p, &PortOperations::dtr_dsr_flow, int32_t{0}), 0);
  EXPECT_FALSE(s.out_dsr_flow);
  // Turning DTR/DSR flow off also drops the DTR line.
  EXPECT_FALSE(line->dtr);

  EXPECT_EQ(port_call(p, &PortOperations::set_dtr, int32_t{1}), 0);
  EXPECT_TRUE(line->dtr);
  EXPECT_EQ(port_call(p, &PortOperations::set_rts, int32_t{1}), 0);
  EXPECT_TRUE(line->rts);
  EXPECT_EQ(port_call(p, &PortOperations::set_dtr, int32_t{0}), 0);
  EXPECT_FALSE(line->dtr);
}

TEST_F(SerialPortTest, RefusedFlowSettingsReportTheMappedErrorButDtrRtsDoNot) {
  PortObject* p = open_line();
  line->refuse_settings = true;
  // The flow controls go through the settings, so a refused apply gives them the mapped error
  // (here kBadDataSize) as both answer and status.
  line->settings_error = SerialError::BadByteSize;
  EXPECT_EQ(port_call(p, &PortOperations::xon_xoff_flow, int32_t{1}), kBadDataSize);
  EXPECT_EQ(p->status, kBadDataSize);
  EXPECT_EQ(port_call(p, &PortOperations::rts_cts_flow, int32_t{1}), kBadDataSize);
  EXPECT_EQ(port_call(p, &PortOperations::dtr_dsr_flow, int32_t{1}), kBadDataSize);
  p->status = 0;
  // DTR and RTS are set without an apply, so they answer 0 and leave the status at 0 even while
  // the device refuses settings.
  EXPECT_EQ(port_call(p, &PortOperations::set_dtr, int32_t{1}), 0);
  EXPECT_EQ(port_call(p, &PortOperations::set_rts, int32_t{1}), 0);
  EXPECT_EQ(p->status, 0);
}

// Idle hook with static counters, which each test resets: it counts its calls and, once stop_after
// is 0 or more, answers the negative -615 from that call on.
struct HookLog {
  static inline int calls = 0;
  static inline int stop_after = -1;
  static int32_t hook(PortObject*) {
    ++calls;
    return (stop_after >= 0 && calls >= stop_after) ? -615 : 0;
  }
};

TEST_F(SerialPortTest, SendBreakHoldsTheLineForTheTimeWhileCallingTheIdleHook) {
  platform::ManualClock clock;
  // The manual clock lets the break's wait be measured without real time passing.
  platform::set_clock(&clock);
  PortObject* p = open_line();
  HookLog::calls = 0;
  HookLog::stop_after = -1;
  p->idle_hook = HookLog::hook;
  uint32_t start = clock.tick_ms();
  EXPECT_EQ(port_call(p, &PortOperations::send_break, int32_t{250}), 0);
  // The wait lasts at least the 250 ms asked for and ends before 300 ms, with the idle hook called
  // more than once along the way.
  EXPECT_GE(clock.tick_ms() - start, 250u);
  EXPECT_LT(clock.tick_ms() - start, 300u);
  EXPECT_GT(HookLog::calls, 1);
  // The break is set once and cleared once.
  EXPECT_EQ(line->count_calls("break 1"), 1);
  EXPECT_EQ(line->count_calls("break 0"), 1);
  EXPECT_FALSE(line->in_break);

  // A negative hook answer ends the wait early; the break is still cleared.
  HookLog::calls = 0;
  HookLog::stop_after = 2;
  start = clock.tick_ms();
  // The 10000 ms break ends at the second hook call, well under 100 ms on the clock, and still
  // answers 0.
  EXPECT_EQ(port_call(p, &PortOperations::send_break, int32_t{10000}), 0);
  EXPECT_EQ(HookLog::calls, 2);
  EXPECT_LT(clock.tick_ms() - start, 100u);
  EXPECT_FALSE(line->in_break);
  platform::set_clock(nullptr);
}

TEST_F(SerialPortTest, LineStatusAccumulatesUntilCleared) {
  PortObject* p = open_line();
  line->pending_errors = platform::kErrFrame;
  EXPECT_EQ(port_call(p, &PortOperations::line_status), kLineFramingBit);
  line->pending_errors = platform::kErrOverrun | platform::kErrRxOver | platform::kErrTxFull;
  // The bits accumulate: framing stays set and overrun is added. Receive overflow and transmit
  // full add no bit of their own.
  EXPECT_EQ(port_call(p, &PortOperations::line_status), kLineFramingBit | kLineOverrunBit);
  line->pending_errors = platform::kErrBreak | platform::kErrParity;
  EXPECT_EQ(port_call(p, &PortOperations::line_status), 16 | 8 | 4 | 2);
  // Only clear_line_status empties the accumulated bits.
  EXPECT_EQ(port_call(p, &PortOperations::clear_line_status), 0);
  EXPECT_EQ(port_call(p, &PortOperations::line_status), 0);
  // Errors met by reads are collected too.
  line->pending_errors = platform::kErrParity;
  // Errors the device reports during a read are added to the same accumulated status.
  uint8_t b;
  port_call(p, &PortOperations::read_block, static_cast<void*>(&b), int32_t{1});
  EXPECT_EQ(port_call(p, &PortOperations::line_status), kLineParityBit);
}

TEST_F(SerialPortTest, ModemStatusIsTheDeviceBits) {
  PortObject* p = open_line();
  line->modem_bits = platform::kModemRing | platform::kModemCts;
  // The device's modem bits come back as they are; a vanished device gives kNoHardware instead.
  EXPECT_EQ(port_call(p, &PortOperations::modem_status), 64 | 16);
  line->vanished = true;
  EXPECT_EQ(port_call(p, &PortOperations::modem_status), kNoHardware);
}

TEST_F(SerialPortTest, ReadTakesWhatIsQueuedAndReportsShortReads) {
  PortObject* p = open_line();
  uint8_t buffer[16] = {};
  // With nothing queued, the read returns at once with 0 bytes and sets kReadShort.
  EXPECT_EQ(port_call(p, &PortOperations::read_block, static_cast<void*>(buffer), int32_t{10}), kReadShort);
  EXPECT_EQ(p->last_count, 0u);
  EXPECT_EQ(p->status, kReadShort) << "nothing queued: nothing comes, at once";

  line->receive("ABCD");
  EXPECT_EQ(port_call(p, &PortOperations::read_block, static_cast<void*>(buffer), int32_t{10}), kReadShort);
  EXPECT_EQ(p->last_count, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "ABCD");

  line->receive("0123456789xyz");
  // The status is reset first because it still holds kReadShort from the earlier short reads, and
  // a full read does not clear it.
  p->status = 0;
  EXPECT_EQ(port_call(p, &PortOperations::read_block, static_cast<void*>(buffer), int32_t{10}), kPortOk);
  EXPECT_EQ(p->last_count, 10u);
  EXPECT_EQ(p->status, 0);
  EXPECT_EQ(port_call(p, &PortOperations::read_char), 'x');
  line->receive(std::vector<uint8_t>{200});
  EXPECT_EQ(port_call(p, &PortOperations::read_char), 'y');
  EXPECT_EQ(port_call(p, &PortOperations::read_char), 'z');
  // ReadChar returns the byte as 0 to 255, so 200 stays positive; an empty queue gives kReadShort.
  EXPECT_EQ(port_call(p, &PortOperations::read_char), 200);
  EXPECT_EQ(port_call(p, &PortOperations::read_char), kReadShort);
}

TEST_F(SerialPortTest, WriteGivesTheDeviceOnlyWhatFitsItsQueue) {
  PortObject* p = open_line();
  line->drains = false;
  std::vector<uint8_t> data(5000, 'w');
  // The queue of 3000 is not draining, so only 3000 of the 5000 bytes are taken and the write
  // answers kWriteShort.
  EXPECT_EQ(port_call(p, &PortOperations::write_block, static_cast<const void*>(data.data()), int32_t{5000}),
            kWriteShort);
  EXPECT_EQ(p->last_count, 3000u);
  EXPECT_EQ(p->status, kWriteShort);
  EXPECT_EQ(line->output.size(), 3000u);
  EXPECT_EQ(port_call(p, &PortOperations::put_char, int32_t{'q'}), kWriteShort);

  line->out_queue = 1000;
  p->status = 0;
  // With 1000 bytes already queued, exactly 3000 - 1000 = 2000 fit, so the write is whole.
  EXPECT_EQ(port_call(p, &PortOperations::write_block, static_cast<const void*>(data.data()), int32_t{2000}),
            kPortOk);
  EXPECT_EQ(p->last_count, 2000u);
  EXPECT_EQ(port_call(p, &PortOperations::put_char, int32_t{'q'}), kWriteShort);
  line->out_queue = 0;
  // Only the low byte is sent: 'q' + 256 arrives as 'q'.
  EXPECT_EQ(port_call(p, &PortOperations::put_char, int32_t{'q' + 256}), kPortOk);
  EXPECT_EQ(line->output.back(), 'q');
}

TEST_F(SerialPortTest, QueueFiguresComeFromTheDevice) {
  PortObject* p = open_line();
  line->drains = false;
  line->out_queue = 1200;
  line->receive(std::string(700, 'r'));
  // The free figures are the queue size minus what is queued: 3000 - 1200 = 1800 to send and 3000
  // - 700 = 2300 to receive.
  EXPECT_EQ(port_call(p, &PortOperations::tx_free), 1800);
  EXPECT_EQ(port_call(p, &PortOperations::tx_used), 1200);
  EXPECT_EQ(port_call(p, &PortOperations::rx_free), 2300);
  EXPECT_EQ(port_call(p, &PortOperations::rx_used), 700);
  EXPECT_EQ(serial_device_tx_free(p), 1800);
  line->out_queue = 3500;
  // A queue count above 3000 gives 0 free, not a negative figure.
  EXPECT_EQ(port_call(p, &PortOperations::tx_free), 0);
  EXPECT_EQ(serial_device_tx_free(p), 0);
  // ClearTx purges the device once, after which the whole 3000 is free again.
  EXPECT_EQ(port_call(p, &PortOperations::clear_tx), 0);
  EXPECT_EQ(line->purges, 1);
  EXPECT_EQ(serial_device_tx_free(p), 3000);
  EXPECT_EQ(port_call(p, &PortOperations::peek_char), kNotSupported) << "no receive ring to look into";
}

TEST_F(SerialPortTest, DumpWritesTenLines) {
  PortObject* p = open_line(2400);
  line->drains = false;
  line->out_queue = 100;
  line->receive(std::string(20, 'r'));
  // In the expected dump, XonChar and XoffChar are printed in hex (17 and 19 as 11 and 13), and
  // the queue lines show 20/2980 and 100/2900 out of 3000.
  line->pending_errors = platform::kErrFrame | platform::kErrRxOver;
  line->modem_bits = platform::kModemCts | platform::kModemCarrier;
  port_call(p, &PortOperations::rts_cts_flow, int32_t{1});
  std::vector<std::string> lines;
  auto sink = [](void* context, const char* text) {
    static_cast<std::vector<std::string>*>(context)->push_back(text);
  };
  EXPECT_EQ(port_call(p, &PortOperations::dump, static_cast<LineSink>(sink), static_cast<void*>(&lines)), 0);
  const std::vector<std::string> expected = {
      "",
      "Port type:  MS Windows  DCB BaudRate: 2400    ByteSize: 8  Parity: 0",
      "StopBits: 0 fBinary: 1  fRtsControl: 2",
      "Parity: 0  OutCtsFlow: 1  OutDsrFlow: 0  DtrControl: 1  OutX: 0  InX: 0",
      "Null: 0  DtrControl: 1  RtsControl: 2  XonChar: 11  XoffChar: 13",
      "XonLim: 1500  XoffLim: 2000  EofChr: 00  EvtChr: 00",
      "RX count/free:    20/2980   TX count/free:   100/2900   BREAK/FE/OE/PE: 0100",
      "CE_BREAK:0  CE_FRAME:1  CE_MODE:0 CE_OVERRUN:0",
      "CE_RXOVER:1 CE_RXPARITY:0 CE_TXFULL:0  CTS/DSR/RI/CD: 1001",
      "8250:0000",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(SerialPortTest, CloseDropsDtrAndRtsAndClosesTheDevice) {
  PortObject* p = open_line();
  line->calls.clear();
  EXPECT_EQ(port_call(p, &PortOperations::destroy), 0);
  // Close drops DTR, then RTS, then closes the device, in that order.
  EXPECT_EQ(line->calls, (std::vector<std::string>{"dtr 0", "rts 0", "close"}));
  EXPECT_FALSE(is_live_port(p));

  PortObject* q = make_serial_port(1, 9600, 'N', 8, 1);
  auto second = fakes.factory.line("/dev/ttyS1");
  second->vanished = true;  // unplugged: the close is refused
  // When the close is refused the answer is kNoHardware, but the object is still taken off the
  // live list.
  EXPECT_EQ(port_call(q, &PortOperations::destroy), kNoHardware);
  EXPECT_FALSE(is_live_port(q));
}

TEST_F(SerialPortTest, HotConstructorTakesOverWithoutTouchingTheLine) {
  PortObject* p = make_hot_serial_port(42, 17);
  ASSERT_EQ(fakes.factory.adopted.size(), 1u);
  auto hot = fakes.factory.adopted[0];
  EXPECT_EQ(p->status, kPortOk);
  EXPECT_EQ(p->line_number, 42);
  EXPECT_EQ(hot->descriptor, 17);
  // No DTR, RTS or break calls are made: the queues, event mask and timeouts are prepared as at an
  // open, the settings are applied twice, and the line keeps its own rate.
  EXPECT_TRUE(hot->calls.empty()) << "no DTR, RTS or break";
  EXPECT_EQ(hot->rx_queue_size, 3000u);
  EXPECT_EQ(hot->event_mask, 0u);
  EXPECT_EQ(hot->timeouts.read_interval, 0xFFFFFFFFu);
  EXPECT_EQ(hot->timeouts.write_total_constant, 0u);
  EXPECT_EQ(hot->applied.size(), 2u) << "settings applied at preparation and once more";
  EXPECT_EQ(hot->settings.baud_rate, 9600u) << "the line's own rate stays";
  // Destroy answers 0 and leaves the adopted line open and untouched.
  EXPECT_EQ(port_call(p, &PortOperations::destroy), 0);
  EXPECT_FALSE(hot->closed);
  EXPECT_TRUE(hot->calls.empty());
  EXPECT_FALSE(is_live_port(p));

  // A descriptor of -1 gives kInvalidDevice, and that object still goes on the live list.
  PortObject* none = make_hot_serial_port(3, -1);
  EXPECT_EQ(none->status, kInvalidDevice);
  EXPECT_TRUE(is_live_port(none));
}

TEST_F(SerialPortTest, HotCloseOfALineThisDriverOpenedLeavesItOpen) {
  PortObject* p = open_line();
  line->calls.clear();
  // The hot close takes a line the driver opened itself off the list without closing it or
  // touching DTR and RTS.
  EXPECT_EQ(serial_hot_close(p), 0);
  EXPECT_FALSE(line->closed);
  EXPECT_TRUE(line->calls.empty());
  EXPECT_FALSE(is_live_port(p));
}

}  // namespace
}  // namespace corvane::linedrv
