// Receiving frames: both recognisers byte for byte, the answers, the queue
// with its repeat suppression, the text stream and the VB variants.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>

#include "platform/message_loop.h"
#include "tests/corvlib/corvlib_fixture.h"

namespace corvane::corvlib::testing {
namespace {

class FrameReceive : public CorvlibTest {
 protected:
  // Hands the bytes to the port and lets the library read them.
  void feed(const std::vector<uint8_t>& b) {
    world().inject(kPort, b);
    lib_.receive_data(kPort);
  }
  PortState& ps() { return *lib_.existing_port(kPort); }
  std::string text_stream() {
    PortState& p = ps();
    return std::string(reinterpret_cast<char*>(p.text_stream), size_t(p.text_count));
  }
  FrameRecord take() {
    FrameRecord r{};
    lib_.remove_frame(&r, kPort);
    return r;
  }
  static std::string data_of(const FrameRecord& r) {
    return std::string(reinterpret_cast<const char*>(r.data), r.length);
  }
};

TEST_F(FrameReceive, FrameIsQueuedAndAcknowledgedFiveTimes) {
  feed(frame_bytes(3, 500, "Testing Frame Send!"));
  EXPECT_TRUE(lib_.frame_ready(kPort));
  EXPECT_EQ(world().written(kPort), answer_bytes('A', 3));
  const FrameRecord r = take();
  EXPECT_EQ(r.sequence, 3);
  EXPECT_EQ(int32_t(r.command), 500);
  EXPECT_EQ(data_of(r), "Testing Frame Send!");
  EXPECT_FALSE(lib_.frame_ready(kPort));
  EXPECT_EQ(ps().sequence, 3);  // receiving sets the port's number
}

TEST_F(FrameReceive, AnswersToTheFramesOfOneReadLeaveInOneWriteInTheirOrder) {
  std::vector<uint8_t> two = frame_bytes(1, 5, "a");
  const std::vector<uint8_t> second = frame_bytes(2, 6, "b");
  two.insert(two.end(), second.begin(), second.end());
  feed(two);
  std::vector<uint8_t> expected = answer_bytes('A', 1);
  const std::vector<uint8_t> answer2 = answer_bytes('A', 2);
  expected.insert(expected.end(), answer2.begin(), answer2.end());
  EXPECT_EQ(world().written(kPort), expected);
  EXPECT_EQ(world().write_calls(kPort), 1);
}

TEST_F(FrameReceive, EmptyFrameCompletesWithItsFifteenHeaderBytes) {
  feed(frame_bytes(1, 77, ""));
  EXPECT_TRUE(lib_.frame_ready(kPort));
  EXPECT_EQ(int32_t(take().command), 77);
}

TEST_F(FrameReceive, FrameArrivingOneByteAtATimeIsAssembled) {
  for (uint8_t b : frame_bytes(2, 42, "split")) feed({b});
  EXPECT_TRUE(lib_.frame_ready(kPort));
  EXPECT_EQ(data_of(take()), "split");
  EXPECT_EQ(text_stream(), "\x0F" "2");
}

TEST_F(FrameReceive, RepeatedFrameIsAcknowledgedButNotQueuedTwice) {
  feed(frame_bytes(4, 9, "same"));
  feed(frame_bytes(4, 9, "same"));
  EXPECT_EQ(world().written(kPort).size(), 40u);  // both answered
  EXPECT_EQ(ps().queue_count, 1);
  // The repeat check is against the last queued frame, even after removal.
  take();
  feed(frame_bytes(4, 9, "same"));
  EXPECT_EQ(ps().queue_count, 0);
  feed(frame_bytes(5, 9, "same"));
  EXPECT_EQ(ps().queue_count, 1);
}

// What tells the library that a port's connection is new, or over, and
// whether the next caller's first frame then counts as a repeat.
struct ConnectionEvent {
  const char* name;
  std::function<void(Library&, FakeWorld&, int32_t port)> happen;
  bool new_connection;  // the next caller's frame starts afresh
};

void PrintTo(const ConnectionEvent& e, std::ostream* os) { *os << e.name; }

class ConnectionEvents : public FrameReceive, public ::testing::WithParamInterface<ConnectionEvent> {};

// Three callers in a row each log in with the same first frame: every one of
// them reaches the host, not only the first.
TEST_P(ConnectionEvents, ANewConnectionsFirstFrameIsNoRepeatOfTheLastOnes) {
  const ConnectionEvent& event = GetParam();
  for (int caller = 0; caller < 3; ++caller) {
    if (caller > 0) event.happen(lib_, world(), kPort);
    feed(frame_bytes(1, 500, "LOGIN alice"));
  }
  EXPECT_EQ(world().written(kPort).size(), 3u * 20u);  // every one acknowledged
  const int expected = event.new_connection ? 3 : 1;
  ASSERT_EQ(ps().queue_count, expected);
  for (int i = 0; i < expected; ++i) {
    const FrameRecord r = take();
    EXPECT_EQ(int32_t(r.command), 500);
    EXPECT_EQ(data_of(r), "LOGIN alice");
  }
}

// A frame cut off when its caller left is not completed with what the next
// caller types: the text reaches the program, and no negative answer goes
// to a caller who sent no frame. On the same connection the frame's own
// rest completes it.
TEST_P(ConnectionEvents, AHalfFrameIsCompletedOnlyByItsOwnConnection) {
  const ConnectionEvent& event = GetParam();
  const std::vector<uint8_t> cut = frame_bytes(2, 77, "cut off by the hang-up");
  feed(std::vector<uint8_t>(cut.begin(), cut.begin() + 20));
  event.happen(lib_, world(), kPort);
  world().take_written(kPort);
  if (!event.new_connection) {
    feed(std::vector<uint8_t>(cut.begin() + 20, cut.end()));
    ASSERT_EQ(ps().queue_count, 1);
    EXPECT_EQ(data_of(take()), "cut off by the hang-up");
    return;
  }
  feed(bytes("hello, is anybody there?"));
  const std::string text = text_stream();
  EXPECT_NE(text.find("hello, is anybody there?"), std::string::npos) << text;
  EXPECT_TRUE(world().written(kPort).empty()) << "an answer went to the new caller";
  EXPECT_EQ(ps().queue_count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionEvents,
    ::testing::Values(
        ConnectionEvent{"port_opened", [](Library& lib, FakeWorld&, int32_t port) { lib.open_port(port, 38400); },
                        true},
        ConnectionEvent{"caller_taken",
                        [](Library& lib, FakeWorld& w, int32_t port) {
                          w.set_answer(Driver::Net, "MARLOW_LOCAL_REQUEST", 1);
                          EXPECT_EQ(lib.client_request(port), 1);
                        },
                        true},
        ConnectionEvent{"connection_made",
                        [](Library& lib, FakeWorld& w, int32_t port) {
                          w.set_answer(Driver::Net, "REQUEST_LOCAL_CONNECT", port);
                          EXPECT_EQ(lib.request_server_connect(512), port);
                        },
                        true},
        ConnectionEvent{"carrier_dropped_and_back",
                        [](Library& lib, FakeWorld& w, int32_t port) {
                          w.set_carrier(port, false);
                          EXPECT_EQ(lib.carrier_detect(port), 0);
                          w.set_carrier(port, true);
                          EXPECT_EQ(lib.carrier_detect(port), 1);
                        },
                        true},
        ConnectionEvent{"no_caller_yet",
                        [](Library& lib, FakeWorld& w, int32_t port) {
                          w.set_answer(Driver::Net, "MARLOW_LOCAL_REQUEST", 0);
                          EXPECT_EQ(lib.client_request(port), 0);
                        },
                        false},
        ConnectionEvent{"carrier_still_up",
                        [](Library& lib, FakeWorld&, int32_t port) { EXPECT_EQ(lib.carrier_detect(port), 1); },
                        false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameReceive, FirstFrameIsNeverTakenForARepeat) {
  feed(frame_bytes(0, 0, ""));
  EXPECT_EQ(ps().queue_count, 1);
}

TEST_F(FrameReceive, EleventhFrameIsAcknowledgedAndLost) {
  for (int i = 0; i < 11; ++i) feed(frame_bytes(uint8_t(i % 10), 100 + i, "q"));
  EXPECT_EQ(ps().queue_count, 10);
  EXPECT_EQ(world().written(kPort).size(), 11u * 20u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(int32_t(take().command), 100 + i);
}

TEST_F(FrameReceive, WrongCheckValueGetsNegativeAnswerAndIsDropped) {
  feed(frame_bytes(6, 3, "bad", false));
  EXPECT_EQ(world().written(kPort), answer_bytes('N', 6));
  EXPECT_EQ(ps().queue_count, 0);
}

TEST_F(FrameReceive, SequenceAboveTenIsDroppedWithoutAnswer) {
  feed(frame_bytes(11, 3, "x"));
  EXPECT_TRUE(world().written(kPort).empty());
  EXPECT_EQ(ps().queue_count, 0);
}

TEST_F(FrameReceive, AnswersSetTheirFlags) {
  feed(answer_bytes('A', 4, 1));
  feed(answer_bytes('N', 7, 1));
  EXPECT_EQ(ps().ack[4], 1);
  EXPECT_EQ(ps().nack[7], 1);
  EXPECT_EQ(ps().ack[7], 0);
  EXPECT_EQ(text_stream(), "");  // answers never reach the text stream
}

TEST_F(FrameReceive, AnswerBytesInsideFrameDataSetTheFlagAsASideEffect) {
  feed(frame_bytes(1, 8, std::string("\x01\x02" "A\x03", 4)));
  EXPECT_EQ(ps().ack[3], 1);
  EXPECT_EQ(ps().queue_count, 1);
}

TEST_F(FrameReceive, PrefixGoesToTextStreamAndStraySohWaitsForTheNextByte) {
  feed(frame_bytes(1, 8, "a"));
  EXPECT_EQ(text_stream(), "\x0F" "2");
  feed({0x01, 'x'});
  EXPECT_EQ(text_stream(), "\x0F" "2");  // held until the next byte arrives
  feed({'y'});
  EXPECT_EQ(text_stream(), std::string("\x0F" "2\x01xy"));
}

TEST_F(FrameReceive, TextStreamIsNewestFirstStoresZeroAsBlankAndHolds4500) {
  feed(bytes("XY"));
  EXPECT_EQ(lib_.number_char_ready(kPort), 2);
  EXPECT_EQ(lib_.retrieve_char(kPort), 'Y');
  EXPECT_EQ(lib_.retrieve_char(kPort), 'X');
  EXPECT_EQ(lib_.retrieve_char(kPort), 255);
  feed({0});
  EXPECT_EQ(lib_.retrieve_char(kPort), ' ');
  feed(std::vector<uint8_t>(5000, 'z'));
  EXPECT_EQ(lib_.number_char_ready(kPort), 4500);
}

TEST_F(FrameReceive, CutFrameIsResynchronisedByTheNextPrefix) {
  std::vector<uint8_t> cut = frame_bytes(1, 10, std::string(40, 'c'));
  cut.resize(30);  // the rest was lost on the line
  feed(cut);
  feed(frame_bytes(2, 11, "whole"));
  ASSERT_TRUE(lib_.frame_ready(kPort));
  const FrameRecord r = take();
  EXPECT_EQ(int32_t(r.command), 11);
  EXPECT_EQ(data_of(r), "whole");
}

TEST_F(FrameReceive, TransferCommandsStayOutOfTheQueueExceptEndsAndAborts) {
  const int32_t kept[] = {1998, 2001, 2002, 2004, 11999, 12001, 12002, 12004};
  uint8_t seq = 0;
  for (int32_t c : kept) feed(frame_bytes(seq++ % 10, c, le32(0)));
  EXPECT_EQ(ps().queue_count, 0);
  for (int32_t c : {2005, 2006, 11998}) feed(frame_bytes(seq++ % 10, c, ""));
  EXPECT_EQ(ps().queue_count, 3);
}

TEST_F(FrameReceive, CommandReadyFindsAFrameBehindAnotherAndSelectTakesIt) {
  feed(frame_bytes(1, 10, "first"));
  feed(frame_bytes(2, 20, "second"));
  EXPECT_TRUE(lib_.frame_command_ready(kPort, 20));
  EXPECT_FALSE(lib_.frame_command_ready(kPort, 30));
  FrameRecord r{};
  lib_.remove_select_frame(&r, 20, kPort);
  EXPECT_EQ(data_of(r), "second");
  lib_.remove_select_frame(&r, 30, kPort);  // no match: untouched
  EXPECT_EQ(data_of(r), "second");
  EXPECT_EQ(int32_t(take().command), 10);
}

TEST_F(FrameReceive, RemoveFromEmptyQueueLeavesTheDestinationAlone) {
  FrameRecord r{};
  r.command = 1234;
  lib_.remove_frame(&r, kPort);
  EXPECT_EQ(int32_t(r.command), 1234);
}

TEST_F(FrameReceive, VbVariantsCutTheTextAtAZeroButKeepTheLength) {
  feed(frame_bytes(1, 66, std::string("ab\0cd", 5)));
  feed(frame_bytes(2, 67, "plain"));
  int32_t command = 0, length = 0;
  char text[256];
  lib_.vb_select_frame(&command, &length, text, 67, kPort);
  EXPECT_EQ(command, 67);
  EXPECT_EQ(length, 5);
  EXPECT_STREQ(text, "plain");
  lib_.vb_remove_frame(&command, &length, text, kPort);
  EXPECT_EQ(command, 66);
  EXPECT_EQ(length, 5);
  EXPECT_STREQ(text, "ab");
  lib_.vb_remove_frame(&command, &length, text, kPort);  // nothing left
  EXPECT_EQ(command, 0);
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(text, "");
}

TEST_F(FrameReceive, InvalidPortToFrameReadyShowsTheBoxAndAnswersNo) {
  EXPECT_FALSE(lib_.frame_ready(601));
  EXPECT_FALSE(lib_.frame_ready(-1));
  const auto b = boxes();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].text, "Invalid port number passed over..  Aborting!");
  EXPECT_EQ(b[0].caption, "Abort!");
}

// A window procedure that hands the port (wparam) a frame, as a driver's
// read notification announces bytes.
platform::LResult announcing_proc(platform::Hwnd, uint32_t, platform::WParam port, platform::LParam) {
  FakeWorld::get().inject(int32_t(port), frame_bytes(6, 61, "announced"));
  return 0;
}

// Bytes announced by a message that the poll itself dispatched are read by
// that poll: a program that waits for its next message after asking would
// otherwise sleep on them, the announcement being spent.
TEST_F(FrameReceive, BytesAnnouncedByAMessageThePollDispatchesAreReadByThatPoll) {
  platform::register_window_class("AnnouncingDriver", &announcing_proc);
  platform::Hwnd window = platform::create_window("AnnouncingDriver");
  ASSERT_NE(window, nullptr);
  platform::post_message(window, platform::kMsgUser + 1, platform::WParam(kPort), 0);
  EXPECT_TRUE(lib_.frame_ready(kPort));
  EXPECT_EQ(data_of(take()), "announced");
  platform::destroy_window(window);
}

TEST_F(FrameReceive, StateSurvivesClosingAndReopeningThePort) {
  feed(frame_bytes(1, 5, "kept"));
  lib_.close_port(kPort);
  lib_.open_port(kPort, 38400);
  EXPECT_TRUE(lib_.frame_ready(kPort));
}

}  // namespace
}  // namespace corvane::corvlib::testing
