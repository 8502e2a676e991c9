// The receiving side of the bi-directional transfer, driven by scripted
// frames: position answers and their repeat counts, names kept inside the
// receive directory, what already stands under a received name, blocks that
// cannot be written, the receive directory and its probe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "corvlib/transfer_files.h"
#include "platform/paths.h"
#include "tests/corvlib/corvlib_fixture.h"

namespace corvane::corvlib::testing {
namespace {

struct Progress {
  int kind;
  std::string name;
  int32_t size, position;
};

class TransferReceive : public CorvlibTest {
 protected:
  void SetUp() override {
    CorvlibTest::SetUp();
    // The receive directory is set before any frame is fed, so every FILE_BEGIN name in these
    // tests resolves inside dir_.
    lib_.set_receive_directory(ShortString(dir_.path()));
    // Each progress call is appended in arrival order. The tests index progress_ by that order:
    // the begin report first, then one per written block, then the end or failure report with kind
    // 1.
    lib_.set_receive_progress([this](uint8_t kind, const ShortString& name, int32_t size, int32_t pos) {
      progress_.push_back({kind, name.str(), size, pos});
    });
  }
  // The injected bytes are parsed at once by receive_data. Any answers the library writes land in
  // the port's written buffer, where answers() reads them.
  void feed(const std::vector<uint8_t>& b) {
    world().inject(kPort, b);
    lib_.receive_data(kPort);
  }
  // Passing false for good builds a damaged frame. The sequence steps modulo 10 after every frame,
  // so from 9 it wraps to 0; a test sending ten frames from seq_ 1 uses 1..9 and then 0.
  void send(int32_t command, const std::string& data, bool good = true) {
    feed(frame_bytes(seq_, command, data, good));
    seq_ = uint8_t((seq_ + 1) % 10);
  }
  // Data frames carry the block's position as the first four bytes, built by le32 and read back by
  // position_in, followed by the block itself.
  void block(int32_t command, int32_t position, const std::string& data, bool good = true) {
    send(command, le32(position) + data, good);
  }
  // The transfer frames this side answered with (acknowledgements left out).
  std::vector<std::pair<int32_t, int32_t>> answers() {
    // take_written drains the port, so each call returns only the frames written since the
    // previous call. That is why tests call answers() alone to discard earlier replies. Frames
    // with fewer than four data bytes, such as aborts, are recorded with position -1.
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const auto& f : sent_frames(world().take_written(kPort)))
      out.push_back({f.command, f.data.size() >= 4 ? position_in(f.data) : -1});
    return out;
  }
  // The library is assumed to already hold state for kPort; each test feeds at least one frame
  // before calling this.
  PortState& ps() { return *lib_.existing_port(kPort); }

