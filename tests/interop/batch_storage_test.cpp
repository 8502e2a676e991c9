// Transfer batches through liblinedrv.so's exports against sz, sb and
// C-Kermit where the files meet the disk: a receive folder on a disk too
// small for the file (a 1 MiB tmpfs when this process may mount one, else a
// file size limit on the process, RLIMIT_FSIZE, which fails the writes the
// same way; CORVANE_TEST_NO_MOUNT=1 takes that way), a received name or a
// send pattern that finds a FIFO, and the permissions of what is received.
// The peer runs on the pace relay's other end (unpaced); COM1 is the
// relay's pty.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/batch_host.h"
#include "tests/support/peer_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_files.h"

namespace corvane::linedrv {
namespace {

using namespace corvane::testing;  // the transfer tests' files
using namespace linedrv::testing;  // the line, the peer, the host
using testing_support::PeerProcess;
using SteadyClock = std::chrono::steady_clock;

constexpr int32_t kZmodem = 1, kYmodem = 5, kKermit = 7;
constexpr int32_t kSerialPort = 0;  // COM1
constexpr int kBatchLimitMs = 60000;
constexpr int kPeerLimitMs = 30000;
constexpr char kUnpaced[] = "--bps 0 --timeout 90";
constexpr char kCKermitSettings[] =
    "set transfer mode manual,set file type binary,set file names literal,set file collision overwrite,";

// The sending peers, each with its protocol, and the letter our log gives
// a file it receives that way.
enum class Sender { Sz, Sb, CKermit };
struct SenderInfo {
  const char* name;
  int32_t protocol;
  char letter;
};
SenderInfo sender_info(Sender s) {
  switch (s) {
    case Sender::Sz: return {"sz", kZmodem, 'Z'};
    case Sender::Sb: return {"sb", kYmodem, 'Y'};
    case Sender::CKermit: return {"CKermit", kKermit, 'T'};
  }
  return {};
}

struct BatchResult {
  bool ended = false;
  int32_t files = -1, bytes = -1, success = -1;
};

// A folder that holds at most `room` bytes of a file: a tmpfs of that size
// when one can be mounted, else the process's file size limit while a batch
// runs (the writes past it fail with EFBIG instead of ENOSPC, SIGXFSZ
// ignored). "Full from the start": the tmpfs filled up by another file, or
// a limit of one kilobyte, which a file held in the 64 KiB stream buffer
// meets only at its close, as a full disk.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, size_t room, bool full) : folder_(folder), room_(room) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(room) + ",mode=0777";
    // CORVANE_TEST_NO_MOUNT: the limit as where mounting is not allowed.
    if (std::getenv("CORVANE_TEST_NO_MOUNT") == nullptr)
      mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (mounted_ && full) {
      std::FILE* f = std::fopen((folder_ + "/filler").c_str(), "wb");
      const std::string chunk(4096, 'f');
      while (f != nullptr && std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
      }
      if (f != nullptr) std::fclose(f);
    }
    if (!mounted_) limit_ = full ? 1024 : room;
  }
  ~SmallDisk() {
    lift();
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  // The limit is on for the batch only: the test's own files are written
  // without it.
  void impose() {
    if (mounted_) return;
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_xfsz_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved_;
    r.rlim_cur = limit_;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
    imposed_ = true;
  }
  void lift() {
    if (!imposed_) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_xfsz_);
    imposed_ = false;
  }
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  size_t room_;
  bool mounted_ = false;
  size_t limit_ = 0;
  bool imposed_ = false;
  rlimit saved_{};
  void (*saved_xfsz_)(int) = SIG_DFL;
};

class BatchStorage : public LinedrvHostTest {
 protected:
  void SetUp() override {
    LinedrvHostTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(load_linedrv(LINEDRV_LIBRARY_PATH));
  }
  void TearDown() override {
    if (library != nullptr && port_open) drv.close_port(kSerialPort);
    LinedrvHostTest::TearDown();
  }

