// Port objects: base operations, the error object, the live list and its
// exit clean-up, and the modem-status tests.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/line/port_object.h"
#include "linedrv/line/serial_port.h"
#include "tests/linedrv/fake_serial_device.h"
#include "tests/linedrv/test_support.h"
#include "tests/support/linedrv_seams.h"

namespace corvane::linedrv {
namespace {

using testing::ScopedEnv;
using testing::ScopedFactory;
using testing::ScratchDir;

// Line sink handed to the dump operation: the context is taken as a vector of strings, and each
// line the dump produces is appended to it in order, so a test can compare the whole output at
// once.
void collect(void* context, const char* line) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// Each test gets its own scratch config directory and has CORVANE_COM1 to CORVANE_COM4 unset, so
// line n opens /dev/ttySn on the fake factory, as the tests below expect. The factory fake
// replaces real devices for the test's lifetime.
class PortObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("CORVANE_CONFIG_DIR", dir.path());
    for (int n = 1; n <= 4; ++n) env.set("CORVANE_COM" + std::to_string(n), std::nullopt);
  }
  void TearDown() override {
    // Passing -1 switches off injected allocation failure, so a test that stopped between arming
    // and disarming it cannot leave the clean-up below failing its own allocations.
    fail_allocation_after(-1);
    // Destroys every object still on the live list, so objects a test leaves open do not carry
    // over into the next test's live count or list head.
    run_port_exit_cleanup();
  }
  ScratchDir dir;
  ScopedEnv env;
  ScopedFactory fakes;
};

TEST_F(PortObjectTest, BaseOperationsAnswerNotSupportedAndSetTheStatus) {
  // A base object has only the default operations, so every call below lands in a default.
  PortObject* p = new_port_object(7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->line_number, 7);
  uint8_t byte = 0;
  // The answers are collected in a fixed order; on failure, the index printed with the mismatch is
  // the position of the operation in this list.
  const std::vector<int32_t> answers = {
      port_call(p, &PortOperations::read_char),
      port_call(p, &PortOperations::peek_char),
      port_call(p, &PortOperations::put_char, int32_t{65}),
      port_call(p, &PortOperations::set_parameters, int32_t{9600}, 'N', int32_t{8}, int32_t{1}),
      port_call(p, &PortOperations::xon_xoff_flow, int32_t{1}),
      port_call(p, &PortOperations::rts_cts_flow, int32_t{1}),
      port_call(p, &PortOperations::dtr_dsr_flow, int32_t{1}),
      port_call(p, &PortOperations::set_dtr, int32_t{1}),
      port_call(p, &PortOperations::set_rts, int32_t{1}),
      port_call(p, &PortOperations::tx_free),
      port_call(p, &PortOperations::tx_used),
      port_call(p, &PortOperations::rx_free),
      port_call(p, &PortOperations::rx_used),
      port_call(p, &PortOperations::clear_tx),
      port_call(p, &PortOperations::write_block, static_cast<const void*>(&byte), int32_t{1}),
      port_call(p, &PortOperations::read_block, static_cast<void*>(&byte), int32_t{1}),
      port_call(p, &PortOperations::send_break, int32_t{10}),
      port_call(p, &PortOperations::modem_status),
      port_call(p, &PortOperations::line_status),
      port_call(p, &PortOperations::clear_line_status),
      port_call(p, &PortOperations::hold_input, int32_t{1}),
  };
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], kNotSupported) << "operation " << i;
  // The status holds the answer of the last operation called, here the default kNotSupported.
  EXPECT_EQ(p->status, kNotSupported);
  port_clear_error(p);
  EXPECT_EQ(p->status, kPortOk);

  std::vector<std::string> lines;
  // Even the default dump writes one explanatory line to the sink before answering kNotSupported.
  EXPECT_EQ(port_call(p, &PortOperations::dump, static_cast<LineSink>(collect), static_cast<void*>(&lines)),
            kNotSupported);
  EXPECT_EQ(lines, std::vector<std::string>{"\nPort dump not supported for this driver\n"});

  EXPECT_TRUE(is_live_port(p));
  // Destroy answers kPortOk and takes the object off the live list, after which the pointer must
  // not be used again.
  EXPECT_EQ(port_call(p, &PortOperations::destroy), kPortOk);
  EXPECT_FALSE(is_live_port(p));
}