  TempDir dir_;
  std::vector<Progress> progress_;
  // Starts at 1 and is advanced by send() only; feed() with a hand-built frame leaves it alone.
  uint8_t seq_ = 1;
};

using Answers = std::vector<std::pair<int32_t, int32_t>>;

// Answers gathered while a read is parsed have left before the program's
// callback runs: it may wait, or write by itself.
TEST_F(TransferReceive, TheProgressCallbackRunsAfterTheAnswersGatheredBeforeIt) {
  send(kFileBegin, "DATA.BIN;300");
  // Drains the FILE_BEGIN answer, so only the answers to the two blocks below are counted.
  world().take_written(kPort);
  std::vector<int> answered_at;
  // Replaces the recording callback. For each progress call it captures how many frames had
  // already been written to the port at that moment.
  lib_.set_receive_progress([&](uint8_t, const ShortString&, int32_t, int32_t) {
    answered_at.push_back(count_frames(world().written(kPort)));
  });
  // Both data frames go into one buffer, so they are parsed within a single receive_data call.
  std::vector<uint8_t> blocks = frame_bytes(seq_, kFileData, le32(0) + std::string(250, 'a'));
  const std::vector<uint8_t> second = frame_bytes(uint8_t(seq_ + 1), kFileData, le32(250) + std::string(50, 'b'));
  blocks.insert(blocks.end(), second.begin(), second.end());
  feed(blocks);
  // The counts {0, 1} fix where each progress call falls relative to the answers gathered in this
  // read.
  EXPECT_EQ(answered_at, (std::vector<int>{0, 1}));
  EXPECT_EQ(answers(), (Answers{{kFileAck, 250}, {kFileAck, 300}}));
}

TEST_F(TransferReceive, FileArrivesWithProgressAndEnd) {
  send(kFileBegin, "DATA.BIN;300");
  block(kFileData, 0, std::string(250, 'a'));
  block(kFileData, 250, std::string(50, 'b'));
  send(kFileEnd, "");
  EXPECT_EQ(answers(), (Answers{{kFileAck, 250}, {kFileAck, 300}}));
  EXPECT_EQ(read_file(dir_.file("DATA.BIN")), std::string(250, 'a') + std::string(50, 'b'));
  // Four reports: the begin at position 0, one after each block (250, then 300), and the end
  // report with kind 1 and an empty name.
  ASSERT_EQ(progress_.size(), 4u);
  EXPECT_EQ(progress_[0].name, "DATA.BIN");
  EXPECT_EQ(progress_[0].size, 300);
  EXPECT_EQ(progress_[0].position, 0);
  EXPECT_EQ(progress_[2].position, 300);
  EXPECT_EQ(progress_[3].kind, 1);
  EXPECT_EQ(progress_[3].name, "");
  // After FILE_END the regular receive holds no open descriptor.
  EXPECT_LT(ps().regular_receive.fd, 0);
}

TEST_F(TransferReceive, BlockAheadGetsRewindThenEightPositionsThenRewind) {
  send(kFileBegin, "R.BIN;1000");
  block(kFileData, 0, std::string(250, 'x'));
  // Discards the acknowledgement of the first block. The receiver now stands at 250.
  answers();
  // The block at 500 is ahead of 250. The ten repeats show the cycle: a rewind, eight plain
  // position reports, then a rewind again, all naming 250.
  for (int i = 0; i < 10; ++i) block(kFileData, 500, std::string(250, 'y'));
  Answers expected = {{kFileRewind, 250}};
  for (int i = 0; i < 8; ++i) expected.push_back({kFilePosition, 250});
  expected.push_back({kFileRewind, 250});
  EXPECT_EQ(answers(), expected);
}

TEST_F(TransferReceive, RepeatedOldBlockIsNeverWrittenTwice) {
  send(kFileBegin, "O.BIN;500");
  block(kFileData, 0, std::string(250, 'x'));
  answers();
  // Position 0 was already written. Ten repeats give eight position answers and no rewrite, so the
  // file keeps its first 250 bytes.
  for (int i = 0; i < 10; ++i) block(kFileData, 0, std::string(250, 'z'));
  Answers expected;  // the first repeat starts the count and gets no answer
  for (int i = 0; i < 8; ++i) expected.push_back({kFilePosition, 250});
  EXPECT_EQ(answers(), expected);
  EXPECT_EQ(read_file(dir_.file("O.BIN")), std::string(250, 'x'));
}

TEST_F(TransferReceive, DamagedBlockGetsThePositionReport) {
  send(kFileBegin, "D.BIN;500");
  // A damaged regular block is answered with the current position, here 0, and nothing is written.
  block(kFileData, 0, std::string(250, 'x'), false);
  EXPECT_EQ(answers(), (Answers{{kFilePosition, 0}}));
  // The quick kind answers a damaged block with its own position command, not the regular one.
  block(kQuickData, 0, "q", false);
  EXPECT_EQ(answers(), (Answers{{kQuickPosition, 0}}));
}

TEST_F(TransferReceive, NameWithoutSemicolonIsTheWholeDataWithSizeZero) {
  // The name is 60 characters with no semicolon. The stored and reported name is cut to 50
  // characters, and the size is taken as 0.
  const std::string long_name = std::string(60, 'n');
  send(kFileBegin, long_name);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_[0].name, std::string(50, 'n'));
  EXPECT_EQ(progress_[0].size, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.file(std::string(50, 'n'))));
}

