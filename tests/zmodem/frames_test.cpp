// Zmodem frames read from a scripted line: header forms with their trailing
// bytes, the header search's limits (garbage, silence, CAN), data
// subpackets and ReadByte's cancel.
#include "linedrv/zmodem/frames.h"

#include <gtest/gtest.h>

#include <string>

#include "linedrv/engine/job_control.h"
#include "linedrv/engine/line_io.h"
#include "tests/zmodem/zmodem_test_support.h"

namespace corvane::linedrv::zmodem::testing {
namespace {

// The job under test reads on end B; the script is written from end A.
class ZmodemFrames : public ::testing::Test {
 protected:
  // The manual clock is installed before the job starts, so the job's timeouts run on it. The log
  // is cleared so that trace checks see only this test.
  void SetUp() override {
    platform::set_clock(&clock);
    receiver_log().clear();
    job.port = pair.b();
    job.kind = kKindZmodem;
    job.trace = receiver_trace;
    ASSERT_TRUE(start_job(job));
    peer.port = pair.a();
  }
  void TearDown() override {
    job.status = 0;  // nothing to cancel: the script is over
    cleanup(job);
    platform::set_clock(nullptr);
  }
  // All the scripted bytes are waiting on the line before the read begins; the ASSERT leaves only
  // this helper when it fails, not the test.
  void script(const std::string& bytes) { ASSERT_EQ(write_buffer(peer, bytes.data(), static_cast<int32_t>(bytes.size())), 0); }