TEST_F(PortObjectTest, AnEmptySlotAnswersNotSupported) {
  PortObject* p = new_port_object(1);
  // A null slot is treated as an operation not provided: port_call answers kNotSupported itself
  // instead of calling through the null pointer.
  p->ops.set_parameters = nullptr;  // "not provided"
  EXPECT_EQ(port_call(p, &PortOperations::set_parameters, int32_t{9600}, 'N', int32_t{8}, int32_t{1}),
            kNotSupported);
  free_port_object(p);
}

TEST_F(PortObjectTest, OutOfMemoryGivesTheSharedErrorObject) {
  // Both failure points must end the same way, so a record allocated before the second allocation
  // failed is neither returned nor left on the live list.
  for (int allowed : {0, 1}) {  // the record, then the device record
    SCOPED_TRACE(allowed);
    int before = live_port_count();
    fail_allocation_after(allowed);
    PortObject* p = make_serial_port(0, 9600, 'N', 8, 1);
    // Disarmed at once, so only the constructor's allocations are refused and nothing the
    // assertions do is affected.
    fail_allocation_after(-1);
    EXPECT_EQ(p, error_port_object());
    EXPECT_EQ(p->status, kOutOfMemory);
    EXPECT_EQ(p->line_number, -1);
    EXPECT_EQ(p->device_data, nullptr);
    EXPECT_FALSE(is_live_port(p));
    // With allowed = 1 the port record was allocated; an unchanged count shows it was not left
    // listed when the device record failed.
    EXPECT_EQ(live_port_count(), before);
    // No device was opened in either case, so allocation comes before the open and a failed
    // allocation has nothing to close.
    EXPECT_TRUE(fakes.factory.opened.empty());
    // Never freed: Destroy leaves it standing.
    port_call(p, &PortOperations::destroy);
    EXPECT_EQ(error_port_object()->status, kOutOfMemory);
  }
  PortObject* hot = nullptr;
  fail_allocation_after(0);
  // The hot constructor falls back to the same shared error object when its first allocation
  // fails.
  hot = make_hot_serial_port(3, 5);
  fail_allocation_after(-1);
  EXPECT_EQ(hot, error_port_object());
}

// Every line whose open runs out of memory gets the one error object, and
// the host's threads of several lines may use it at once: handing it out and
// calling its operations leave it as it was given out.
TEST_F(PortObjectTest, TheSharedErrorObjectStaysAsGivenOut) {
  PortObject* e = error_port_object();
  EXPECT_EQ(port_call(e, &PortOperations::set_dtr, int32_t{1}), kNotSupported);
  EXPECT_EQ(e->status, kOutOfMemory) << "an operation's answer is not kept in the shared object";
  // Clearing the error is refused on the shared object as well: it keeps kOutOfMemory, which is
  // what marks it for every caller.
  port_clear_error(e);
  EXPECT_EQ(e->status, kOutOfMemory);

  // Four threads each run 2000 rounds of hand-out, read, clear and destroy on the shared object;
  // any change one thread sees is counted in wrong.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 2000; ++i) {
        PortObject* p = error_port_object();
        if (p->status != kOutOfMemory || p->line_number != -1 || p->device_data != nullptr) ++wrong;
        if (port_call(p, &PortOperations::read_char) != kNotSupported) ++wrong;
        port_clear_error(p);
        if (port_call(p, &PortOperations::destroy) != kPortOk) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(error_port_object(), e);
  EXPECT_FALSE(is_live_port(e));
}