TEST_F(TransferReceive, DigitsAfterTheSemicolonAreTheSize) {
  // Non-digits after the semicolon are skipped, so "1x2y3" gives 123.
  send(kFileBegin, "S.TXT;1x2y3");
  EXPECT_EQ(progress_.at(0).size, 123);
}

TEST_F(TransferReceive, FileThatCannotBeCreatedWarnsAndAbortsTheSender) {
  // The directory is accepted while it exists and is then removed, so creating the file inside it
  // fails.
  lib_.set_receive_directory(ShortString(dir_.path()));
  std::filesystem::remove_all(dir_.path());
  send(kFileBegin, "LOST.BIN;10");
  const auto b = boxes();
  ASSERT_EQ(b.size(), 1u);
  // The shown path joins the directory and the name with a backslash even on this platform.
  EXPECT_EQ(b[0].text, "Warning: Could not create File [" + dir_.path() + "\\LOST.BIN]");
  EXPECT_EQ(b[0].caption, "Warning");
  EXPECT_EQ(b[0].icon, platform::BoxIcon::Warning);
  // The abort frame carries no position data, hence the -1 from answers().
  EXPECT_EQ(answers(), (Answers{{kFileAbort, -1}}));
  // The receive has failed, and says so once.
  ASSERT_EQ(progress_.size(), 2u);
  EXPECT_EQ(progress_[1].kind, 1);
  EXPECT_EQ(progress_[1].name, "LOST.BIN");
  EXPECT_EQ(progress_[1].size, 10);
  EXPECT_EQ(progress_[1].position, -1);
  // Data that arrives anyway is stopped again; it is never acknowledged nor
  // reported as progress, so neither side can take the file for arrived.
  block(kFileData, 0, "0123456789");
  // The later block gets a fresh abort.
  EXPECT_EQ(answers(), (Answers{{kFileAbort, -1}}));
  send(kFileEnd, "");
  // FILE_END after a failed receive adds no further progress report.
  EXPECT_EQ(progress_.size(), 2u);
}

struct NameCase {
  std::string received;
  std::string stored;  // empty: refused
};

class ReceivedName : public TransferReceive, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ReceivedName, NeverLeavesTheReceiveDirectory) {
  TempDir outside;
  // escape is the relative path from the receive directory to another temporary directory, for
  // example "../tmpXYZ". It replaces "OUT" in a case's name so that the name points outside dir_.
  const std::string escape = std::filesystem::relative(outside.path(), dir_.path()).string();
  std::string received = GetParam().received;
  const size_t at = received.find("OUT");
  if (at != std::string::npos) received.replace(at, 3, escape);
  send(kFileBegin, received + ";4");
  block(kFileData, 0, "data");
  send(kFileEnd, "");
  // Whatever the case, nothing may appear outside the receive directory.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  std::vector<std::string> made;
  // Lists what the receive actually created. A refused name must create nothing, and a kept one
  // exactly one entry.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) made.push_back(e.path().filename().string());
  // An empty stored name marks a refused case: no file, and exactly one warning box.
  if (GetParam().stored.empty()) {
    EXPECT_TRUE(made.empty());
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].caption, "Warning");
  } else {
    EXPECT_EQ(made, std::vector<std::string>{GetParam().stored});
    EXPECT_EQ(read_file(dir_.file(GetParam().stored)), "data");
  }
}