  // `command` runs on the relay's other end, in `theirs`: lrzsz on a
  // socket pair, C-Kermit (which wants a terminal) on a pty.
  void connect(const std::string& endpoint) {
    std::vector<std::string> args = split_words(PACE_COMMAND);
    for (const std::string& w : split_words(kUnpaced)) args.push_back(w);
    const std::string line = config.file("com1");
    args.push_back("pty:" + line);
    args.push_back(endpoint);
    ASSERT_TRUE(peer.start(args, {theirs.path(), -1, config.file("relay.err")}));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(line); }, 20000)) << "the relay made no line";
    env.set("CORVANE_COM1", line);
    ASSERT_EQ(drv.open_port(kSerialPort, 57600), 1);
    port_open = true;
  }
  static std::string kermit_endpoint(const std::string& folder, const std::string& command) {
    return "ptyexec:cd " + folder + " && exec setsid -c -w kermit -Y -q -C '" + kCKermitSettings + command + ",exit'";
  }
  // The peer sending `names` from `theirs`.
  void connect_sender(Sender s, const std::string& names) {
    switch (s) {
      case Sender::Sz: connect("exec:sz -q " + names); break;
      case Sender::Sb: connect("exec:sb -q -k " + names); break;
      case Sender::CKermit: connect(kermit_endpoint(theirs.path(), "msend " + names)); break;
    }
  }

  // Runs a batch as a host does: start, poll until done (an abort once
  // the limit has passed), the results. `on_stuck` runs when even the abort
  // did not end it within a while (it frees what holds the worker).
  BatchResult run_batch(char direction, int32_t protocol, const std::string& list,
                        const std::function<void()>& on_stuck = nullptr) {
    drv.set_log_file(kSerialPort, config.file("xfer.log").c_str());
    if (direction == 'S')
      drv.send_files(kSerialPort, protocol, list.c_str(), nullptr);
    else
      drv.receive_files(kSerialPort, protocol, list.c_str(), nullptr);
    BatchResult r;
    r.ended = eventually([&] { return drv.files_done(kSerialPort) == 1; }, kBatchLimitMs);
    if (!r.ended) {
      drv.abort_transfer(kSerialPort);
      if (!eventually([&] { return drv.files_done(kSerialPort) == 1; }, 10000) && on_stuck) {
        on_stuck();
        eventually([&] { return drv.files_done(kSerialPort) == 1; }, 10000);
      }
    }
    r.files = drv.files_sent(kSerialPort);
    r.bytes = drv.bytes_sent(kSerialPort);
    r.success = drv.last_file_success(kSerialPort);
    return r;
  }

  std::string log() const { return config.read("xfer.log"); }
  std::string peer_said() const { return config.read("relay.err"); }

  PeerProcess peer;
};

// ---- a disk too small for the file -------------------------------------------

struct StorageCase {
  Sender sender;
  bool full_from_the_start;
};

void PrintTo(const StorageCase& c, std::ostream* os) {
  *os << sender_info(c.sender).name << (c.full_from_the_start ? " on a full disk" : " filling the disk");
}
void PrintTo(const Sender& s, std::ostream* os) { *os << sender_info(s).name; }

class TooSmallDisk : public BatchStorage, public ::testing::WithParamInterface<StorageCase> {};

// The file is not stored whole: the batch reads 0, the log has the file's
// line and "! <letter> -607 big.bin" after it, and the sender is told (it
// ends with a failure instead of taking the file for delivered).
TEST_P(TooSmallDisk, FailsTheFileAndTheBatchAndTellsTheSender) {
  const StorageCase& c = GetParam();
  const SenderInfo peer_info = sender_info(c.sender);
  // 1,108,576 bytes on a 1 MiB disk: the last 60,000 are still in the
  // stream's buffer (64 KiB) when the file ends, and only the flush at the
  // close finds the disk full; full from the start: the close again. (A
  // write that finds it full is the engine tests' case.)
  const size_t size = c.full_from_the_start ? 10000 : 1108576;
  theirs.write("big.bin", random_bytes(size, 41));
  const std::string folder = config.file("disk");
  SmallDisk disk(folder, 1 << 20, c.full_from_the_start);
  connect_sender(c.sender, "big.bin");
  ASSERT_EQ(drv.set_receive_dir(kSerialPort, folder.c_str()), 1);
  ASSERT_NO_FATAL_FAILURE(disk.impose());
  const BatchResult r = run_batch('R', peer_info.protocol, "");
  disk.lift();
  const int status = peer.wait(kPeerLimitMs);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.success, 0) << "a file that is not all there read as received";
  EXPECT_EQ(r.files, 1);
  EXPECT_GT(r.bytes, 0) << "what crossed the line counts";
  const std::string failed = std::string("! ") + peer_info.letter + " -607 big.bin\r\n";
  EXPECT_NE(log().find(failed), std::string::npos) << log();
  EXPECT_EQ(log().rfind("/ ", 0), 0u) << "the file's own line comes first: " << log();
  EXPECT_NE(status, 0) << "the sender took the file for delivered: " << peer_said();
  EXPECT_LT(std::filesystem::file_size(folder + "/big.bin"), size);
}