TEST_F(PortObjectTest, ExitCleanupDestroysAllClosingOnlyDevicesItOpened) {
  PortObject* opened = make_serial_port(0, 9600, 'N', 8, 1);
  PortObject* refused = nullptr;
  fakes.factory.refusals["/dev/ttyS1"] = platform::SerialError::InUse;
  refused = make_serial_port(1, 9600, 'N', 8, 1);
  PortObject* hot = make_hot_serial_port(2, 99);
  // A plain base object with no device, made last, so it is expected at the head of the list.
  PortObject* plain = new_port_object(9);
  ASSERT_EQ(opened->status, kPortOk);
  ASSERT_EQ(refused->status, kDeviceInUse);
  ASSERT_EQ(hot->status, kPortOk);
  EXPECT_TRUE(port_exit_cleanup_registered());
  EXPECT_EQ(live_ports_head(), plain);  // newest at the head
  EXPECT_GE(live_port_count(), 4);

  run_port_exit_cleanup();

  EXPECT_EQ(live_port_count(), 0);
  EXPECT_EQ(live_ports_head(), nullptr);
  auto line = fakes.factory.line("/dev/ttyS0");
  ASSERT_NE(line, nullptr);
  // The device the driver opened is closed, with DTR and RTS dropped first.
  EXPECT_TRUE(line->closed);
  EXPECT_FALSE(line->dtr);
  EXPECT_FALSE(line->rts);
  ASSERT_EQ(fakes.factory.adopted.size(), 1u);
  // The adopted line is left open with DTR and RTS still up: the exit clean-up closes only the
  // devices this driver opened itself.
  EXPECT_FALSE(fakes.factory.adopted[0]->closed);
  EXPECT_TRUE(fakes.factory.adopted[0]->dtr);
  EXPECT_TRUE(fakes.factory.adopted[0]->rts);
}

// bits is the modem status the fake device reports; the other four fields are the answers expected
// from the four tests. Each test returns its own bit's value or 0, not 1.
struct ModemCase {
  uint32_t bits;
  int32_t carrier, ring, dsr, cts;
};

class ModemTestsTest : public PortObjectTest, public ::testing::WithParamInterface<ModemCase> {};

TEST_P(ModemTestsTest, EachTestAnswersItsBit) {
  PortObject* p = make_serial_port(0, 9600, 'N', 8, 1);
  fakes.factory.line("/dev/ttyS0")->modem_bits = GetParam().bits;
  EXPECT_EQ(carrier_test(p), GetParam().carrier);
  EXPECT_EQ(ring_test(p), GetParam().ring);
  EXPECT_EQ(dsr_test(p), GetParam().dsr);
  EXPECT_EQ(cts_test(p), GetParam().cts);
}

// For example 64 | 16 = 80 gives ring 64 and cts 16, with carrier and dsr 0, while 0xF0 sets all
// four.
INSTANTIATE_TEST_SUITE_P(Bits, ModemTestsTest,
                         ::testing::Values(ModemCase{0, 0, 0, 0, 0}, ModemCase{0xF0, 128, 64, 32, 16},
                                           ModemCase{128, 128, 0, 0, 0}, ModemCase{64 | 16, 0, 64, 0, 16}));

TEST_F(PortObjectTest, ModemTestsPassANegativeStatusThrough) {
  PortObject* p = make_serial_port(0, 9600, 'N', 8, 1);
  // A vanished device makes the modem status fail, and the tests return that negative status
  // instead of reading bits from it.
  fakes.factory.line("/dev/ttyS0")->vanished = true;
  EXPECT_EQ(carrier_test(p), kNoHardware);
  // The receive-empty test passes the same negative status through from its queue figure.
  EXPECT_EQ(receive_empty_test(p), kNoHardware);
  PortObject* base = new_port_object(3);
  // On a base object the carrier test returns the default kNotSupported.
  EXPECT_EQ(carrier_test(base), kNotSupported);
}

TEST_F(PortObjectTest, ReceiveEmptyTestFollowsRxUsed) {
  PortObject* p = make_serial_port(0, 9600, 'N', 8, 1);
  // 1 while the receive queue is empty; a single byte on the device turns it to 0.
  EXPECT_EQ(receive_empty_test(p), 1);
  fakes.factory.line("/dev/ttyS0")->receive("x");
  EXPECT_EQ(receive_empty_test(p), 0);
}

}  // namespace
}  // namespace corvane::linedrv