// Directory parts, drive prefixes and trailing spaces or CR/LF are dropped. An embedded NUL ends
// the name: the 10-byte string keeps "zero" only. Names that reduce to nothing, ".." or a
// directory, and names with control characters are refused. The last two cases keep their high
// bytes as they are.
INSTANTIATE_TEST_SUITE_P(
    Names, ReceivedName,
    ::testing::Values(NameCase{"PLAIN.TXT", "PLAIN.TXT"}, NameCase{"OUT/evil.txt", "evil.txt"},
                      NameCase{"..\\..\\evil.txt", "evil.txt"}, NameCase{"/etc/evil.txt", "evil.txt"},
                      NameCase{"C:\\WINDOWS\\evil.txt", "evil.txt"}, NameCase{"C:evil.txt", "evil.txt"},
                      NameCase{"trail.txt  ", "trail.txt"}, NameCase{"crlf.txt\r\n", "crlf.txt"},
                      NameCase{"..", ""}, NameCase{"OUT/..", ""}, NameCase{"sub/", ""},
                      NameCase{std::string("zero\0/../x", 10), "zero"}, NameCase{"esc\x1b[2J.txt", ""},
                      NameCase{"two\nlines.txt", ""}, NameCase{"tab\tname.txt", ""},
                      NameCase{"del\x7f.txt", ""}, NameCase{"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
                      NameCase{"CP437\x82.TXT", "CP437\x82.TXT"}));

TEST_F(TransferReceive, RefusedNameIsShownEscaped) {
  // Escape sequences, a bell, a line break, a byte that is a control
  // character to 8-bit terminals; the UTF-8 letter stays as it is.
  send(kFileBegin, "a\x1b[2Jb\x07\nc\x9b\xc3\xa9.txt;4");
  // Each control byte is rendered as \x with two uppercase hex digits: ESC as \x1B, bell as \x07,
  // newline as \x0A, and 0x9B as \x9B. Printable bytes and the UTF-8 letter pass unchanged.
  const std::string shown = "a\\x1B[2Jb\\x07\\x0Ac\\x9B\xc3\xa9.txt";
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "Warning: Could not create File [" + dir_.path() + "\\" + shown + "]");
  EXPECT_EQ(answers(), (Answers{{kFileAbort, -1}}));
  ASSERT_EQ(progress_.size(), 2u);
  // The progress report carries the escaped form of the name as well.
  EXPECT_EQ(progress_[0].name, shown);
  EXPECT_EQ(progress_[1].position, -1);
  // A refused name leaves the directory empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// Opens the FIFO's reading end when the receive has not come back after a
// few seconds, so that a receive blocked in open() fails the test instead of
// hanging it.
class FifoWatchdog {
 public:
  // Opening a FIFO for writing blocks until a reader exists. This thread waits up to 5 s for
  // finish(); only if that runs out does it open the reader, which releases such an open. The
  // non-blocking read open itself does not wait.
  explicit FifoWatchdog(std::string fifo)
      : thread_([this, fifo] {
          std::unique_lock lock(mutex_);
          // The predicate form returns true as soon as done_ is set, and the thread then exits
          // without opening anything.
          if (done_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) return;
          fired_ = true;
          reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }) {}
  // Destruction goes through finish(), so the thread is always joined even when a test stops
  // early.
  ~FifoWatchdog() { finish(); }
  // True when the receive had to be released.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  int reader_ = -1;
  // Declared last, so the mutex, the condition and the flags used by the thread's lambda are
  // initialised before the thread starts.
  std::thread thread_;
};

// Kinds of entry placed under the received name before the receive starts.
enum class Entry { Fifo, Directory, LinkOutside, OlderFile };
struct EntryCase {
  Entry entry;
  std::string existing, received;
  bool replaced;
};

std::string entry_case_name(const ::testing::TestParamInfo<EntryCase>& info) {
  // The array order must follow the Entry enumerators. Appending the index keeps the two Fifo
  // cases' test names distinct.
  static const char* const kKinds[] = {"Fifo", "Directory", "LinkOutside", "OlderFile"};
  return kKinds[int(info.param.entry)] + std::to_string(info.index);
}

class ExistingEntry : public TransferReceive, public ::testing::WithParamInterface<EntryCase> {};

// Whatever stands in the receive directory under the received name (letter
// case ignored): a file or a link is replaced by the new file (a link's
// target is never written), anything else is left alone and the receive
// fails at once instead of blocking or writing into it.
TEST_P(ExistingEntry, IsReplacedOnlyWhenItIsAFileOrALink) {
  const EntryCase& c = GetParam();
  const std::string there = dir_.file(c.existing);
  TempDir outside;
  const std::string target = outside.file("target.bin");
  switch (c.entry) {
    case Entry::Fifo: ASSERT_EQ(::mkfifo(there.c_str(), 0600), 0); break;
    case Entry::Directory: std::filesystem::create_directory(there); break;
    case Entry::LinkOutside:
      write_file(target, "keep me");
      // The link inside the receive directory points at a file in another temporary directory.
      std::filesystem::create_symlink(target, there);
      break;
    case Entry::OlderFile: write_file(there, "an older and longer file"); break;
  }
  {
    // The watchdog lives only for the FILE_BEGIN, the one step that could block opening a FIFO.
    FifoWatchdog watchdog(there);
    // The received name mostly differs only in letter case from the existing entry, to show that
    // the match ignores case.
    send(kFileBegin, c.received + ";4");
    EXPECT_FALSE(watchdog.finish()) << "the receive blocked opening " << c.existing;
  }
  block(kFileData, 0, "data");
  send(kFileEnd, "");
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) made.push_back(e.path().filename().string());
  // Exactly one entry, whose name matches the existing one when case is ignored. No second file is
  // made under the received spelling.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(::strcasecmp(made[0].c_str(), c.existing.c_str()), 0);
  const std::filesystem::path stored = dir_.path() + "/" + made[0];
  if (c.replaced) {
    EXPECT_EQ(answers(), (Answers{{kFileAck, 4}}));
    // symlink_status keeps a link that survived from passing as a regular file through its target.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(stored)));
    EXPECT_EQ(read_file(stored), "data");
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(progress_.back().kind, 1);
    // The last report has kind 1 and position 0 here, against -1 when the receive fails.
    EXPECT_EQ(progress_.back().position, 0);
  } else {
    // One abort answers FILE_BEGIN and a second answers the data block that follows.
    EXPECT_EQ(answers(), (Answers{{kFileAbort, -1}, {kFileAbort, -1}}));
    // The FIFO or directory is still there, unchanged in kind.
    EXPECT_EQ(c.entry == Entry::Fifo, std::filesystem::is_fifo(stored));
    EXPECT_EQ(c.entry == Entry::Directory, std::filesystem::is_directory(stored));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].caption, "Warning");
    EXPECT_EQ(progress_.back().kind, 1);
    EXPECT_EQ(progress_.back().position, -1);
  }
  if (c.entry == Entry::LinkOutside) {
    // Replacing the link must leave its target's content alone.
    EXPECT_EQ(read_file(target), "keep me");
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, ExistingEntry,
                         ::testing::Values(EntryCase{Entry::Fifo, "fifo.bin", "FIFO.BIN", false},
                                           EntryCase{Entry::Fifo, "pipe.bin", "pipe.bin", false},
                                           EntryCase{Entry::Directory, "Dir.Bin", "DIR.BIN", false},
                                           EntryCase{Entry::LinkOutside, "link.bin", "LINK.BIN", true},
                                           EntryCase{Entry::OlderFile, "old.bin", "OLD.BIN", true}),
                         entry_case_name);

