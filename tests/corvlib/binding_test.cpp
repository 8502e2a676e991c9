// Start-up binding (every message in its order), driver selection and the
// pass-through operations of the port table.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/library_loader.h"
#include "tests/corvlib/corvlib_fixture.h"

namespace corvane::corvlib::testing {
namespace {

// A message box reduced to its text and caption, so expected lists compare by value; the
// operator<< below makes a failed comparison readable.
struct Box {
  std::string text, caption;
  bool operator==(const Box& o) const { return text == o.text && caption == o.caption; }
};

std::ostream& operator<<(std::ostream& os, const Box& b) { return os << b.caption << ": " << b.text; }

class Binding : public ::testing::Test {
 protected:
  // FakeWorld is shared by all tests, so each one starts from its reset state; TearDown removes
  // any load failures and hidden symbols a test set.
  void SetUp() override { FakeWorld::get().reset(); }
  void TearDown() override { platform::clear_library_faults(); }
  // Starts a fresh Library under capture, checks both start's answer and started() against
  // expect_ok, and returns the boxes shown, in their order.
  std::vector<Box> start(bool expect_ok) {
    platform::ScopedCapture capture;
    Library lib;
    EXPECT_EQ(lib.start(nullptr), expect_ok);
    EXPECT_EQ(lib.started(), expect_ok);
    std::vector<Box> out;
    for (const auto& b : capture.capture.boxes()) out.push_back({b.text, b.caption});
    return out;
  }
};

TEST_F(Binding, CompleteDriversStartSilently) { EXPECT_TRUE(start(true).empty()); }

// Only one box: start-up stops at the missing NETDRV, so the LINEDRV failure set here is never
// reported.
TEST_F(Binding, MissingNetdrvEndsStartUpBeforeLinedrv) {
  platform::fail_library_load("NETDRV.DLL");
  platform::fail_library_load("LINEDRV.DLL");  // never reached
  EXPECT_EQ(start(false), (std::vector<Box>{{"Cannot load or locate NETDRV.DLL", "Error"}}));
}

// Two missing NETDRV entries give a single out-of-date box with an empty caption and no box per
// entry, and start fails.
TEST_F(Binding, NetdrvLackingAnEntryIsOutOfDate) {
  platform::hide_library_symbol("NETDRV.DLL", "CLEAR_VALUES");
  platform::hide_library_symbol("NETDRV.DLL", "MARLOW_BUSY");
  EXPECT_EQ(start(false), (std::vector<Box>{{"NETDRV.DLL is out of date!", ""}}));
}

TEST_F(Binding, MissingLinedrvEndsStartUp) {
  platform::fail_library_load("LINEDRV.DLL");
  EXPECT_EQ(start(false), (std::vector<Box>{{"Cannot load or locate LINEDRV.DLL", "Error"}}));
}

// A missing LINEDRV entry is reported by its check number, then by the out-of-date box, yet start
// still succeeds.
TEST_F(Binding, LinedrvLackingTransmitBytesIsReportedAndKept) {
  platform::hide_library_symbol("LINEDRV.DLL", "TRANSMIT_BYTES_AVAILABLE");
  EXPECT_EQ(start(true), (std::vector<Box>{{"Error on 26", "Error"}, {"LINEDRV.DLL is out of date!", ""}}));
}

TEST_F(Binding, LinedrvMessagesFollowTheCheckNumbers) {
  // WINEXEC (check 30) is bound after SHUTDOWNNODE (check 31) but shown first.
  for (const char* name : {"DRVCOM_SHUTDOWNNODE", "DRVCOM_WINEXEC", "DRVCOM_OPENPORT", "SIZEOF_PORT"})
    platform::hide_library_symbol("LINEDRV.DLL", name);
  // Four hidden entries give four boxes in rising check number, and one out-of-date box closes the
  // list.
  EXPECT_EQ(start(true), (std::vector<Box>{{"Error on 1", "Error"},
                                            {"Error on 27", "Error"},
                                            {"Error on 30", "Error"},
                                            {"Error on 31", "Error"},
                                            {"LINEDRV.DLL is out of date!", ""}}));
}

// With these entries hidden, each wrapper answers 0 or does nothing instead of calling the driver,
// so the port's written bytes stay empty.
TEST_F(Binding, EmptyEntriesAreNeverCalled) {
  for (const char* name : {"DRVCOM_OPENPORT", "DRVCOM_CARRIER", "DRVCOM_WRITEBLOCK", "DRVCOM_SEND_FILES",
                           "DRVCOM_RECEIVE_FILES", "DRVCOM_CPS", "DRVCOM_READBLOCK"})
    platform::hide_library_symbol("LINEDRV.DLL", name);
  platform::ScopedCapture capture;
  Library lib;
  ASSERT_TRUE(lib.start(nullptr));
  // The port is added after start so that open_port reaches a port the fake world knows.
  FakeWorld::get().add_port(3);
  EXPECT_EQ(lib.open_port(3, 38400), 0);
  EXPECT_EQ(lib.carrier_detect(3), 0);
  EXPECT_EQ(lib.write_to_port(3, 1, "x"), 0);
  lib.write_all_to_port(3, 1, "x");
  EXPECT_EQ(lib.send_files(3, 1, ShortString("a.zip"), nullptr), 0);
  lib.receive_files(3, 1, ShortString(""), nullptr);
  EXPECT_EQ(lib.file_transfer_cps(3), 0);
  lib.send_frame_fast(3, 1, ShortString("x"));
  lib.receive_data(3);
  EXPECT_TRUE(FakeWorld::get().written(3).empty());
}

class PassThrough : public CorvlibTest {
 protected:
  // The names of the entries called on driver d, in the order they were called.
  std::vector<std::string> entries(Driver d) {
    std::vector<std::string> out;
    for (const auto& c : world().calls())
      if (c.driver == d) out.push_back(c.entry);
    return out;
  }
  static bool has(const std::vector<std::string>& v, const std::string& e) {
    return std::find(v.begin(), v.end(), e) != v.end();
  }
};

// Ports 0 and below answer 1 with no driver call and no port entry; 601 answers 0, also with no
// call and no box; kPort opens and gets an entry.
TEST_F(PassThrough, OpenPortZeroOrBelowAnswersOneAndTouchesNothing) {
  EXPECT_EQ(lib_.open_port(0, 38400), 1);
  EXPECT_EQ(lib_.open_port(-4, 38400), 1);
  EXPECT_EQ(lib_.existing_port(0), nullptr);
  EXPECT_TRUE(world().calls().empty());
  EXPECT_EQ(lib_.open_port(601, 38400), 0);
  EXPECT_TRUE(world().calls().empty());
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(lib_.open_port(kPort, 38400), 1);
  EXPECT_NE(lib_.existing_port(kPort), nullptr);
}

struct MaskCase {
  int32_t answer, expected;
};
class BooleanMask : public PassThrough, public ::testing::WithParamInterface<MaskCase> {};

// Each answer is masked to its low seven bits: 129 & 0x7F is 1 and 128 & 0x7F is 0, for carrier,
// acceptance and client request alike.
TEST_P(BooleanMask, CarrierAndAcceptanceKeepTheLowSevenBits) {
  world().set_answer(Driver::Line, "DRVCOM_CARRIER", GetParam().answer);
  world().set_answer(Driver::Net, "HAS_MARLOW_ACCEPTED", GetParam().answer);
  world().set_answer(Driver::Net, "MARLOW_LOCAL_REQUEST", GetParam().answer);
  EXPECT_EQ(lib_.carrier_detect(kPort), GetParam().expected);
  EXPECT_EQ(lib_.has_server_accepted(99), GetParam().expected);
  EXPECT_EQ(lib_.client_request(512), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Answers, BooleanMask,
                         ::testing::Values(MaskCase{1, 1}, MaskCase{129, 1}, MaskCase{128, 0}, MaskCase{0, 0}));

// output_queue_free asks whichever driver select_netdrv or select_linedrv last chose.
TEST_F(PassThrough, TransmitSpaceComesFromTheSelectedDriver) {
  world().set_answer(Driver::Line, "TRANSMIT_BYTES_AVAILABLE", 3000);
  world().set_answer(Driver::Net, "TRANSMIT_BYTES_AVAILABLE", 4999);
  EXPECT_EQ(lib_.output_queue_free(kPort), 3000);
  lib_.select_netdrv();
  EXPECT_EQ(lib_.output_queue_free(kPort), 4999);
  lib_.select_linedrv();
  EXPECT_EQ(lib_.output_queue_free(kPort), 3000);
  // The low 16 bits, signed.
  world().set_answer(Driver::Line, "TRANSMIT_BYTES_AVAILABLE", 0x1FFFF);
  // The low 16 bits of 0x1FFFF are 0xFFFF, which as a signed 16-bit value is -1.
  EXPECT_EQ(lib_.output_queue_free(kPort), -1);
}

// After select_netdrv, open, close and ring go to NETDRV, while send_files and num_files still go
// to LINEDRV; the file name reaches the driver as text.
TEST_F(PassThrough, SelectingNetdrvSwapsPortEntriesButKeepsTransferEntries) {
  lib_.select_netdrv();
  lib_.open_port(kPort, 38400);
  lib_.close_port(kPort);
  lib_.ring_detect(kPort);
  EXPECT_EQ(lib_.send_files(kPort, 4, ShortString("C:\\A.ZIP"), nullptr), 0);
  lib_.num_files(kPort);
  const auto net = entries(Driver::Net);
  const auto line = entries(Driver::Line);
  EXPECT_TRUE(has(net, "DRVCOM_OPENPORT"));
  EXPECT_TRUE(has(net, "DRVCOM_CLOSEPORT"));
  EXPECT_TRUE(has(net, "DRVCOM_RING"));
  EXPECT_TRUE(has(line, "DRVCOM_SEND_FILES"));
  EXPECT_TRUE(has(line, "DRVCOM_NUM_FILES_SENT"));
  EXPECT_FALSE(has(line, "DRVCOM_OPENPORT"));
  EXPECT_EQ(world().texts(), std::vector<std::string>{"C:\\A.ZIP"});
}

// network uses NETDRV even without select_netdrv: on calls NETWORK_ON then MARLOW_READY, off calls
// NETWORK_OFF then MARLOW_BUSY.
TEST_F(PassThrough, NetworkAlwaysCallsNetdrvInOrder) {
  lib_.network(512, 1);
  lib_.network(512, 0);
  EXPECT_EQ(entries(Driver::Net),
            (std::vector<std::string>{"DRVCOM_NETWORK_ON", "MARLOW_READY", "DRVCOM_NETWORK_OFF", "MARLOW_BUSY"}));
  EXPECT_TRUE(entries(Driver::Line).empty());
}

// request_server_connect returns the driver's answer unchanged, negative answers included;
// set_ip_address passes its text through.
TEST_F(PassThrough, HandshakeReturnsTheDriversAnswers) {
  world().set_answer(Driver::Net, "REQUEST_LOCAL_CONNECT", 99);
  EXPECT_EQ(lib_.request_server_connect(0), 99);
  world().set_answer(Driver::Net, "REQUEST_LOCAL_CONNECT", -1);
  EXPECT_EQ(lib_.request_server_connect(612), -1);
  lib_.set_ip_address(ShortString("127.0.0.1"));
  EXPECT_EQ(world().texts(), std::vector<std::string>{"127.0.0.1"});
}

// Unlike carrier and acceptance, these answers keep values above 127.
TEST_F(PassThrough, MultiFileResultsAreReturnedUnmasked) {
  world().set_answer(Driver::Line, "DRVCOM_NUM_FILES_SENT", 3);
  world().set_answer(Driver::Line, "DRVCOM_NUM_BYTES_SENT", 123456);
  world().set_answer(Driver::Line, "DRVCOM_CPS", 2900);
  world().set_answer(Driver::Line, "DRVCOM_ABORT_TRANSFER", 200);
  EXPECT_EQ(lib_.num_files(1), 3);
  EXPECT_EQ(lib_.num_bytes(1), 123456);
  EXPECT_EQ(lib_.file_transfer_cps(1), 2900);
  EXPECT_EQ(lib_.file_abort_transfer(1), 200);
}

TEST_F(PassThrough, ReadAndWritePassStraightThrough) {
  world().inject(kPort, bytes("hello"));
  EXPECT_EQ(lib_.data_ready(kPort), 1);
  // get_char takes one byte, so the read below asks for 8 and gets the remaining four, "ello"; the
  // zeroed buffer lets EXPECT_STREQ find the end.
  EXPECT_EQ(lib_.get_char(kPort), 'h');
  char buf[8] = {};
  EXPECT_EQ(lib_.read_from_port(kPort, 8, buf), 4);
  EXPECT_STREQ(buf, "ello");
  EXPECT_EQ(lib_.write_to_port(kPort, 3, "abc"), 3);
  // With room for only 2 bytes, just "de" is written, so the port holds "abcde".
  world().set_space(kPort, 2);
  EXPECT_EQ(lib_.write_to_port(kPort, 3, "def"), 2);  // once; may write less
  EXPECT_EQ(world().written(kPort), bytes("abcde"));
}

}  // namespace
}  // namespace corvane::corvlib::testing