INSTANTIATE_TEST_SUITE_P(Senders, TooSmallDisk,
                         ::testing::Values(StorageCase{Sender::Sz, false}, StorageCase{Sender::Sz, true},
                                           StorageCase{Sender::Sb, false}, StorageCase{Sender::Sb, true},
                                           StorageCase{Sender::CKermit, false}, StorageCase{Sender::CKermit, true}),
                         [](const ::testing::TestParamInfo<StorageCase>& p) {
                           return std::string(sender_info(p.param.sender).name) +
                                  (p.param.full_from_the_start ? "OnAFullDisk" : "FillingTheDisk");
                         });

// ---- FIFOs ---------------------------------------------------------------------

class ReceivedOntoAFifo : public BatchStorage, public ::testing::WithParamInterface<Sender> {};

// A received name that finds a FIFO in the receive folder never holds the
// batch, and the FIFO is left as it was. Ymodem and Kermit refuse it at
// once as a file that cannot be opened: the batch ends as a failure and the
// sender gives up. Zmodem stores the file beside it under a free name, as
// beside any name already taken.
TEST_P(ReceivedOntoAFifo, IsRefusedAndTheBatchEnds) {
  const SenderInfo peer_info = sender_info(GetParam());
  const std::string sent = random_bytes(5000, 43);
  theirs.write("pipe.bin", sent);
  const std::string fifo = ours.file("pipe.bin");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  connect_sender(GetParam(), "pipe.bin");
  // A worker held in the FIFO's open is let go by opening its other end.
  const BatchResult r = run_batch('R', peer_info.protocol, "", [&] {
    const int other_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(other_end);
  });
  const int status = peer.wait(kPeerLimitMs);
  ASSERT_TRUE(r.ended) << "the batch waited on the FIFO";
  if (GetParam() == Sender::Sz) {
    EXPECT_EQ(r.success, 1);
    EXPECT_EQ(ours.read("pipe.bin.1"), sent);
    EXPECT_EQ(status, 0) << peer_said();
  } else {
    EXPECT_EQ(r.success, 0);
    EXPECT_NE(log().find(std::string("! ") + peer_info.letter + " -602"), std::string::npos) << log();
    EXPECT_NE(status, 0) << peer_said();
  }
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Senders, ReceivedOntoAFifo, ::testing::Values(Sender::Sz, Sender::Sb, Sender::CKermit),
                         [](const ::testing::TestParamInfo<Sender>& p) { return sender_info(p.param).name; });

struct PatternCase {
  const char* name;
  int32_t protocol;
  char letter;
  bool kermit;
};
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }
class SentPatternFindsAFifo : public BatchStorage, public ::testing::WithParamInterface<PatternCase> {};

// A send pattern that matches a FIFO sends the files before it, then fails
// there as at a file it cannot open, and the batch ends.
TEST_P(SentPatternFindsAFifo, SendsTheFilesBeforeItAndEnds) {
  const PatternCase& c = GetParam();
  const std::string first = random_bytes(3000, 47);
  ours.write("a.bin", first);
  const std::string fifo = ours.file("b.bin");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  connect(c.kermit ? kermit_endpoint(theirs.path(), "receive") : "exec:rz -q");
  const BatchResult r = run_batch('S', c.protocol, ours.file("*.bin"), [&] {
    const int other_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(other_end);
  });
  peer.wait(kPeerLimitMs);
  ASSERT_TRUE(r.ended) << "the batch waited on the FIFO";
  EXPECT_EQ(r.success, 0);
  EXPECT_EQ(theirs.read("a.bin"), first);
  EXPECT_NE(log().find(std::string("! ") + c.letter + " -602 " + fifo), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Senders, SentPatternFindsAFifo,
                         ::testing::Values(PatternCase{"ToRz", kZmodem, 'z', false},
                                           PatternCase{"ToCKermit", kKermit, 't', true}),
                         [](const ::testing::TestParamInfo<PatternCase>& p) { return p.param.name; });

// ---- what a received file is made with ---------------------------------------

// Received files get what the process's umask leaves of 0666, as the files
// of rz and of every other program do.
TEST_F(BatchStorage, ReceivedFilesTakeTheProcesssUmask) {
  theirs.write("a.txt", "first");
  theirs.write("b.txt", "second");
  connect_sender(Sender::Sz, "a.txt b.txt");
  const mode_t was = ::umask(027);
  const BatchResult r = run_batch('R', kZmodem, "");
  ::umask(was);
  EXPECT_EQ(peer.wait(kPeerLimitMs), 0) << peer_said();
  EXPECT_EQ(r.success, 1);
  for (const char* name : {"a.txt", "b.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(ours.file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
}

}  // namespace
}  // namespace corvane::linedrv