// Files made by this process may not grow beyond `bytes` while it lives: a
// write past that fails or comes up short, as on a full disk. (SIGXFSZ is
// ignored meanwhile, so the write reports the failure instead.)
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // With the signal ignored, a write past the limit returns an error or a short count instead of
    // ending the process.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // The soft limit cannot exceed the hard one, so the requested size is capped at rlim_max.
    lowered.rlim_cur = std::min(bytes, saved_.rlim_max);
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the limit before the signal handling, so no SIGXFSZ can arrive under the default
  // action while the lower limit still holds.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

struct WriteCase {
  bool quick;
  rlim_t limit;  // 250: the second block cannot be written at all; 300: only 50 of its bytes
};

class FailedWrite : public TransferReceive, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(FailedWrite, StopsTheReceiveInsteadOfAcknowledging) {
  const bool quick = GetParam().quick;
  // Picks the regular or the quick set of commands, so one test body covers both kinds.
  const int32_t begin = quick ? kQuickBegin : kFileBegin, data = quick ? kQuickData : kFileData;
  const int32_t ack = quick ? kQuickAck : kFileAck, abort = quick ? kQuickAbort : kFileAbort;
  const int32_t end = quick ? kQuickEnd : kFileEnd;
  {
    // The limit holds only inside this block. It is lifted before the next file is sent below.
    FileSizeLimit full(GetParam().limit);
    send(begin, "F.BIN;500");
    // 250 bytes fit under either limit, so the first block is acknowledged.
    block(data, 0, std::string(250, 'a'));
    EXPECT_EQ(answers(), (Answers{{ack, 250}}));
    // The second block would bring the file to 500 bytes. With limit 250 its write fails outright;
    // with 300 only 50 bytes go in.
    block(data, 250, std::string(250, 'b'));
    EXPECT_EQ(answers(), (Answers{{abort, -1}}));
    // The failed write closes the receive's descriptor straight away.
    EXPECT_LT((quick ? ps().quick_receive : ps().regular_receive).fd, 0);
    // The sender's next try is stopped the same way and moves nothing.
    block(data, 250, std::string(250, 'b'));
    EXPECT_EQ(answers(), (Answers{{abort, -1}}));
    send(end, "");
  }
  // The file holds what was acknowledged, nothing of the failed block.
  EXPECT_EQ(read_file(dir_.file("F.BIN")), std::string(250, 'a'));
  if (quick) {
    EXPECT_TRUE(progress_.empty());
  } else {
    // Three reports: the begin, 250 after the first block, then the failure with kind 1 and
    // position -1.
    ASSERT_EQ(progress_.size(), 3u);
    EXPECT_EQ(progress_[1].position, 250);
    EXPECT_EQ(progress_[2].kind, 1);
    EXPECT_EQ(progress_[2].name, "F.BIN");
    EXPECT_EQ(progress_[2].size, 500);
    EXPECT_EQ(progress_[2].position, -1);
  }
  // The next file starts afresh.
  send(begin, "G.BIN;3");
  block(data, 0, "abc");
  send(end, "");
  EXPECT_EQ(answers(), (Answers{{ack, 3}}));
  EXPECT_EQ(read_file(dir_.file("G.BIN")), "abc");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailedWrite,
                         ::testing::Values(WriteCase{false, 250}, WriteCase{false, 300}, WriteCase{true, 250},
                                           WriteCase{true, 300}),
                         [](const auto& info) {
                           // Produces names such as "RegularWriteFails" or "QuickWriteShort".
                           return std::string(info.param.quick ? "Quick" : "Regular") +
                                  (info.param.limit == 250 ? "WriteFails" : "WriteShort");
                         });

