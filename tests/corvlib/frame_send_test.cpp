// Sending frames: the wire format, the check value, the reliable send's
// attempts and answer wait, and the fast send.
#include <gtest/gtest.h>

#include <thread>

#include "platform/message_loop.h"
#include "tests/corvlib/corvlib_fixture.h"

namespace corvane::corvlib::testing {
namespace {

TEST(FrameCheckValue, CoversSequenceLowCommandBytesLengthAndData) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(frame_check_value(1, 5, abc, 3), 0x2E6AAD39u);
  // The two high command bytes are not covered.
  EXPECT_EQ(frame_check_value(1, 5 + (7 << 16) + (3 << 24), abc, 3), 0x2E6AAD39u);
  EXPECT_NE(frame_check_value(1, 5 + (1 << 8), abc, 3), 0x2E6AAD39u);
  EXPECT_NE(frame_check_value(2, 5, abc, 3), 0x2E6AAD39u);
}

TEST(FrameCheckValue, IsTheReflectedCrc32WithoutInversions) {
  // Standard CRC-32 of "123456789" is CBF43926 with init and final inversion;
  // without both it is this value.
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc32_update(0, digits, 9), 0x2DFD2D88u);
}

TEST(FrameCheckValue, EveryLengthAndSplitGivesTheBytewiseValue) {
  // The definition, one bit at a time.
  auto by_bits = [](uint32_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc;
  };
  uint8_t data[300];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = uint8_t(i * 37 + 11);
  for (size_t n = 0; n <= sizeof data; ++n) {
    const size_t split = n / 3;
    EXPECT_EQ(crc32_update(crc32_update(0x12345678u, data, split), data + split, n - split),
              by_bits(0x12345678u, data, n))
        << n;
  }
}

class FrameSend : public CorvlibTest {};

// A window whose message brings the peer's answer, as a program's own
// socket handler would.
platform::LResult answering_proc(platform::Hwnd w, uint32_t m, platform::WParam wp, platform::LParam lp) {
  if (m == platform::kMsgUser) FakeWorld::get().inject(int32_t(lp), answer_bytes('A', uint8_t(wp)));
  return platform::default_window_proc(w, m, wp, lp);
}

// The program's messages run while a frame waits for its answer: one posted
// before the send, by this thread or another, is dispatched within the wait,
// and the answer it brings ends the wait at once.
TEST_F(FrameSend, MessagesPostedBeforeTheSendAreDispatchedByItsWait) {
  platform::register_window_class("CorvlibAnswering", &answering_proc);
  const platform::Hwnd w = platform::create_window("CorvlibAnswering");
  ASSERT_NE(w, nullptr);
  platform::post_message(w, platform::kMsgUser, 1, kPort);
  uint32_t start = now();
  EXPECT_TRUE(lib_.send_frame(kPort, 5, ShortString("abc")));
  EXPECT_LT(now() - start, 6000u);
  EXPECT_EQ(count_frames(world().written(kPort)), 1);

  std::thread([w] { platform::post_message(w, platform::kMsgUser, 2, kPort); }).join();
  start = now();
  EXPECT_TRUE(lib_.send_frame(kPort, 5, ShortString("abc")));
  EXPECT_LT(now() - start, 6000u);
  EXPECT_EQ(count_frames(world().written(kPort)), 2);
  platform::destroy_window(w);
}

TEST_F(FrameSend, FirstFrameGoesOutExactly) {
  world().inject(kPort, answer_bytes('A', 1));
  EXPECT_TRUE(lib_.send_frame(kPort, 5, ShortString("abc")));
  const std::vector<uint8_t> expected = {0x0F, 0x32, 0x01, 0x02, 0x42, 0x39, 0xAD, 0x6A, 0x2E,
                                         0x01, 0x05, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63};
  EXPECT_EQ(world().written(kPort), expected);
}

