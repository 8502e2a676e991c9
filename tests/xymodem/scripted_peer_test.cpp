// The senders and receivers against scripted peers that send exactly the
// bytes a test needs: the receiver that only asks for CRC-16, received names
// that must stay in the receive folder, block 0 as other senders write it,
// sizes cut and refused, an EOT sent twice or one that is really a block,
// files that cannot be created or read, and the wait for output to drain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "linedrv/engine/transfer_job.h"
#include "tests/xymodem/xymodem_test_support.h"

namespace corvane::linedrv::xymodem::testing {
namespace {

class ScriptedPeer : public XymodemPairTest {
 protected:
  // Reads until `want` arrives: false when the line stays silent for a minute.
  static bool await(PortObject* port, uint8_t want) {
    for (;;) {
      const int32_t c = next_byte(port);
      if (c < 0) return false;
      if (c == want) return true;
    }
  }
  // A whole Ymodem file from the sender's side: block 0, the blocks, EOT.
  static bool send_file(PortObject* port, const std::string& block0, const std::vector<std::string>& blocks) {
    if (!await(port, kWantCrc)) return false;
    put(port, block_bytes(0, block0, true));
    if (!await(port, kAck) || !await(port, kWantCrc)) return false;
    for (size_t i = 0; i < blocks.size(); ++i) {
      put(port, block_bytes(static_cast<int32_t>(i + 1), blocks[i], true));
      if (!await(port, kAck)) return false;
    }
    put(port, std::string(1, kEot));
    return await(port, kAck);
  }
  // A receiver of one short file, up to its ask for the termination block:
  // "C", block 0 and the data block acknowledged (each after a turnaround
  // that throws away what came meanwhile), the EOT acknowledged, "C" again.
  static bool receive_one_file(PortObject* port) {
    put(port, "C");
    if (!await(port, kSoh)) return false;  // block 0
    wait_line(port, 100);
    drain_input(port);
    put(port, std::string(1, kAck) + "C");
    if (!await(port, kSoh)) return false;
    wait_line(port, 100);
    drain_input(port);
    put(port, std::string(1, kAck));
    if (!await(port, kEot)) return false;
    put(port, std::string(1, kAck) + "C");
    return true;
  }
  static bool end_batch(PortObject* port) {
    if (!await(port, kWantCrc)) return false;
    put(port, block_bytes(0, std::string(kShortBlock, '\0'), true));
    return await(port, kAck);
  }
  static std::string block0(const std::string& text, size_t length = kShortBlock) {
    std::string b = text;
    b.resize(length, '\0');
    return b;
  }
  // The Ymodem receiver on B against `script` on A.
  int32_t receive_from(const std::function<void(PortObject*)>& script, std::vector<int32_t> options = {}) {
    int32_t received = 0;
    both([&] { script(pair.a()); },
         [&] { received = receive_on(pair.b(), EngineEntry::YmodemReceive, "", options); });
    return received;
  }
  std::vector<std::string> inbox_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(inbox.path()))
      names.push_back(e.path().string().substr(inbox.path().size() + 1));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ScriptedPeer, TheChecksumSenderGivesNoBlockToAReceiverThatOnlyAsksForCrc) {
  int32_t sent = 0;
  both([&] { sent = send_on(pair.a(), EngineEntry::XmodemSend, offer("c.bin", "data"), {kChecksumOption}); },
       [&] {
         for (int i = 0; i < 12; ++i) {
           put(pair.b(), "C");
           wait_line(pair.b(), 3000);
         }
       });
  EXPECT_EQ(sent, kXmodemNoStart);
  EXPECT_TRUE(blocks_in(pair.transcript(End::A), false).empty()) << "no block for a \"C\"";
}

TEST_F(ScriptedPeer, TheChecksumSenderStartsAtTheFirstNak) {
  int32_t sent = 0;
  std::string got;
  both([&] { sent = send_on(pair.a(), EngineEntry::XmodemSend, offer("c.bin", "data"), {kChecksumOption}); },
       [&] {
         PortObject* b = pair.b();
         put(b, "CCC");
         wait_line(b, 3000);
         put(b, std::string(1, kNak));
         ASSERT_TRUE(await(b, kSoh));
         for (int i = 0; i < 2 + 128 + 1; ++i) got.push_back(static_cast<char>(next_byte(b)));
         put(b, std::string(1, kAck));
         ASSERT_TRUE(await(b, kEot));
         put(b, std::string(1, kAck));
       });
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(got, block_bytes(1, padded("data"), false).substr(1));
  EXPECT_FALSE(sender_log().contains("Falling back to checksum mode")) << "it never used CRC-16";
}

TEST_F(ScriptedPeer, ACrcSenderAskedWithNakFallsBackToTheChecksum) {
  int32_t sent = 0;
  std::string line;
  both([&] { sent = send_on(pair.a(), EngineEntry::Xmodem1kSend, offer("c.bin", "data"), {}); },
       [&] {
         PortObject* b = pair.b();
         put(b, std::string(1, kNak));
         ASSERT_TRUE(await(b, kSoh));
         for (int i = 0; i < 2 + 128 + 1; ++i) line.push_back(static_cast<char>(next_byte(b)));
         put(b, std::string(1, kAck));
         ASSERT_TRUE(await(b, kEot));
         put(b, std::string(1, kAck));
       });
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(line, block_bytes(1, padded("data"), false).substr(1));
  EXPECT_TRUE(sender_log().contains("Falling back to checksum mode"));
}

// The sender's answer time-out runs only once its block has left: a slow
// receiver that takes 25 seconds to read the block gets it once.
TEST_F(ScriptedPeer, TheAnswerWaitStartsOnceTheOutputHasDrained) {
  int32_t sent = 0;
  both([&] { sent = send_on(pair.a(), EngineEntry::Xmodem1kSend, offer("slow.bin", random_bytes(2000, 3)), {}); },
       [&] {
         PortObject* b = pair.b();
         put(b, "C");
         wait_line(b, 25000);
         for (int block = 0; block < 2; ++block) {
           ASSERT_TRUE(await(b, kStx));
           for (int i = 0; i < 2 + 1024 + 2; ++i) next_byte(b);
           put(b, std::string(1, kAck));
         }
         ASSERT_TRUE(await(b, kEot));
         put(b, std::string(1, kAck));
       });
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(sender_log().count("Sending block 1"), 1) << "no second copy while the first waited";
}

// Received names: whatever the options, nothing is created outside the
// receive folder; names that cannot be stored end the batch with -602 and
// the cancel.
struct NameCase {
  const char* name;
  std::string announced;
  bool keep_path;
  std::string stored;  // empty: refused
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ReceivedNames : public ScriptedPeer, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ReceivedNames, StayInTheReceiveFolder) {
  const NameCase& c = GetParam();
  const int32_t received = receive_from(
      [&](PortObject* a) {
        if (send_file(a, block0(c.announced + std::string("\0" "5 0 0", 6)), {padded("hello")})) end_batch(a);
      },
      c.keep_path ? std::vector<int32_t>{kKeepPathOption} : std::vector<int32_t>{});
  if (c.stored.empty()) {
    EXPECT_EQ(received, kFileOpenFailed);
    EXPECT_TRUE(inbox_names().empty());
    EXPECT_NE(pair.transcript(End::B).find(std::string(10, kCan)), std::string::npos) << "the sender hears why";
  } else {
    EXPECT_EQ(received, 1);
    EXPECT_EQ(inbox.read(c.stored), "hello");
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/xymodem-escaped-name"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(inbox.path()).parent_path() / "xymodem-escaped-name"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReceivedNames,
    ::testing::Values(NameCase{"Plain", "plain.txt", false, "plain.txt"},
                      NameCase{"FoldersRemoved", "a/b\\c.txt", false, "c.txt"},
                      NameCase{"AbsoluteStripped", "/tmp/xymodem-escaped-name", false, "xymodem-escaped-name"},
                      NameCase{"AbsoluteKept", "/tmp/xymodem-escaped-name", true, ""},
                      NameCase{"UpKept", "../xymodem-escaped-name", true, ""},
                      NameCase{"UpInsideKept", "sub/../../xymodem-escaped-name", true, ""},
                      NameCase{"BackslashUpKept", "..\\xymodem-escaped-name", true, ""},
                      NameCase{"DriveKept", "C:\\xymodem-escaped-name", true, ""},
                      NameCase{"ControlCharacter", "bad\x01name", false, ""},
                      NameCase{"OnlyAFolder", "folder/", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptedPeer, AKeptFolderBelowTheReceiveFolderIsUsed) {
  std::filesystem::create_directory(inbox.file("sub"));
  const int32_t received = receive_from(
      [&](PortObject* a) {
        if (send_file(a, block0(std::string("sub/in.txt\0" "2", 12)), {padded("ok")})) end_batch(a);
      },
      {kKeepPathOption});
  EXPECT_EQ(received, 1);
  EXPECT_EQ(inbox.read("sub/in.txt"), "ok");
}

TEST_F(ScriptedPeer, LongNamesInABigBlock0AreCutSafely) {
  const std::string name = std::string(900, 'n') + ".dat";
  const int32_t received = receive_from([&](PortObject* a) {
    if (send_file(a, block0(name + std::string("\0" "3", 2), kLongBlock), {padded("abc")})) end_batch(a);
  });
  EXPECT_EQ(received, 1);
  const std::vector<std::string> names = inbox_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 143u) << "the name buffer's length";
  EXPECT_EQ(names[0].substr(names[0].size() - 4), ".dat");
  EXPECT_EQ(inbox.read(names[0]), "abc");
}

// What block 0 says about the size decides what is written.
struct SizeCase {
  const char* name;
  std::string info;    // after the name's NUL
  std::string data;    // what the sender's blocks carry (padded with ^Z)
  int32_t result;
  std::string stored;  // what the file holds afterwards
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class AnnouncedSizes : public ScriptedPeer, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(AnnouncedSizes, NothingPastTheSizeIsWritten) {
  const SizeCase& c = GetParam();
  std::vector<std::string> blocks;
  for (size_t at = 0; at < c.data.size(); at += kShortBlock) {
    std::string b = c.data.substr(at, kShortBlock);
    b.resize(kShortBlock, '\x1a');
    blocks.push_back(b);
  }
  const int32_t received = receive_from([&](PortObject* a) {
    if (send_file(a, block0("f.bin" + std::string(1, '\0') + c.info), blocks)) end_batch(a);
  });
  EXPECT_EQ(received, c.result);
  if (c.result > 0) {
    EXPECT_TRUE(same_bytes(inbox.read("f.bin"), c.stored));
  } else {
    EXPECT_TRUE(inbox_names().empty());
  }
}

const std::string kHundreds = random_bytes(300, 21);
INSTANTIATE_TEST_SUITE_P(
    Sizes, AnnouncedSizes,
    ::testing::Values(
        SizeCase{"Exact", "300 14574031137 100644 0 1 300", kHundreds, 1, kHundreds},
        SizeCase{"ShorterThanTheBlocks", "130", kHundreds, 1, kHundreds.substr(0, 130)},
        SizeCase{"Zero", "0", kHundreds, 1, ""},
        SizeCase{"NotGiven", "", kHundreds, 1, kHundreds + std::string(84, '\x1a')},
        SizeCase{"TwoGigabytes", "2147483648 0", kHundreds, kFileOpenFailed, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptedPeer, TheTimeOfBlock0IsUtcAndBecomesTheFileTime) {
  char info[64];
  const int n = std::snprintf(info, sizeof info, "t.bin%c4 %llo", 0, static_cast<unsigned long long>(kFileTime));
  const int32_t received = receive_from([&](PortObject* a) {
    if (send_file(a, block0(std::string(info, static_cast<size_t>(n))), {padded("time")})) end_batch(a);
  });
  EXPECT_EQ(received, 1);
  EXPECT_EQ(mtime_of(inbox.file("t.bin")), kFileTime);
}

TEST_F(ScriptedPeer, AnEotSentAgainBeforeTheNextBlock0DoesNotEndTheBatch) {
  const int32_t received = receive_from([&](PortObject* a) {
    if (!send_file(a, block0(std::string("1.bin\0" "1", 7)), {padded("1")})) return;
    // The answer to the EOT "was lost": it comes again.
    ASSERT_TRUE(await(a, kWantCrc));
    put(a, std::string(1, kEot));
    ASSERT_TRUE(await(a, kAck));
    if (send_file(a, block0(std::string("2.bin\0" "1", 7)), {padded("2")})) end_batch(a);
  });
  EXPECT_EQ(received, 2);
  EXPECT_EQ(inbox.read("2.bin"), "2");
}

TEST_F(ScriptedPeer, AnEotWithMoreBehindItIsABlockWhoseStartWasLost) {
  // Block 4 arrives without its STX: its number (4) looks like an EOT.
  std::vector<std::string> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(random_bytes(kShortBlock, 30 + i));
  const int32_t received = receive_from([&](PortObject* a) {
    ASSERT_TRUE(await(a, kWantCrc));
    put(a, block_bytes(0, block0(std::string("e.bin\0" "640", 10)), true));
    ASSERT_TRUE(await(a, kAck));
    ASSERT_TRUE(await(a, kWantCrc));
    for (int i = 0; i < 5; ++i) {
      const std::string whole = block_bytes(i + 1, blocks[static_cast<size_t>(i)], true);
      put(a, i == 3 ? whole.substr(1) : whole);
      for (;;) {  // a NAK asks for the same block again
        const int32_t c = next_byte(a);
        if (c == kAck) break;
        if (c == kNak) put(a, whole);
        ASSERT_GE(c, 0);
      }
    }
    put(a, std::string(1, kEot));
    ASSERT_TRUE(await(a, kAck));
    end_batch(a);
  });
  EXPECT_EQ(received, 1);
  std::string all;
  for (const std::string& b : blocks) all += b;
  EXPECT_TRUE(same_bytes(inbox.read("e.bin"), all));
}

// Once every file has been confirmed, the batch is delivered: a receiver
// that leaves without answering the termination block, or a line that drops
// as the caller hangs up at the end, does not make it a failure, and no
// cancel sequence goes out.
TEST_F(ScriptedPeer, AReceiverThatLeavesAfterTheLastFileLeavesTheSenderSuccessful) {
  int32_t sent = 0;
  both([&] { sent = send_on(pair.a(), EngineEntry::YmodemSend, offer("last.bin", "data"), {}); },
       [&] {
         PortObject* b = pair.b();
         ASSERT_TRUE(receive_one_file(b));
         ASSERT_TRUE(await(b, kSoh));  // the termination block: no answer
       });
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(pair.transcript(End::A).find(std::string(2, kCan)), std::string::npos) << "no cancel";
  EXPECT_EQ(sender_log().count("Sending YMODEM termination block"), 3) << "a copy after each quiet second";
}

// A receiver that lost the termination block (it cleared its input) still
// waits for it: the next copy closes the batch, seconds before the
// receiver's own time-out would ask again.
TEST_F(ScriptedPeer, ALostTerminationBlockGoesAgainAfterAQuietSecond) {
  int32_t sent = 0;
  uint32_t asked_at = 0, closed_at = 0;
  both([&] { sent = send_on(pair.a(), EngineEntry::YmodemSend, offer("last.bin", "data"), {}); },
       [&] {
         PortObject* b = pair.b();
         ASSERT_TRUE(receive_one_file(b));
         asked_at = clock.tick_ms();
         ASSERT_TRUE(await(b, kSoh));  // the termination block, thrown away
         wait_line(b, 100);
         drain_input(b);
         const std::string end = block_bytes(0, std::string(kShortBlock, '\0'), true);
         std::string copy(1, static_cast<char>(next_byte(b, 10000)));
         while (copy.size() < end.size()) copy.push_back(static_cast<char>(next_byte(b, 1000)));
         EXPECT_EQ(copy, end);
         closed_at = clock.tick_ms();
         put(b, std::string(1, kAck));
       });
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(sender_log().count("Sending YMODEM termination block"), 2);
  EXPECT_LT(closed_at - asked_at, 3000u);
}

class ReceiverClearingItsInput : public ScriptedPeer, public ::testing::WithParamInterface<int32_t> {
 protected:
  // A receiver that clears its input just after each byte it sends (start
  // character, ACK, NAK), as lrzsz's rb does, and asks again only after its
  // own time-out (10 s for a block 0 or block 1, 5 s for a later block). A
  // sender that answers within that moment loses its block, and the batch
  // seconds with it; one that lets the receiver turn around loses nothing,
  // and a block lost when the receiver was held off longer than that goes
  // again long before the receiver's time-out.
  class ClearingReceiver {
   public:
    // How long the receiver is held off between sending a byte and clearing:
    // none after an answer, but 20 ms after the twelfth (rb held off the
    // processor just then); 20 ms after a start character (it has just
    // opened or closed a file).
    static constexpr int32_t kHeldOffMs = 0, kHeldOffLongMs = 20, kHeldAnswer = 12, kHeldOffAtStartMs = 20;

    ClearingReceiver(PortObject* port, bool streaming) : port_(port), streaming_(streaming) {}

    // Receives files until the termination block (Ymodem) or one file's EOT
    // (Xmodem, stored as "xmodem"). False when the exchange broke down.
    bool run(bool batch) {
      for (int file = 0; file < 8; ++file) {
        std::string name = "xmodem";
        size_t size = std::string::npos;
        if (batch) {
          Block b0;
          if (!take(start(), start(), 0, kFirstWaitMs, &b0)) return false;
          say(kAck);
          if (b0.data[0] == 0) return true;
          name = b0.data.c_str();
          size = std::stoul(b0.data.substr(name.size() + 1));
        }
        std::string data;
        for (int number = 1;; ++number) {
          Block b;
          // Block 1 is asked for with the start character; later blocks by
          // the answer to the one before, and again with NAK.
          const bool first = number == 1;
          if (!take(first ? start() : 0, first ? start() : kNak, number & 0xFF, first ? kFirstWaitMs : kLaterWaitMs, &b))
            return false;
          if (!streaming_ || b.eot) say(kAck);
          if (b.eot) break;
          data += b.data;
        }
        files[name] = size == std::string::npos ? data : data.substr(0, size);
        if (!batch) return true;
      }
      return false;
    }

    std::map<std::string, std::string> files;
    int asked_again = 0;  // time-outs after which the receiver asked again

   private:
    static constexpr int32_t kFirstWaitMs = 10000, kLaterWaitMs = 5000;
    struct Block {
      bool eot = false;
      std::string data;
    };

    uint8_t start() const { return streaming_ ? kWantStream : kWantCrc; }
    void say(uint8_t c) {
      put(port_, std::string(1, static_cast<char>(c)));
      int32_t held = c == kWantCrc || c == kWantStream ? kHeldOffAtStartMs : kHeldOffMs;
      if (c == kAck && ++answers_ == kHeldAnswer) held = kHeldOffLongMs;
      wait_line(port_, held);
      drain_input(port_);
    }
    // Asks with `opening` (0: already asked) and reads block `number` (or
    // EOT), asking again with `again` after each silent `wait_ms`; the block
    // before, sent again, is acknowledged.
    bool take(uint8_t opening, uint8_t again, int number, int32_t wait_ms, Block* out) {
      if (opening != 0) say(opening);
      for (int tries = 0; tries < 10;) {
        const int32_t c = next_byte(port_, wait_ms);
        if (c == kEot && number != 0) {
          out->eot = true;
          return true;
        }
        if (c == kSoh || c == kStx) {
          const size_t length = c == kSoh ? kShortBlock : kLongBlock;
          std::string whole(1, static_cast<char>(c));
          while (whole.size() < 3 + length + 2) {
            const int32_t b = next_byte(port_, 1000);
            if (b < 0) return false;
            whole.push_back(static_cast<char>(b));
          }
          const int got = static_cast<uint8_t>(whole[1]);
          if (whole != block_bytes(got, whole.substr(3, length), true)) return false;
          if (got == number) {
            out->data = whole.substr(3, length);
            return true;
          }
          if (got != ((number - 1) & 0xFF) || number == 0 || streaming_) return false;
          say(kAck);  // the block before again: its answer was lost
          continue;
        }
        if (c >= 0) return false;
        ++asked_again;
        ++tries;
        if (streaming_ && number > 1) return false;
        say(again);
      }
      return false;
    }

    PortObject* port_;
    bool streaming_;
    int answers_ = 0;
  };
};

TEST_P(ReceiverClearingItsInput, LosesNoBlockToTheClearing) {
  const Protocol& p = protocol(GetParam());
  const std::string first = random_bytes(20000, 41), second = random_bytes(200, 42);
  const std::string list = p.batch ? offer("first.bin", first) + " " + offer("second.bin", second)
                                   : offer("first.bin", first);
  ClearingReceiver receiver(pair.b(), p.streaming);
  int32_t sent = 0;
  bool received = false;
  const uint32_t began = clock.tick_ms();
  both([&] { sent = send_on(pair.a(), p.send, list, p.options); }, [&] { received = receiver.run(p.batch); });
  const uint32_t took_ms = clock.tick_ms() - began;
  EXPECT_TRUE(received);
  EXPECT_EQ(sent, p.batch ? 2 : 1);
  EXPECT_EQ(receiver.asked_again, 0) << "a block was thrown away";
  if (p.batch) {
    EXPECT_TRUE(same_bytes(receiver.files["first.bin"], first));
    EXPECT_TRUE(same_bytes(receiver.files["second.bin"], second));
  } else {
    EXPECT_TRUE(same_bytes(receiver.files["xmodem"], padded(first)));
  }
  // The block lost after the twelfth answer (the streaming kinds give none)
  // went again after a second and a half, before the receiver's own
  // time-out (5 s and a second).
  EXPECT_EQ(sender_log().count_prefix("No answer within"), p.streaming ? 0 : 1);
  EXPECT_LT(took_ms, 4500u) << "the batch waited out time-outs";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReceiverClearingItsInput, ::testing::Values(3, 4, 5, 6),
                         [](const auto& info) { return std::string(protocol(info.param).name); });

// A block whose answer is late goes again once the receiver's pace is
// known; the receiver then answers both copies. The answer to the second
// copy must not pass for the next block's: here the next block arrives
// damaged, and a sender that took that answer as its own would go on past
// it for good.
TEST_F(ScriptedPeer, TheSecondAnswerToABlockSentTwiceIsNotTakenForTheNext) {
  const std::string data = random_bytes(16 * kLongBlock, 81);
  int32_t sent = 0;
  std::string stored;
  bool in_step = true;
  both([&] { sent = send_on(pair.a(), EngineEntry::Xmodem1kSend, offer("late.bin", data), {}); },
       [&] {
         PortObject* b = pair.b();
         put(b, "C");
         int expected = 1, copies_of_11 = 0;
         for (;;) {
           const int32_t first = next_byte(b, 10000);
           if (first == kEot) break;
           ASSERT_EQ(first, kStx);
           std::string whole(1, static_cast<char>(first));
           while (whole.size() < 3 + kLongBlock + 2) whole.push_back(static_cast<char>(next_byte(b, 1000)));
           const int number = static_cast<uint8_t>(whole[1]);
           if (number == ((expected - 1) & 0xFF)) {  // the copy of the block before
             wait_line(b, 10);
             put(b, std::string(1, kAck));
             continue;
           }
           if (number != expected) {
             in_step = false;
             put(b, std::string(1, kNak));
             continue;
           }
           if (number == 11 && copies_of_11++ == 0) {  // arrived damaged
             put(b, std::string(1, kNak));
             continue;
           }
           if (number == 10) wait_line(b, 2000);  // a slow answer
           stored += whole.substr(3, kLongBlock);
           ++expected;
           put(b, std::string(1, kAck));
         }
         put(b, std::string(1, kAck));
       });
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(in_step) << "the sender went on past a block the receiver refused";
  EXPECT_TRUE(same_bytes(stored, data));
  EXPECT_EQ(sender_log().count("No answer within 1500 ms: block goes again"), 1);
  EXPECT_EQ(sender_log().count("Sending block 10"), 2);
  EXPECT_EQ(sender_log().count("Sending block 11"), 2);
}

// A damaged block as rb refuses it: it reads on until a second passes
// without a byte (at most 1000 bytes), answers NAK, and takes the next byte
// for the start of a block. A copy that comes before that NAK is read from
// its middle, and so is every copy after it unless the line was quiet
// before it went: the sender waits for the NAK, and the block arrives the
// second time.
TEST_F(ScriptedPeer, ADamagedBlockIsRefusedAsRbDoesAndArrivesTheSecondTime) {
  const std::string data = random_bytes(20 * kLongBlock, 91);
  pair.corrupt_at(End::A, 11 * (3 + kLongBlock + 2) + 500, 0x40);  // inside block 12
  int32_t sent = 0;
  std::string stored;
  int naks = 0;
  both([&] { sent = send_on(pair.a(), EngineEntry::Xmodem1kSend, offer("rb.bin", data), {}); },
       [&] {
         PortObject* b = pair.b();
         put(b, "C");
         int expected = 1;
         for (int refused = 0; refused < 10;) {
           const int32_t first = next_byte(b, 5000);
           if (first == kEot) {
             put(b, std::string(1, kAck));
             return;
           }
           if (first == kStx) {
             std::string whole(1, static_cast<char>(first));
             while (whole.size() < 3 + kLongBlock + 2) {
               const int32_t c = next_byte(b, 1000);
               if (c < 0) break;
               whole.push_back(static_cast<char>(c));
             }
             const int number = static_cast<uint8_t>(whole[1]);
             if (whole.size() == 3 + kLongBlock + 2 && whole == block_bytes(number, whole.substr(3, kLongBlock), true) &&
                 (number == expected || number == expected - 1)) {
               if (number == expected) {
                 stored += whole.substr(3, kLongBlock);
                 ++expected;
               }
               put(b, std::string(1, kAck));
               continue;
             }
           }
           ++refused;
           for (int count = 1000; count-- > 0 && next_byte(b, 1000) >= 0;) {
           }
           ++naks;
           put(b, std::string(1, kNak));
         }
       });
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(same_bytes(stored, data));
  EXPECT_EQ(naks, 1) << "every copy after the damaged one was read from its middle";
  EXPECT_EQ(sender_log().count("Sending block 12"), 2);
}

// The end of an Xmodem file as lrzsz's rx makes it: EOT is answered only
// after a second of quiet (a byte within that second makes the pair garbage
// to it, and the file fails), and the answer is thrown away as rx clears its
// terminal on the way out. A sender whose blocks were all acknowledged ends
// within seconds, and well; a receiver that lost the EOT gets another copy.
struct EndCase {
  const char* name;
  int32_t protocol;
  bool eot_lost;     // the line loses the first EOT
  bool answer_lost;  // the answer to the EOT is thrown away; the receiver leaves
  int eots;          // EOT copies the sender sends
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EotAnswer : public ScriptedPeer, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EotAnswer, ALostAnswerEndsTheSendWithinSecondsAndWell) {
  const EndCase& c = GetParam();
  const Protocol& p = protocol(c.protocol);
  const bool crc = c.protocol != 2;
  const std::string data = random_bytes(3000, 51);
  int32_t sent = 0;
  std::string stored;
  bool garbage = false;
  uint32_t first_eot_at = 0, ended_at = 0;
  both([&] {
         sent = send_on(pair.a(), p.send, offer("end.bin", data), p.options);
         ended_at = clock.tick_ms();
       },
       [&] {
         PortObject* b = pair.b();
         put(b, std::string(1, static_cast<char>(p.streaming ? kWantStream : crc ? kWantCrc : kNak)));
         for (int number = 1;; ++number) {
           const int32_t first = next_byte(b, 10000);
           if (first == kEot) break;
           ASSERT_TRUE(first == kSoh || first == kStx) << first;
           const size_t length = first == kSoh ? kShortBlock : kLongBlock;
           std::string whole(1, static_cast<char>(first));
           while (whole.size() < 3 + length + (crc ? 2 : 1)) whole.push_back(static_cast<char>(next_byte(b, 1000)));
           ASSERT_EQ(whole, block_bytes(number, whole.substr(3, length), crc));
           stored += whole.substr(3, length);
           if (!p.streaming) put(b, std::string(1, kAck));
         }
         first_eot_at = clock.tick_ms();
         if (c.eot_lost) ASSERT_EQ(next_byte(b, 15000), kEot) << "another copy";
         // A second of quiet before the answer.
         if (next_byte(b, 1000) >= 0) {
           garbage = true;
           return;
         }
         if (c.answer_lost) pair.drop_at(End::B, pair.transcript(End::B).size());
         put(b, std::string(1, kAck));
       });
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(garbage) << "EOT went again within the receiver's second";
  EXPECT_TRUE(same_bytes(stored, padded(data)));
  EXPECT_EQ(sender_log().count("File transmission complete"), c.eots);
  EXPECT_EQ(sender_log().contains("No answer to EOT; every block was acknowledged"), c.answer_lost);
  EXPECT_EQ(pair.transcript(End::A).find(std::string(2, kCan)), std::string::npos) << "no cancel";
  EXPECT_LT(ended_at - first_eot_at, 10000u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EotAnswer,
    ::testing::Values(EndCase{"AnswerLost_Xmodem1k", 3, false, true, 3},
                      EndCase{"AnswerLost_XmodemChecksum", 2, false, true, 3},
                      EndCase{"AnswerLost_Xmodem1kG", 4, false, true, 3},
                      EndCase{"EotLost_Xmodem1k", 3, true, false, 2},
                      EndCase{"Answered_Xmodem1k", 3, false, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A sender that takes the "G" of Xmodem-1K-G or Ymodem-G but waits for an
// answer to every block, as lrzsz's sx does: the receiver answers once it
// sees the sender waiting, and the file arrives at the sender's pace rather
// than one block per answer time-out.
struct WaitingSenderCase {
  const char* name;
  int32_t resend_ms;  // the sender's own answer time-out before it sends a block again
};
void PrintTo(const WaitingSenderCase& c, std::ostream* os) { *os << c.name; }

class WaitingSender : public ScriptedPeer, public ::testing::WithParamInterface<WaitingSenderCase> {};

TEST_P(WaitingSender, GetsItsAnswers) {
  const int32_t resend_ms = GetParam().resend_ms;
  const std::string data = random_bytes(6 * kLongBlock, 61);
  int32_t received = 0;
  int copies = 0;
  bool answered = true;
  const uint32_t began = clock.tick_ms();
  both([&] {
         PortObject* a = pair.a();
         ASSERT_TRUE(await(a, kWantStream));
         for (int number = 1; number <= 7 && answered; ++number) {
           const std::string whole = number <= 6 ? block_bytes(number, data.substr((number - 1) * kLongBlock, kLongBlock), true)
                                                 : std::string(1, kEot);
           answered = false;
           for (int tries = 0; tries < 10 && !answered; ++tries) {
             put(a, whole);
             ++copies;
             answered = next_byte(a, resend_ms) == kAck;
           }
         }
       },
       [&] { received = receive_on(pair.b(), EngineEntry::Xmodem1kReceive, "w.bin", {kStreamingOption}); });
  const uint32_t took_ms = clock.tick_ms() - began;
  EXPECT_EQ(received, 1);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(same_bytes(inbox.read("w.bin"), data));
  EXPECT_TRUE(receiver_log().contains("Sender waits for answers: answering each block"));
  EXPECT_LE(copies, 8) << "one block sent again at most";
  EXPECT_LT(took_ms, 5000u) << "the run waited out the sender's time-outs";
}

INSTANTIATE_TEST_SUITE_P(Senders, WaitingSender,
                         ::testing::Values(WaitingSenderCase{"PatientSender", 10000},
                                           WaitingSenderCase{"QuickToSendAgain", 500}),
                         [](const auto& info) { return std::string(info.param.name); });

PortPair* g_line = nullptr;
End g_hanging_up = End::A;
// The caller hangs up just as the run reports its end.
void hang_up_at_the_end(TransferJob* job) {
  if (job->event != kEventRunEnd) return;
  g_line->set_carrier(End::A, false);
  g_line->set_carrier(End::B, false);
}

class HangUpAtTheEnd : public XymodemPairTest, public ::testing::WithParamInterface<std::tuple<int32_t, bool>> {};

TEST_P(HangUpAtTheEnd, KeepsADeliveredTransferSuccessful) {
  g_line = &pair;
  const Protocol& p = protocol(std::get<0>(GetParam()));
  const bool sender_hangs_up = std::get<1>(GetParam());
  std::vector<int32_t> options = p.options;
  options.push_back(kCarrierOption);
  const std::string list = p.batch ? offer("a.bin", "a") + " " + offer("b.bin", "b") : offer("b.bin", "b");
  Outcome out;
  both([&] { out.sent = send_on(pair.a(), p.send, list, options, sender_hangs_up ? hang_up_at_the_end : nullptr); },
       [&] {
         out.received = receive_on(pair.b(), p.receive, "b.bin", options, sender_hangs_up ? nullptr : hang_up_at_the_end);
       });
  EXPECT_EQ(sender_hangs_up ? out.sent : out.received, p.batch ? 2 : 1);
  EXPECT_EQ(inbox.read("b.bin").substr(0, 1), "b");
  EXPECT_EQ(pair.transcript(sender_hangs_up ? End::A : End::B).find(std::string(2, kCan)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sides, HangUpAtTheEnd, ::testing::Combine(::testing::Values(3, 5), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(protocol(std::get<0>(info.param)).name) +
                                  (std::get<1>(info.param) ? "_Sender" : "_Receiver");
                         });

// Xmodem receivers store under the name they are given, or fail.
struct LocalNameCase {
  const char* name;
  std::string file;  // relative to the receive folder; "" for no name
  void (*prepare)(const ScratchDir& dir);
};
void PrintTo(const LocalNameCase& c, std::ostream* os) { *os << c.name; }

class XmodemLocalNames : public XymodemPairTest, public ::testing::WithParamInterface<LocalNameCase> {};

TEST_P(XmodemLocalNames, ANameThatCannotBeCreatedFailsWithoutWritingElsewhere) {
  const LocalNameCase& c = GetParam();
  c.prepare(inbox);
  int32_t received = 0;
  both([&] { send_on(pair.a(), EngineEntry::Xmodem1kSend, offer("x.bin", "data"), {}); },
       [&] { received = receive_on(pair.b(), EngineEntry::Xmodem1kReceive, c.file, {}); });
  EXPECT_EQ(received, kFileOpenFailed);
  EXPECT_TRUE(blocks_in(pair.transcript(End::A), true).empty()) << "the receiver never asked";
}

INSTANTIATE_TEST_SUITE_P(
    Names, XmodemLocalNames,
    ::testing::Values(LocalNameCase{"NoName", "", [](const ScratchDir&) {}},
                      LocalNameCase{"AFolder", "folder", [](const ScratchDir& d) {
                                      std::filesystem::create_directory(d.file("folder"));
                                    }},
                      LocalNameCase{"MissingFolder", "missing/x.bin", [](const ScratchDir&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sending what cannot be sent.
TEST_F(XymodemPairTest, AnEmptyFileCannotGoByXmodemButGoesByYmodem) {
  const std::string empty = offer("empty.bin", "");
  const Outcome x = run(protocol(3), empty, "empty.bin");
  EXPECT_EQ(x.sent, kFileWriteFailed);
  EXPECT_LT(x.received, 0);

  PortPair fresh;
  const Outcome y = [&] {
    Outcome out;
    both([&] { out.sent = send_on(fresh.a(), EngineEntry::YmodemSend, empty + " " + offer("after.txt", "after"), {}); },
         [&] { out.received = receive_on(fresh.b(), EngineEntry::YmodemReceive, "", {}); });
    return out;
  }();
  EXPECT_EQ(y.sent, 2);
  EXPECT_EQ(y.received, 2);
  EXPECT_TRUE(std::filesystem::exists(inbox.file("empty.bin")));
  EXPECT_EQ(inbox.read("empty.bin"), "");
  EXPECT_EQ(inbox.read("after.txt"), "after");
}

TEST_F(XymodemPairTest, AListThatMatchesNothingHasNoFileToSend) {
  for (const Protocol& p : {protocol(2), protocol(5)}) {
    int32_t sent = 0;
    both([&] { sent = send_on(pair.a(), p.send, outbox.file("nothing-*.bin"), p.options); }, [] {});
    EXPECT_EQ(sent, kNoFileToSend) << p.name;
  }
}

TEST_F(XymodemPairTest, AFileOfTwoGigabytesIsNotSent) {
  const std::string path = outbox.file("huge.bin");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 2147483648LL), 0);
  ::close(fd);
  int32_t sent = 0;
  both([&] { sent = send_on(pair.a(), EngineEntry::YmodemSend, path, {}); },
       [&] { put(pair.b(), "C"); });
  EXPECT_EQ(sent, kFileOpenFailed);
  EXPECT_TRUE(sender_log().contains("File of 2 GiB or more not sent: " + path));
  EXPECT_TRUE(blocks_in(pair.transcript(End::A), true).empty());
}

TEST_F(XymodemPairTest, KeepingPathsAnnouncesTheFoldersAsListed) {
  std::filesystem::create_directory(outbox.file("sub"));
  outbox.write("sub/deep.txt", "deep");
  std::filesystem::create_directory(inbox.file("sub"));
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(outbox.path());
  const Outcome out = run(protocol(5), "sub/deep.txt", "", {kKeepPathOption}, {kKeepPathOption});
  std::filesystem::current_path(old);
  EXPECT_EQ(out.received, 1);
  EXPECT_EQ(inbox.read("sub/deep.txt"), "deep");
}

}  // namespace
}  // namespace corvane::linedrv::xymodem::testing