TEST_F(TransferReceive, QuickReceiverNamesTheFileWithoutSemicolonAndSize) {
  // The quick begin's data still carries ";5", but the file is named only by the part before the
  // semicolon.
  send(kQuickBegin, "QUICK.TXT;5");
  block(kQuickData, 0, "hello");
  send(kQuickEnd, "");
  EXPECT_EQ(read_file(dir_.file("QUICK.TXT")), "hello");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("QUICK.TXT;5")));
  EXPECT_TRUE(progress_.empty());  // the quick kind reports nothing
  EXPECT_LT(ps().quick_receive.fd, 0);
}

TEST_F(TransferReceive, QuickReceiverAnswersRewindAndPositionOrPositionAlone) {
  send(kQuickBegin, "Q.BIN;1000");
  block(kQuickData, 0, std::string(250, 'x'));
  EXPECT_EQ(answers(), (Answers{{kQuickAck, 250}}));
  // Unlike the regular kind, the first and tenth out-of-order blocks each get a rewind followed by
  // a position report. Ten blocks therefore produce twelve answers, all naming 250.
  for (int i = 0; i < 10; ++i) block(kQuickData, 500, "y");
  Answers expected = {{kQuickRewind, 250}, {kQuickPosition, 250}};
  for (int i = 0; i < 8; ++i) expected.push_back({kQuickPosition, 250});
  expected.push_back({kQuickRewind, 250});
  expected.push_back({kQuickPosition, 250});
  EXPECT_EQ(answers(), expected);
}