TEST_F(FrameSend, PeerThatNeverAnswersGetsTheFrameEightTimes) {
  const uint32_t start = now();
  EXPECT_FALSE(lib_.send_frame(kPort, 500, ShortString("Testing Frame Send!")));
  const auto frames = sent_frames(world().written(kPort));
  ASSERT_EQ(frames.size(), 8u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.seq, 1);  // every attempt carries the same sequence number
    EXPECT_EQ(f.command, 500);
    EXPECT_EQ(f.data, "Testing Frame Send!");
  }
  EXPECT_GE(now() - start, 8u * 6000u);
  EXPECT_LT(now() - start, 8u * 6000u + 1000u);
}

TEST_F(FrameSend, NegativeAnswerResendsAtOnce) {
  world().inject(kPort, answer_bytes('N', 1));
  const uint32_t start = now();
  EXPECT_FALSE(lib_.send_frame(kPort, 7, ShortString("x")));
  EXPECT_EQ(count_frames(world().written(kPort)), 8);
  // The first attempt ended at the negative answer, not after 6000 ms.
  EXPECT_LT(now() - start, 7u * 6000u + 1000u);
}

TEST_F(FrameSend, LostCarrierEndsTheWaitWithoutRetrying) {
  world().set_carrier(kPort, false);
  EXPECT_FALSE(lib_.send_frame(kPort, 7, ShortString("x")));
  EXPECT_EQ(count_frames(world().written(kPort)), 1);
}

TEST_F(FrameSend, SequenceAdvancesAndWrapsFromNineToZero) {
  std::vector<uint8_t> seqs;
  for (int i = 0; i < 11; ++i) lib_.send_frame_fast(kPort, 9, ShortString());
  for (const auto& f : sent_frames(world().written(kPort))) seqs.push_back(f.seq);
  EXPECT_EQ(seqs, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1}));
}

TEST_F(FrameSend, TransferDataAndAnswersGoOutOnceWithoutWaiting) {
  const uint32_t start = now();
  for (int32_t command : {2000, 2001, 2002, 2004, 12000, 12001, 12002, 12004})
    EXPECT_FALSE(lib_.send_frame(kPort, command, ShortString("abcd")));
  EXPECT_EQ(count_frames(world().written(kPort)), 8);
  EXPECT_LT(now() - start, 100u);
}

TEST_F(FrameSend, HeaderAndDataLeaveInOneWrite) {
  lib_.send_frame_fast(kPort, 1, ShortString("hello"));
  EXPECT_EQ(world().write_calls(kPort), 1);
  EXPECT_EQ(world().written(kPort).size(), 20u);
}

TEST_F(FrameSend, WaitsForTransmitRoomBeforeWriting) {
  // Reliable frames need their size plus 30 bytes of room, fast ones plus 50.
  world().set_space(kPort, 40);
  world().inject(kPort, answer_bytes('A', 1));
  EXPECT_TRUE(lib_.send_frame(kPort, 1, ShortString("0123456789")));
  lib_.send_frame_fast(kPort, 1, ShortString("0123456789"));  // waits 180 s, hangs up, writes anyway
  const auto w = world().written(kPort);
  const std::string text(w.begin(), w.end());
  EXPECT_NE(text.find("+++"), std::string::npos);
  EXPECT_NE(text.find("ATH\r"), std::string::npos);
  EXPECT_EQ(count_frames(w), 2);
}

TEST_F(FrameSend, WaitCursorAndCaptureAroundTheSend) {
  world().inject(kPort, answer_bytes('A', 1));
  EXPECT_TRUE(lib_.send_frame_idcwait(kPort, 2, ShortString("Request file send!!"), nullptr));
  EXPECT_EQ(platform::current_cursor(), platform::CursorShape::Arrow);
  EXPECT_EQ(platform::capture_window(), nullptr);
}

TEST_F(FrameSend, InvalidPortShowsTheAbortBoxAndSendsNothing) {
  EXPECT_FALSE(lib_.send_frame(601, 1, ShortString("x")));
  lib_.send_frame_fast(-1, 1, ShortString("x"));
  const auto b = boxes();
  ASSERT_EQ(b.size(), 2u);
  for (const auto& box : b) {
    EXPECT_EQ(box.text, "Invalid port number passed over..  Aborting!");
    EXPECT_EQ(box.caption, "Abort!");
  }
}

}  // namespace
}  // namespace corvane::corvlib::testing