  platform::ManualClock clock;
  PortPair pair{16384};
  ZmodemJob job;
  TransferJob peer;
};

// This header is sent after every case in HeaderReading to check that reading resumes at the next
// header.
const std::string kZrinitHex = header_bytes(kFormHex, kZrinit, {0, 8, 0, 39});

struct HeaderCase {
  const char* name;
  std::string line;
  int32_t result;      // frame type, or kBadHeader
  HeaderData data;
  const char* trace;   // a trace the read must give, or nullptr
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderReading : public ZmodemFrames, public ::testing::WithParamInterface<HeaderCase> {};

// A rejected header must leave job.status at 0 and must not eat any part of the good ZRINIT that
// follows.
TEST_P(HeaderReading, GivesTheTypeOrRejects) {
  const HeaderCase& c = GetParam();
  script(c.line);
  // With true, a bad header is returned as kBadHeader instead of the search going on to the next
  // one.
  const int32_t type = read_frame_header(job, true);
  EXPECT_EQ(type, c.result);
  if (c.result >= 0) {
    EXPECT_EQ(job.header, c.data);
  }
  if (c.trace != nullptr) {
    EXPECT_TRUE(receiver_log().contains(c.trace)) << c.trace;
  }
  EXPECT_EQ(job.status, 0);
  // Whatever happened, the next good header is read whole.
  script(kZrinitHex);
  EXPECT_EQ(read_frame_header(job, true), kZrinit);
}

// In the last case each CAN is followed by 'X', so the run of CAN never reaches five however many
// pairs pass.
const HeaderCase kHeaders[] = {
    {"HexWithCrLfXon", kZrinitHex, kZrinit, {0, 8, 0, 39}, nullptr},
    // lrzsz ends its ZHEX lines with LF with bit 8 set.
    {"HexWithHighBitLf", "**\x18" "B0100080027" "5775\r\x8a\x11", kZrinit, {0, 8, 0, 39}, nullptr},
    {"HexWithoutTrailer", "**\x18" "B0100080027" "5775", kZrinit, {0, 8, 0, 39}, nullptr},
    {"HexFollowedByAStrayByte", "**\x18" "B0100080027" "5775x", kBadHeader, {}, "ReadFrameHeader: Frame type -1"},
    {"HexBadCrc", "**\x18" "B0100080027" "5776\r\n", kBadHeader, {}, "ReadHexFrameHeaderData: bad CRC-16"},
    {"HexUpperCaseDigits", "**\x18" "B010008002F" "5775\r\n", kBadHeader, {}, nullptr},
    {"BinEscaped", header_bytes(kFormBin, kZrpos, {0x0d, 0x18, 0x11, 0x91}), kZrpos, {0x0d, 0x18, 0x11, 0x91}, nullptr},
    {"BinBadCrc", std::string("*\x18" "A\x09\x34\x12\x00\x00\x63\x68", 10), kBadHeader, {},
     "ReadBinaryHeaderData: bad CRC-16"},
    {"Bin32", header_bytes(kFormBin32, kZdata, position_data(123456)), kZdata, position_data(123456), nullptr},
    {"Bin32BadCrc", std::string("*\x18" "C\x0a\x00\x04\x00\x00\x60\x47\x9b\x8c", 12), kBadHeader, {},
     "ReadBinaryHeaderData: bad CRC-32"},
    // What sz sends before its first header, and stray pads, are passed over.
    {"GarbageAndStrayPads", "rz\r\x11*x**y" + kZrinitHex, kZrinit, {0, 8, 0, 39}, nullptr},
    {"UnknownForm", "*\x18Z", kBadHeader, {}, "ReadFrameHeader: Header Type Z"},
    {"UnprintableForm", "*\x18\x01", kBadHeader, {}, "ReadFrameHeader: Header Type <1>"},
    // Data full of escaped CAN passing by is not a cancel.
    {"EscapedCanRunsBeforeAHeader", std::string(400, 'x') + [] {
       std::string s;
       for (int i = 0; i < 50; ++i) s += "\x18X";
       return s;
     }() + kZrinitHex, kZrinit, {0, 8, 0, 39}, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Forms, HeaderReading, ::testing::ValuesIn(kHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

// One silent search waits at least 10 s and less than 11 s of manual time. It counts one
// consecutive error but leaves job.status at 0.
TEST_F(ZmodemFrames, SilenceEndsTheSearchAfterTenSecondsAndCountsAnError) {
  const uint32_t start = clock.tick_ms();
  EXPECT_EQ(read_frame_header(job, true), kNoHeaderStart);
  EXPECT_GE(clock.tick_ms() - start, 10000u);
  EXPECT_LT(clock.tick_ms() - start, 11000u);
  EXPECT_EQ(receiver_log().count("GetPad: timeout on ZPAD"), 1);
  EXPECT_EQ(job.consecutive_errors, 1);
  EXPECT_EQ(job.status, 0);
}

// Each silent search adds one error: the first nine return kNoHeaderStart, and the tenth reaches
// 10, returns kErrorLimit and sets job.status to it.
TEST_F(ZmodemFrames, TenErrorsInARowEndWithTheErrorLimit) {
  for (int i = 0; i < 9; ++i) EXPECT_EQ(read_frame_header(job, true), kNoHeaderStart);
  EXPECT_EQ(read_frame_header(job, true), kErrorLimit);
  EXPECT_EQ(job.status, kErrorLimit);
  EXPECT_EQ(job.consecutive_errors, 10);
}

// With false, neither the bad CRC nor a timeout returns, so the one bad header and nine timeouts
// make up the ten errors.
TEST_F(ZmodemFrames, WithoutReturnOnErrorTheSearchGoesOnToTheLimit) {
  script("**\x18" "B0100080027" "5776\r\n");  // bad, then silence
  EXPECT_EQ(read_frame_header(job, false), kErrorLimit);
  EXPECT_EQ(receiver_log().count("GetPad: timeout on ZPAD"), 9);
}

// Five CAN in a row set job.status to kCancelledByRemote, and the job answers with ten CAN and
// then ten backspaces.
TEST_F(ZmodemFrames, FiveCanEndTheRunAsCancelled) {
  script(std::string(5, '\x18'));
  EXPECT_EQ(read_frame_header(job, true), kCancelledByRemote);
  EXPECT_EQ(job.status, kCancelledByRemote);
  EXPECT_TRUE(receiver_log().contains("GetPad: Remote end sent 5-CAN"));
  // The cancel sequence went back.
  EXPECT_NE(pair.transcript(End::B).find(std::string(10, '\x18') + std::string(10, '\b')), std::string::npos);
}

// The search gives up after 4096 bytes without a header, leaving the other 904 of the 5000 bytes
// unread on the line.
TEST_F(ZmodemFrames, FourThousandGarbageBytesEndTheSearch) {
  script(std::string(5000, 'g'));
  EXPECT_EQ(read_frame_header(job, true), kNoHeaderStart);
  EXPECT_TRUE(receiver_log().contains("GetPad: Exceeded garbage count"));
  EXPECT_EQ(receiver_log().count("GetPad: incoming garbage"), 8);
  EXPECT_EQ(pair.waiting(End::B), 5000u - 4096u);
}

// The check type of a subpacket follows the form of the header before it: CRC-32 after ZBIN32 and
// CRC-16 after ZBIN. The data takes every byte value, so the escapes are tested too.
TEST_F(ZmodemFrames, SubpacketsAreCheckedWithTheHeadersCrc) {
  const std::string data = every_byte_value().substr(0, 1024);
  script(header_bytes(kFormBin32, kZdata, position_data(0)) + subpacket_bytes(data, kZcrcg, true));
  ASSERT_EQ(read_frame_header(job, true), kZdata);
  EXPECT_EQ(read_subpacket(job), kZcrcg);
  EXPECT_EQ(job.block_length, 1024);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(job.block.get()), 1024), data);
  EXPECT_TRUE(receiver_log().contains("ReadCrc32:  good CRC-32"));

  // After a ZBIN header the check is CRC-16; a CRC-32 one fails.
  script(header_bytes(kFormBin, kZdata, position_data(0)) + subpacket_bytes("abc", kZcrcw, false) +
         header_bytes(kFormBin, kZdata, position_data(0)) + subpacket_bytes("abc", kZcrcw, true));
  ASSERT_EQ(read_frame_header(job, true), kZdata);
  EXPECT_EQ(read_subpacket(job), kZcrcw);
  EXPECT_EQ(job.block_length, 3);
  ASSERT_EQ(read_frame_header(job, true), kZdata);
  // This CRC-32 subpacket is read with a CRC-16 check, so the read returns a negative value.
  EXPECT_LT(read_subpacket(job), 0);

  // A flipped data byte fails the CRC-32.
  std::string bad = subpacket_bytes("hello", kZcrce, true);
  bad[1] ^= 1;
  script(header_bytes(kFormBin32, kZdata, position_data(0)) + bad);
  ASSERT_EQ(read_frame_header(job, true), kZdata);
  // A data check failure comes back as kBadHeader.
  EXPECT_EQ(read_subpacket(job), kBadHeader);
  EXPECT_TRUE(receiver_log().contains("ReadCrc32: bad CRC-32"));
}

// 1024 data bytes pass in the test above, and 1025 are refused with kZmodemSubpacketTooLong
// without setting job.status.
TEST_F(ZmodemFrames, ASubpacketOverTheLimitIsRefused) {
  script(header_bytes(kFormBin32, kZdata, position_data(0)) + subpacket_bytes(std::string(1025, 'z'), kZcrcg, true));
  ASSERT_EQ(read_frame_header(job, true), kZdata);
  EXPECT_EQ(read_subpacket(job), kZmodemSubpacketTooLong);
  EXPECT_EQ(job.status, 0);
}

// The ZDLE and 'M' decode to 13; the five CAN after them end the next read with a cancel and set
// job.status.
TEST_F(ZmodemFrames, ReadByteEndsOnFiveCan) {
  script("\x18" "M" "\x18\x18\x18\x18\x18");
  EXPECT_EQ(read_byte(job), 13);
  EXPECT_EQ(read_byte(job), kCancelledByRemote);
  EXPECT_EQ(job.status, kCancelledByRemote);
  EXPECT_TRUE(receiver_log().contains("ReadByte: Remote end sent 5-CAN"));
}

// A read of a single byte gives up after at least 2.5 s and less than 2.6 s of manual time.
TEST_F(ZmodemFrames, ReadByteTimesOutAfterTwoAndAHalfSeconds) {
  const uint32_t start = clock.tick_ms();
  EXPECT_EQ(read_byte(job), kReadTimeout);
  EXPECT_GE(clock.tick_ms() - start, 2500u);
  EXPECT_LT(clock.tick_ms() - start, 2600u);
}

}  // namespace
}  // namespace corvane::linedrv::zmodem::testing