TEST_F(TransferReceive, PositionReportsAndAbortsSetTheSendersFlags) {
  // Frames like these come from the peer answering this side's sends. The sequence number of each
  // frame picks the slot its flag and position are stored in.
  feed(frame_bytes(3, kFileAck, le32(750)));
  feed(frame_bytes(4, kFileRewind, le32(500)));
  feed(frame_bytes(5, kFilePosition, le32(250)));
  EXPECT_EQ(ps().file_ack_flag[3], 1);
  EXPECT_EQ(ps().file_report_position[3], 750);
  EXPECT_EQ(ps().file_rewind_flag[4], 1);
  EXPECT_EQ(ps().file_report_position[4], 500);
  // The plain position report is not kept per sequence; a single flag and position hold the latest
  // one.
  EXPECT_EQ(ps().file_position_flag, 1);
  EXPECT_EQ(ps().file_position_position, 250);
  // The quick rewind is sent with sequence 0 and is recorded in slot 2, the value sequence holds
  // afterwards.
  feed(frame_bytes(0, kQuickRewind, le32(99)));
  EXPECT_EQ(ps().sequence, 2);  // raised to 2
  EXPECT_EQ(ps().quick_rewind_flag[2], 1);
  EXPECT_EQ(ps().quick_rewind_position[2], 99);
  feed(frame_bytes(1, kQuickAck, le32(77)));
  EXPECT_EQ(ps().quick_flag, 1);
  EXPECT_EQ(ps().quick_position, 77);
  // Aborts carry no data; each sets the stop flag of its own kind.
  feed(frame_bytes(6, kFileAbort, ""));
  feed(frame_bytes(7, kQuickAbort, ""));
  EXPECT_EQ(ps().stop_regular, 1);
  EXPECT_EQ(ps().stop_quick, 1);
}

class ReceiveDirectory : public CorvlibTest {};

// A directory given without a trailing backslash gets one appended, is created, and is probed by
// writing a file named ABC there.
TEST_F(ReceiveDirectory, GetsItsBackslashIsMadeAndProbed) {
  TempDir base;
  const std::string dir = base.file("Download");
  lib_.set_receive_directory(ShortString(dir));
  EXPECT_EQ(lib_.receive_directory().str(), dir + "\\");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_FALSE(std::filesystem::exists(dir + "/ABC"));  // the probe is removed
  EXPECT_TRUE(boxes().empty());
}

TEST_F(ReceiveDirectory, ExistingProbeFileIsLeftAlone) {
  TempDir dir;
  // A file that already has the probe's name keeps its content, even though the probe is removed
  // after other probes.
  write_file(dir.file("ABC"), "mine");
  lib_.set_receive_directory(ShortString(dir.path() + "\\"));
  EXPECT_EQ(read_file(dir.file("ABC")), "mine");
}

TEST_F(ReceiveDirectory, ProbeIsNotHeldByAFifoOfItsName) {
  TempDir dir;
  // The FIFO's name matches the probe's only when letter case is ignored. The watchdog releases
  // the probe if it blocks opening it.
  const std::string fifo = dir.file("abc");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoWatchdog watchdog(fifo);
  lib_.set_receive_directory(ShortString(dir.path()));
  EXPECT_FALSE(watchdog.finish()) << "the probe blocked opening the FIFO";
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(boxes().empty());
}

TEST_F(ReceiveDirectory, EmptyTextIsRefusedWithItsBox) {
  lib_.set_receive_directory(ShortString(""));
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "No Directory");
  EXPECT_EQ(boxes()[0].caption, "No Receive Directory Specified");
  // After the refusal no receive directory is stored.
  EXPECT_EQ(lib_.receive_directory().str(), "");
}

TEST_F(ReceiveDirectory, UnusableDirectoryIsReported) {
  TempDir base;
  // Two missing parent levels are under the path; setting it ends in the box instead of a usable
  // directory.
  lib_.set_receive_directory(ShortString(base.file("no/such/deep")));
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "Directory");
  EXPECT_EQ(boxes()[0].caption, "Could not create receive directory!");
}

TEST_F(ReceiveDirectory, DriveLettersMapThroughThePlatform) {
  TempDir drive;
  ::setenv("CORVANE_DRIVE_Q", drive.path().c_str(), 1);
  lib_.set_receive_directory(ShortString("Q:\\DownLoad"));
  EXPECT_TRUE(std::filesystem::is_directory(drive.file("DownLoad")));
  EXPECT_TRUE(boxes().empty());
  ::unsetenv("CORVANE_DRIVE_Q");
}

TEST_F(ReceiveDirectory, ReceiveFilesMakesItTheCurrentDirectory) {
  TempDir dir;
  const auto before = std::filesystem::current_path();
  lib_.set_receive_directory(ShortString(dir.path()));
  // Besides calling the platform entry point, receive_files makes the receive directory the
  // process's current directory.
  lib_.receive_files(1, 4, ShortString(""), nullptr);
  // Compared with the canonical path because the temporary path may reach the directory through a
  // link.
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(dir.path()));
  // The working directory is process-wide, so it is put back before other tests run.
  std::filesystem::current_path(before);
  bool called = false;
  for (const auto& c : world().calls()) called |= c.entry == "DRVCOM_RECEIVE_FILES";
  EXPECT_TRUE(called);
}

struct BaseCase {
  std::string file, announced;
};
class BaseName : public ::testing::TestWithParam<BaseCase> {};

// Directories and a drive prefix are dropped and spaces removed. The part before the first dot is
// cut to 8 characters and the rest to 3: "REPORTFILE.TEXT" gives "REPORTFI.TEX", and "x.tar.gz"
// gives "x.tar". "LPT1:" keeps its colon.
TEST_P(BaseName, IsCutToEightPlusThree) { EXPECT_EQ(files::base_name(GetParam().file), GetParam().announced); }

INSTANTIATE_TEST_SUITE_P(Files, BaseName,
                         ::testing::Values(BaseCase{"C:\\DATA\\REPORTFILE.TEXT", "REPORTFI.TEX"},
                                           BaseCase{"/home/u/reportfile.text", "reportfi.tex"},
                                           BaseCase{"C:TESTSEND.ZIP", "TESTSEND.ZIP"},
                                           BaseCase{"NOEXTENSIONNAME", "NOEXTENS"},
                                           BaseCase{"A .B  ", "A.B"}, BaseCase{"LPT1:", "LPT1:"},
                                           BaseCase{"x.tar.gz", "x.tar"}));

}  // namespace
}  // namespace corvane::corvlib::testing
