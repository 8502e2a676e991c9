// The file layer: OpenFile's resume and management rules, CloseAndStamp,
// StripPath, received names made safe, and the 2 GiB limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/engine/crc.h"
#include "linedrv/engine/file_layer.h"
#include "linedrv/engine/file_walker.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_files.h"

namespace corvane::linedrv::testing {
namespace {

// Tests the engine's file layer through its public calls: open_file for senders and receivers,
// read_file_data, write_file_data, seek_file, close_and_stamp, announced_name, strip_path and the
// received-name checks. Most tests build a TransferJob on one end of the fixture's PortPair, name
// a file in a ScratchDir, open it, move bytes, close it, then inspect the disk and the lines
// TraceLog::take returns. TraceLog::take empties the log, so a test calls it after each step it
// checks, or calls it just to discard lines. Two table-driven suites run one body per row and name
// each instance after the row's name. kLocalUtc is the modification time given to every local
// copy, and announced times are measured from it.
constexpr int64_t kLocalUtc = 1000000000;  // 2001-09-09, the local copy's time

// Whole seconds only. A failed stat gives -1, so a missing file never matches a real time.
int64_t mtime_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// UTIME_OMIT leaves the access time alone. The modification time becomes utc with zero
// nanoseconds. A failure is not reported here and shows only as a later mtime mismatch.
void set_mtime(const std::string& path, int64_t utc) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(utc), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Fixture for most tests: a port pair to build jobs on and a scratch folder that serves as the
// receive folder.
class FileLayerTest : public EngineTest {
 protected:
  // take_received_name fills the job's file_name and local_path under dir. EXPECT rather than
  // ASSERT lets a refused name be reported without ending the test.
  TransferJob receiver(const std::string& name, uint8_t kind = kKindZmodem) {
    TransferJob job = job_on(pair.a(), kind);
    job.receive_folder = dir.path();
    EXPECT_TRUE(take_received_name(job, name));
    return job;
  }
  PortPair pair{4096};
  ScratchDir dir;
};

// One row of the Zmodem receive rules: a local copy of `local_length` bytes
// "o" (or none) and an offer of `announced_length` bytes; three bytes "nnn"
// are written to whatever is opened.
enum class SenderCrc { NotAsked, Same, Other, NoAnswer };
// A row's expectations cover the open (skipped, here_whole, position), the trace lines in order,
// and the bytes left in f.bin and f.bin.1 after "nnn" is written.
struct ResumeCase {
  const char* name;
  bool resume;            // the sender asked for crash recovery
  bool recovery;          // option 1014
  SenderCrc crc;          // what the sender answers when asked for its CRC
  // Going by the rows' outcomes: 0 with no flags keeps both copies, 3 appends, 1 and 5 compare
  // time (and length), 2 compares CRCs, 4 replaces, 6 compares time and length, 7 keeps, and 8
  // renames. Adding 0x80 skips a file that is not here; for a file that is here, the low bits
  // still decide.
  int32_t management;
  int local_length;       // -1: no local file
  int announced_length;
  int64_t announced_age;  // announced time minus the local copy's, in seconds
  // Expected status kFileSkipped with no file opened. open_file still returns 1.
  bool skipped;
  bool here_whole;        // skipped as the file here already
  // The expected job.position after the open and also job.start_position. Rows that find the whole
  // file here expect the full length, 10.
  int32_t position;
  std::vector<std::string> traces;
  const char* content;    // "f.bin" afterwards; nullptr: none
  const char* beside;     // "f.bin.1" afterwards; nullptr: none
};
// Google Test prints a parameter with this on failure, so a failing instance shows its row name
// and not raw bytes.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

constexpr SenderCrc kNotAsked = SenderCrc::NotAsked, kSame = SenderCrc::Same, kOther = SenderCrc::Other,
                    kNoAnswer = SenderCrc::NoAnswer;
// Expected trace lines shared by several rows. The names match the single file every row uses.
const char kTaken[] = "Name taken: storing as f.bin.1";
const char kKept[] = "Existing file kept: f.bin";
const char kDiffers[] = "Local copy differs: not resumed";

// Worked row, SenderResumeContinuesAShorterCopy: five local "o" bytes, ten announced, and resume
// asked. Position becomes 5, and "nnn" lands after the old bytes to give "ooooonnn". In
// NewerCountsTheEvenSecondAReceivedFileKeeps, the announced time 1000000001 rounds down to
// 1000000000. That is no newer than the local copy, so the copy is kept.
const ResumeCase kResumeCases[] = {
    {"NoLocalCopyIsCreated", false, false, kNotAsked, 0, -1, 10, 0, false, false, 0, {}, "nnn", nullptr},
    {"NoOptionKeepsTheOldBesideTheNew", false, false, kNotAsked, 0, 5, 10, 0, false, false, 0, {kTaken}, "ooooo", "nnn"},
    {"AnEmptyLocalFileIsTakenOver", false, true, kNotAsked, 0, 0, 10, 0, false, false, 0, {}, "nnn", nullptr},
    {"AppendAddsTheWholeFileAtTheEnd", false, false, kNotAsked, 3, 5, 10, 0, false, false, 0, {"Appending at offset 5"},
     "ooooonnn", nullptr},
    {"AppendWithoutLocalCopy", false, false, kNotAsked, 3, -1, 10, 0, false, false, 0, {}, "nnn", nullptr},
    {"SenderResumeContinuesAShorterCopy", true, false, kNotAsked, 0, 5, 10, 0, false, false, 5,
     {"Resuming at offset 5"}, "ooooonnn", nullptr},
    {"SenderResumeOutranksProtect", true, false, kNotAsked, 7, 5, 10, 0, false, false, 5, {"Resuming at offset 5"},
     "ooooonnn", nullptr},
    {"SenderResumeFindsTheWholeFileHere", true, false, kNotAsked, 0, 10, 10, 3600, true, true, 10, {}, "oooooooooo",
     nullptr},
    {"SenderResumeKeepsALongerCopy", true, false, kNotAsked, 0, 12, 10, 0, false, false, 0, {kDiffers, kTaken},
     "oooooooooooo", "nnn"},
    {"RecoveryContinuesAConfirmedCopy", false, true, kSame, 0, 5, 10, 0, false, false, 5, {"Resuming at offset 5"},
     "ooooonnn", nullptr},
    {"RecoveryKeepsACopyOfAnotherFile", false, true, kOther, 0, 5, 10, 0, false, false, 0, {kDiffers, kTaken}, "ooooo",
     "nnn"},
    {"RecoveryWithoutAnAnswerKeepsBoth", false, true, kNoAnswer, 0, 5, 10, 0, false, false, 0, {kDiffers, kTaken},
     "ooooo", "nnn"},
    {"RecoveryFindsTheConfirmedWholeFileHere", false, true, kSame, 0, 10, 10, 3600, true, true, 10, {}, "oooooooooo",
     nullptr},
    {"RecoveryOfTheSameLengthOtherwiseKeepsBoth", false, true, kOther, 0, 10, 10, 0, false, false, 0,
     {kDiffers, kTaken}, "oooooooooo", "nnn"},
    {"NewerOrLongerKeepsANewerLongerCopy", false, false, kNotAsked, 1, 12, 10, -60, true, false, 0, {kKept},
     "oooooooooooo", nullptr},
    {"NewerOrLongerKeepsACopyAsNew", false, false, kNotAsked, 1, 12, 10, 0, true, false, 0, {kKept}, "oooooooooooo",
     nullptr},
    {"NewerOrLongerReplacesAnOlderCopy", false, false, kNotAsked, 1, 12, 10, 60, false, false, 0, {}, "nnn", nullptr},
    {"NewerOrLongerReplacesAShorterCopy", false, false, kNotAsked, 1, 5, 10, -60, false, false, 0, {}, "nnn", nullptr},
    {"NewerKeepsANewerCopy", false, false, kNotAsked, 5, 12, 10, -60, true, false, 0, {kKept}, "oooooooooooo", nullptr},
    {"NewerReplacesAnOlderCopy", false, false, kNotAsked, 5, 12, 10, 60, false, false, 0, {}, "nnn", nullptr},
    {"NewerCountsTheEvenSecondAReceivedFileKeeps", false, false, kNotAsked, 5, 12, 10, 1, true, false, 0, {kKept},
     "oooooooooooo", nullptr},
    {"ClobberReplaces", false, true, kOther, 4, 5, 10, 0, false, false, 0, {kDiffers}, "nnn", nullptr},
    {"ProtectKeeps", false, false, kNotAsked, 7, 12, 10, 60, true, false, 0, {kKept}, "oooooooooooo", nullptr},
    {"DifferKeepsTheSameTimeAndLength", false, false, kNotAsked, 6, 10, 10, 0, true, false, 0, {kKept}, "oooooooooo",
     nullptr},
    {"DifferReplacesAnotherLength", false, false, kNotAsked, 6, 12, 10, 0, false, false, 0, {}, "nnn", nullptr},
    {"DifferReplacesAnotherTime", false, false, kNotAsked, 6, 10, 10, 60, false, false, 0, {}, "nnn", nullptr},
    {"CrcFindsTheSameFileHere", false, false, kSame, 2, 10, 10, 60, true, true, 10, {}, "oooooooooo", nullptr},
    {"CrcReplacesAnotherFile", false, false, kOther, 2, 10, 10, 0, false, false, 0, {}, "nnn", nullptr},
    {"CrcReplacesAnotherLengthUnasked", false, false, kNotAsked, 2, 12, 10, 0, false, false, 0, {}, "nnn", nullptr},
    {"RenameKeepsBoth", false, false, kNotAsked, 8, 5, 10, 0, false, false, 0, {kTaken}, "ooooo", "nnn"},
    {"OnlyIfPresentSkipsAFileNotHere", false, false, kNotAsked, 0x80, -1, 10, 0, true, false, 0, {}, nullptr, nullptr},
    {"OnlyIfPresentFollowsTheOptionForAFileHere", false, false, kNotAsked, 0x84, 5, 10, 0, false, false, 0, {}, "nnn",
     nullptr},
};

class ResumeTest : public FileLayerTest, public ::testing::WithParamInterface<ResumeCase> {};

// Runs one ResumeCase: prepares the local copy, offers the file with the row's flags, then checks
// the open, the bytes written, the trace, the files on disk and the modification times.
TEST_P(ResumeTest, OpenFileFollowsTheRule) {
  const ResumeCase& c = GetParam();
  const std::string path = dir.file("f.bin");
  // The local bytes are kept in a string so the CRC callback can hash exactly what is on disk.
  const std::string local = c.local_length >= 0 ? std::string(static_cast<size_t>(c.local_length), 'o') : "";
  if (c.local_length >= 0) {
    dir.write("f.bin", local);
    // Fixes the local copy's time so announced_age is an exact offset from it.
    set_mtime(path, kLocalUtc);
  }
  TransferJob job = receiver("f.bin");
  job.file_size = c.announced_length;
  job.file_time = engine_time_from_utc(kLocalUtc + c.announced_age);
  int asks = 0;
  bool whole = false;
  ZmodemOffer offer;
  offer.resume = c.resume;
  offer.recovery = c.recovery;
  offer.management = c.management;
  // open_file sets this through the pointer when it skips because the complete file is already
  // here.
  offer.here_whole = &whole;
  // Stands in for asking the sender for its CRC. It checks that the asked length is the local
  // copy's length and answers the local bytes' CRC-32 for Same, or that value with its low bit
  // flipped for Other. It returns false to model no answer.
  offer.sender_crc = [&](int32_t length, uint32_t* crc) {
    ++asks;
    EXPECT_EQ(length, c.local_length);
    const uint32_t same = crc32_final(crc32_update(kCrc32Start, reinterpret_cast<const uint8_t*>(local.data()), local.size()));
    *crc = c.crc == SenderCrc::Same ? same : same ^ 1;
    return c.crc != SenderCrc::NoAnswer;
  };
  // Every row expects 1, including skipped ones. A skip shows in job.status, not in the return
  // value.
  EXPECT_EQ(open_file(job, offer), 1);
  // A sender is asked at most once, and only in rows that give it an answer kind.
  EXPECT_EQ(asks, c.crc == SenderCrc::NotAsked ? 0 : 1);
  const std::vector<std::string> traces = TraceLog::take();
  EXPECT_EQ(whole, c.here_whole);
  if (c.skipped) {
    EXPECT_EQ(job.status, kFileSkipped);
    EXPECT_EQ(job.file, nullptr);
    EXPECT_EQ(job.files_opened, 0);
  } else {
    EXPECT_EQ(job.status, 0);
    ASSERT_NE(job.file, nullptr);
    EXPECT_EQ(job.files_opened, 1);
    EXPECT_EQ(job.position, c.position);
    EXPECT_EQ(write_file_data(job, "nnn", 3), 3);
    // With no time known, close_and_stamp leaves the written file's time alone, so the checks
    // below see only what the open decided.
    job.file_time = kNoFileTime;
    close_and_stamp(job);
  }
  // Checked for skipped rows too. A whole file found here counts its full length as already
  // transferred.
  EXPECT_EQ(job.start_position, c.position) << "what was here already does not cross the line";
  EXPECT_EQ(traces, c.traces);
  // Only the OnlyIfPresent row that finds no file expects f.bin to stay absent.
  if (c.content != nullptr) EXPECT_EQ(dir.read("f.bin"), c.content);
  else EXPECT_FALSE(std::filesystem::exists(path));
  // When the name is taken, the new data goes to f.bin.1, and the job's name and path must follow
  // it there.
  if (c.beside != nullptr) {
    EXPECT_EQ(dir.read("f.bin.1"), c.beside);
    EXPECT_EQ(std::string(job.file_name), "f.bin.1");
    EXPECT_EQ(job.local_path, dir.file("f.bin.1"));
  } else {
    EXPECT_FALSE(std::filesystem::exists(dir.file("f.bin.1")));
  }
  // For example, an age of 3600 gives 1000003600, which is already even and becomes the copy's
  // time.
  if (c.here_whole) {
    // The complete copy takes the announced time (to the even second).
    EXPECT_EQ(mtime_of(path), (kLocalUtc + c.announced_age) / 2 * 2);
  } else if ((c.skipped || c.beside != nullptr) && c.local_length >= 0) {
    // Skipped copies, and copies the new file was stored beside, keep the 1000000000 set above.
    EXPECT_EQ(mtime_of(path), kLocalUtc) << "a local copy kept is left as it was";
  }
}

// The name generator uses each row's name, so names must be unique and usable as test identifiers.
INSTANTIATE_TEST_SUITE_P(ZmodemReceive, ResumeTest, ::testing::ValuesIn(kResumeCases),
                         [](const ::testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

// A Ymodem receiver truncates an existing file and starts at 0. An open under a folder that does
// not exist returns 0, sets kFileOpenFailed and releases the job's block.
TEST_F(FileLayerTest, OtherReceiversCreateAnewAndAFileThatCannotOpenFailsTheRun) {
  dir.write("x.bin", "old contents");
  TransferJob job = receiver("x.bin", kKindYmodem);
  EXPECT_EQ(open_file(job), 1);
  EXPECT_EQ(job.position, 0);
  close_and_stamp(job);
  EXPECT_EQ(dir.read("x.bin"), "");
  EXPECT_EQ(TraceLog::take(), std::vector<std::string>{"Opening file x.bin"});

  TransferJob missing = job_on(pair.a(), kKindXmodem);
  // start_job gives the job a block, so the test can see that the failed open cleans it up.
  ASSERT_TRUE(start_job(missing));
  missing.local_path = dir.file("no/such/folder/x.bin");
  missing.file_name = "x.bin";
  EXPECT_EQ(open_file(missing), 0);
  EXPECT_EQ(missing.status, kFileOpenFailed);
  EXPECT_EQ(missing.block.get(), nullptr);  // cleaned up
  EXPECT_EQ(TraceLog::take().at(1), kTraceOpenFailed);
}

// The walker's pattern S*.dat matches "Send Me.dat". The job takes the full path, space included,
// as its name and the file's length as its size. A read of 8 bytes returns the 5 that exist.
TEST_F(FileLayerTest, ASenderOpensTheWalkersFileAndTakesItsNameAndSize) {
  dir.write("Send Me.dat", "12345");
  TransferJob job = job_on(pair.a());
  job.sending = 1;
  job.file_list = make_walker((dir.path() + "/S*.dat").c_str(), false);
  ASSERT_TRUE(job.file_list->next());
  EXPECT_EQ(open_file(job), 1);
  EXPECT_EQ(std::string(job.file_name), dir.path() + "/Send Me.dat");
  EXPECT_EQ(job.file_size, 5);
  EXPECT_EQ(job.files_opened, 1);
  char got[8] = {};
  EXPECT_EQ(read_file_data(job, got, 8), 5);
  EXPECT_STREQ(got, "12345");
  cleanup(job);
}

// A file opened through a hook whose stream counts the calls that reach
// the file itself.
struct CountingFile {
  // Shared by every stream this hook opens. The test that counts resets them before use.
  static inline int reads = 0, writes = 0;
  // The cookie is the file descriptor packed into the pointer. Each call here is one the C
  // library's buffer let through to the file.
  static ssize_t read(void* cookie, char* buffer, size_t size) {
    ++reads;
    return ::read(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buffer, size);
  }
  static ssize_t write(void* cookie, const char* buffer, size_t size) {
    ++writes;
    return ::write(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buffer, size);
  }
  // Reports the new offset back through *offset, which fopencookie requires after a seek.
  static int seek(void* cookie, off64_t* offset, int whence) {
    const off64_t at = ::lseek64(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
  }
  static int close(void* cookie) { return ::close(static_cast<int>(reinterpret_cast<intptr_t>(cookie))); }
  // A mode starting with 'r' opens read-only. Any other mode opens write-only, creating the file
  // or truncating it to zero.
  static std::FILE* open(const char* name, const char* mode) {
    const bool writing = mode[0] != 'r';
    const int fd = ::open(name, writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0644);
    if (fd < 0) return nullptr;
    return ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode,
                         cookie_io_functions_t{read, write, seek, close});
  }
};

// A transfer moves a file a kilobyte at a time; the file itself is read
// and written in pieces of many kilobytes (the C library's own buffer is
// a page), whichever way the file goes.
TEST_F(FileLayerTest, FilesAreReadAndWrittenInLargePieces) {
  // 256 one-kilobyte blocks each way. At most six calls to the file means the pieces average over
  // 40 KiB.
  constexpr int32_t kFile = 256 * 1024, kBlock = 1024;
  std::string data(kFile, '\0');
  // A byte pattern that does not repeat per block, so a block read or written out of place fails
  // the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 977);
  dir.write("out.bin", data);
  // From here on, every file the layer opens goes through CountingFile::open.
  set_file_open_hook(CountingFile::open);
  CountingFile::reads = CountingFile::writes = 0;

  TransferJob sender = job_on(pair.a());
  sender.sending = 1;
  sender.file_list = make_walker(dir.file("out.bin").c_str(), false);
  ASSERT_TRUE(sender.file_list->next());
  ASSERT_EQ(open_file(sender), 1);
  TransferJob receiver_job = receiver("in.bin", kKindYmodem);
  ASSERT_EQ(open_file(receiver_job), 1);
  char block[kBlock];
  for (int32_t at = 0; at < kFile; at += kBlock) {
    ASSERT_EQ(read_file_data(sender, block, kBlock), kBlock);
    ASSERT_EQ(write_file_data(receiver_job, block, kBlock), kBlock);
  }
  // The close flushes the receiver's last buffered piece, so the write count and the stored bytes
  // are complete only after it.
  close_and_stamp(receiver_job);
  cleanup(sender);
  EXPECT_LE(CountingFile::reads, 6);
  EXPECT_LE(CountingFile::writes, 6);
  EXPECT_EQ(dir.read("in.bin"), data);
}

// Checks the size limits: a file of 2^31 bytes is refused for sending, a file of kLargestFileSize
// is sent, and writes stop at kLargestFileSize even when appending.
TEST_F(FileLayerTest, FilesOfTwoGibibytesAreNotSentAndNothingIsWrittenPastThem) {
  const std::string big = dir.file("big.bin");
  const std::string largest = dir.file("largest.bin");
  // Sparse files: no disk space is used.
  dir.write("big.bin", "");
  dir.write("largest.bin", "");
  // truncate extends the empty file to the size without writing data.
  ASSERT_EQ(::truncate(big.c_str(), int64_t{1} << 31), 0);
  ASSERT_EQ(::truncate(largest.c_str(), kLargestFileSize), 0);

  TransferJob job = job_on(pair.a());
  job.sending = 1;
  job.file_list = make_walker(big.c_str(), false);
  ASSERT_TRUE(job.file_list->next());
  // The open fails and sets kFileOpenFailed. The middle of its three trace lines gives the reason
  // and the path.
  EXPECT_EQ(open_file(job), 0);
  EXPECT_EQ(job.status, kFileOpenFailed);
  const std::vector<std::string> traces = TraceLog::take();
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[1], "File of 2 GiB or more not sent: " + big);

  TransferJob ok = job_on(pair.a());
  ok.sending = 1;
  ok.file_list = make_walker(largest.c_str(), false);
  ASSERT_TRUE(ok.file_list->next());
  EXPECT_EQ(open_file(ok), 1);
  EXPECT_EQ(ok.file_size, kLargestFileSize);
  cleanup(ok);
  TraceLog::take();

  // A receiver writes up to the last position of 32 bits and no further.
  TransferJob writer = job_on(pair.a(), kKindXmodem);
  writer.file = std::fopen(largest.c_str(), "r+b");
  ASSERT_NE(writer.file, nullptr);
  // Two bytes short of the limit: "ab" fits exactly, and the next byte would pass it.
  ASSERT_TRUE(seek_file(writer, kLargestFileSize - 2));
  EXPECT_EQ(write_file_data(writer, "ab", 2), 2);
  // The write is refused whole and returns 0 with one kTraceWriteLimit line.
  EXPECT_EQ(write_file_data(writer, "c", 1), 0);
  EXPECT_EQ(TraceLog::take(), std::vector<std::string>{kTraceWriteLimit});
  close_and_stamp(writer);
  // Appending goes by the end of the file, wherever the stream stands.
  TransferJob appender = job_on(pair.a(), kKindZmodem);
  // In "ab" mode every write goes to the end, so seeking to 0 does not make room.
  appender.file = std::fopen(largest.c_str(), "ab");
  ASSERT_TRUE(seek_file(appender, 0));
  EXPECT_EQ(write_file_data(appender, "c", 1), 0);
  close_and_stamp(appender);
  struct stat st {};
  ASSERT_EQ(::stat(largest.c_str(), &st), 0);
  // The file's size is unchanged, so neither refused byte reached the disk.
  EXPECT_EQ(st.st_size, kLargestFileSize);
}

// Runs `open` on a thread of its own: true when it came back by itself. An
// open that waits for the other end of the FIFO at `fifo` would never come
// back: after a while the test becomes that other end, to end the wait.
template <typename Open>
bool returns_at_once(const std::string& fifo, Open open) {
  // Atomic because the main thread polls the flag while the opener thread sets it.
  std::atomic<bool> returned{false};
  std::thread opener([&] {
    open();
    returned = true;
  });
  bool at_once = false;
  // Polls up to 2000 times with 5 ms sleeps, about ten seconds, before deciding that the open is
  // stuck.
  for (int i = 0; i < 2000 && !at_once; ++i) {
    at_once = returned.load();
    if (!at_once) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!at_once) {
    // Opening a FIFO read-write and non-blocking gives it both ends, which releases an open
    // blocked waiting for the other end. The thread is joined before this end is closed.
    const int other_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    opener.join();
    ::close(other_end);
  } else {
    // Joined on both paths before returning, because the lambda's captured references point into
    // the caller's frame.
    opener.join();
  }
  return at_once;
}

// What a name of the transfer may find in place of a regular file. It is
// left as it was and nothing waits on it: a FIFO would hold the open (or
// the reads and writes) until its other end came, a device would take the
// data and keep none. Sending it, or receiving onto it by a protocol that
// cannot choose another name, is refused at once with its reason in the
// trace; a Zmodem receiver stores the file beside it under a free name, as
// it does beside any name already taken.
enum class NotAFile { Fifo, FifoSomeoneReads, Folder, Device, LinkToFifo };
enum class Outcome { Refused, StoredBeside };
// One irregular object, the direction and protocol that meets it, the Zmodem offer for receivers,
// and the expected outcome.
struct IrregularCase {
  const char* name;
  NotAFile what;
  bool sending;
  uint8_t kind;
  ZmodemOffer offer;
  // Refused by default, so only the Zmodem receiving rows name StoredBeside.
  Outcome outcome = Outcome::Refused;
};

void PrintTo(const IrregularCase& c, std::ostream* os) { *os << c.name; }

class IrregularTest : public FileLayerTest, public ::testing::WithParamInterface<IrregularCase> {
 protected:
  // Closes the FIFO read ends kept open by FifoSomeoneReads before the fixture removes the folder.
  void TearDown() override {
    for (int fd : held) ::close(fd);
    FileLayerTest::TearDown();
  }
  // Puts `what` in place: its folder and its name there. The device is the
  // system's own (/dev/null), which a receive folder of /dev reaches.
  std::pair<std::string, std::string> make(NotAFile what) {
    const std::string path = dir.file("x.bin");
    switch (what) {
      case NotAFile::Fifo: EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case NotAFile::FifoSomeoneReads:
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Holds a non-blocking read end open, so an open for writing would not wait. The layer
        // must still refuse it as not a regular file.
        held.push_back(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
        break;
      case NotAFile::Folder: EXPECT_EQ(::mkdir(path.c_str(), 0700), 0); break;
      // Creates nothing in the scratch folder. Receivers get /dev as their folder and "null" as
      // the name.
      case NotAFile::Device: return {"/dev", "null"};
      case NotAFile::LinkToFifo:
        EXPECT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
        // x.bin is a symbolic link to the FIFO, so the layer must look through the link.
        std::filesystem::create_symlink(dir.file("fifo"), path);
        break;
    }
    return {dir.path(), "x.bin"};
  }
  std::vector<int> held;
};

// Opens the object under the given case's conditions, checks that it returns without waiting, and
// checks whether it was refused or stored beside. Then it checks that the object's type and inode
// are unchanged.
TEST_P(IrregularTest, IsRefusedAtOnceAndLeftAlone) {
  const IrregularCase& c = GetParam();
  const auto [folder, name] = make(c.what);
  const std::string path = folder + "/" + name;
  struct stat before {};
  // stat follows links, so for LinkToFifo the mode and inode compared are the FIFO's.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  TransferJob job = job_on(pair.a(), c.kind);
  ASSERT_TRUE(start_job(job));
  if (c.sending) {
    job.sending = 1;
    job.file_list = make_walker(path.c_str(), false);
    ASSERT_TRUE(job.file_list->next()) << "the walker gives what is no folder";
  } else {
    job.receive_folder = folder;
    ASSERT_TRUE(take_received_name(job, name));
  }
  int32_t opened = -1;
  ASSERT_TRUE(returns_at_once(path, [&] { opened = open_file(job, c.offer); })) << "the open waited";
  const std::vector<std::string> traces = TraceLog::take();
  if (c.outcome == Outcome::StoredBeside) {
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(job.status, 0);
    ASSERT_NE(job.file, nullptr);
    // The Zmodem receiver takes the next free name, x.bin.1, and fstat confirms a regular file was
    // opened.
    EXPECT_EQ(job.local_path, path + ".1");
    struct stat stored {};
    ASSERT_EQ(::fstat(::fileno(job.file), &stored), 0);
    EXPECT_TRUE(S_ISREG(stored.st_mode));
    EXPECT_EQ(close_and_stamp(job), 0);
  } else {
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(job.status, kFileOpenFailed);
    EXPECT_EQ(job.file, nullptr);
    EXPECT_EQ(job.files_opened, 0);
    // A sender's trace shows the full path, while a receiver's shows only the announced name.
    const std::string shown = c.sending ? path : name;
    EXPECT_NE(std::find(traces.begin(), traces.end(), "Not a regular file: " + shown), traces.end());
    // The refusal reason comes before the final open-failed line.
    EXPECT_EQ(traces.back(), kTraceOpenFailed);
  }
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

const IrregularCase kIrregularCases[] = {
    {"SendingAFifo", NotAFile::Fifo, true, kKindZmodem, {}},
    {"SendingAFifoSomeoneReads", NotAFile::FifoSomeoneReads, true, kKindKermit, {}},
    {"SendingADevice", NotAFile::Device, true, kKindYmodem, {}},
    {"SendingThroughALinkToAFifo", NotAFile::LinkToFifo, true, kKindXmodem, {}},
    {"ReceivingOntoAFifo", NotAFile::Fifo, false, kKindYmodem, {}},
    {"ReceivingOntoAFifoSomeoneReads", NotAFile::FifoSomeoneReads, false, kKindKermit, {}},
    {"ReceivingOntoAFolder", NotAFile::Folder, false, kKindXmodem1k, {}},
    {"ReceivingOntoADevice", NotAFile::Device, false, kKindKermit, {}},
    {"ReceivingThroughALinkToAFifo", NotAFile::LinkToFifo, false, kKindYmodemG, {}},
    {"ZmodemReceivingOntoAFifo", NotAFile::Fifo, false, kKindZmodem, {}, Outcome::StoredBeside},
    {"ZmodemResumingOntoAFifo", NotAFile::Fifo, false, kKindZmodem, {.resume = true}, Outcome::StoredBeside},
    {"ZmodemAppendingToAFifoSomeoneReads", NotAFile::FifoSomeoneReads, false, kKindZmodem, {.management = 3},
     Outcome::StoredBeside},
    {"ZmodemReceivingOntoAFolder", NotAFile::Folder, false, kKindZmodem, {}, Outcome::StoredBeside},
};

INSTANTIATE_TEST_SUITE_P(Names, IrregularTest, ::testing::ValuesIn(kIrregularCases),
                         [](const ::testing::TestParamInfo<IrregularCase>& info) { return info.param.name; });

// The driver's own open, behind any name the file layer was not asked
// about: a FIFO, or a device, is refused without waiting, an existing
// regular file is emptied for "wb" and kept for "ab", and a created file
// gets what the process's umask leaves of 0666, as any program's files do.
TEST_F(FileLayerTest, TheDriversOpenTakesRegularFilesOnlyAndHonoursTheUmask) {
  // Runs the same checks on the currently installed hook and on shared_file_open.
  for (FileOpenHook open : {file_open_hook(), &shared_file_open}) {
    ScratchDir here;
    ASSERT_EQ(::mkfifo(here.file("fifo").c_str(), 0600), 0);
    for (const char* mode : {"rb", "wb", "ab", "r+b", "wxb"}) {
      SCOPED_TRACE(mode);
      // "x" creates only: a name that is there is refused as taken.
      const int refused = mode[1] == 'x' ? EEXIST : kNotRegularErrno;
      std::FILE* got = nullptr;
      int error = 0;
      ASSERT_TRUE(returns_at_once(here.file("fifo"), [&] {
        errno = 0;
        got = open(here.file("fifo").c_str(), mode);
        error = errno;
      })) << "the open waited";
      EXPECT_EQ(got, nullptr);
      if (got != nullptr) std::fclose(got);
      EXPECT_EQ(error, refused);
      errno = 0;
      EXPECT_EQ(open("/dev/null", mode), nullptr);
      EXPECT_EQ(errno, refused);
    }
    here.write("old", "old contents");
    // "ab" keeps the old contents and adds at the end, giving "old contents+".
    std::FILE* kept = open(here.file("old").c_str(), "ab");
    ASSERT_NE(kept, nullptr);
    std::fputs("+", kept);
    std::fclose(kept);
    EXPECT_EQ(here.read("old"), "old contents+");
    EXPECT_EQ(open(here.file("old").c_str(), "wxb"), nullptr) << "x: never an existing file";
    std::FILE* emptied = open(here.file("old").c_str(), "wb");
    ASSERT_NE(emptied, nullptr);
    std::fclose(emptied);
    EXPECT_EQ(here.read("old"), "");
    // The flag is read from a freshly opened stream, which is closed right after each check.
    EXPECT_EQ(::fcntl(::fileno(kept = open(here.file("old").c_str(), "rb")), F_GETFL) & O_NONBLOCK, 0)
        << "the file is read and written as usual, not without waiting";
    std::fclose(kept);
    EXPECT_NE(::fcntl(::fileno(kept = open(here.file("old").c_str(), "rb")), F_GETFD) & FD_CLOEXEC, 0)
        << "no child of the launcher keeps it";
    std::fclose(kept);

    // For example, a mask of 027 should give 0640, and 0 should give 0666.
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0}}) {
      const mode_t was = ::umask(mask);
      const std::string name = here.file("new" + std::to_string(mask));
      std::FILE* made = open(name.c_str(), "wb");
      ::umask(was);
      ASSERT_NE(made, nullptr);
      std::fclose(made);
      struct stat st {};
      ASSERT_EQ(::stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    }
  }
}

// A received file the disk cannot hold is not stored whole, whether the
// disk fills in the middle of it (a write answers short: its buffer could
// not go to the disk) or was full from the start (only the flush at the
// close finds it, every write having gone to the stream's buffer): the
// close answers -607 and fails the run.
TEST_F(FileLayerTest, AFileTheDiskCannotHoldFailsAtTheWriteOrAtTheClose) {
  struct Case {
    const char* name;
    size_t room, size;
    bool write_fails;  // else only the close does
    bool stored;
  };
  // The room is 1048576 bytes. FillsWithinTheLastBufferful writes 60000 bytes more than that,
  // which the writes leave in the stream's buffer for the close to fail on. FitsExactly writes
  // 30000 into 30000 and is stored whole.
  const Case cases[] = {
      {"FillsInTheMiddle", 1 << 20, 1200000, true, false},
      {"FillsWithinTheLastBufferful", 1 << 20, 1108576, false, false},
      {"FullFromTheStart", 0, 10000, false, false},
      {"FillsWithTheLastBufferedPiece", 20000, 30000, false, false},
      {"FitsExactly", 30000, 30000, false, true},
  };
  // Every file opened from here goes through SmallDisk::open, which holds at most SmallDisk::room
  // bytes.
  set_file_open_hook(SmallDisk::open);
  // One buffer long enough for the largest case. Each case takes its prefix.
  const std::string data = corvane::testing::random_bytes(1200000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk::room = c.room;
    TransferJob job = receiver("full.bin", kKindYmodem);
    ASSERT_EQ(open_file(job), 1);
    TraceLog::take();
    bool short_write = false;
    // Writes 1024-byte pieces, with a shorter last piece (30000 is 29 pieces of 1024 plus 304),
    // and stops at the first short write.
    for (size_t at = 0; at < c.size && !short_write; at += 1024) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(1024, c.size - at));
      short_write = write_file_data(job, data.data() + at, n) != n;
    }
    EXPECT_EQ(short_write, c.write_fails);
    // Both failure kinds end in the same close result and job status, and the close clears
    // job.file either way.
    EXPECT_EQ(close_and_stamp(job), c.stored ? 0 : kFileWriteFailed);
    EXPECT_EQ(job.status, c.stored ? 0 : kFileWriteFailed);
    EXPECT_EQ(job.file, nullptr);
    const std::vector<std::string> traces = TraceLog::take();
    if (c.stored) {
      EXPECT_EQ(traces, std::vector<std::string>{});
      EXPECT_EQ(SmallDisk::stored, data.substr(0, c.size));
    } else {
      ASSERT_FALSE(traces.empty());
      EXPECT_EQ(traces.back(), "File could not be stored whole: full.bin");
    }
  }
  // A file being sent is only read: its close has nothing to store.
  dir.write("out.bin", "data");
  TransferJob sender = job_on(pair.a());
  sender.sending = 1;
  // Opened read-only and never written, so the close has nothing to flush and reports no failure.
  sender.file = std::fopen(dir.file("out.bin").c_str(), "rb");
  EXPECT_EQ(close_and_stamp(sender), 0);
  EXPECT_EQ(sender.status, 0);
}

TEST_F(FileLayerTest, CloseAndStampSetsTheAnnouncedTimeRoundedDownToEvenSeconds) {
  dir.write("r.bin", "");
  TransferJob job = job_on(pair.a());
  job.file = std::fopen(dir.file("r.bin").c_str(), "wb");
  std::fputs("buffered", job.file);
  // Odd seconds: 31 must become 30 on disk.
  job.file_time = engine_time({1995, 7, 12, 10, 20, 31});
  close_and_stamp(job);
  EXPECT_EQ(job.file, nullptr);
  // The close flushes the buffered "buffered" before stamping, so the bytes and the time both
  // land.
  EXPECT_EQ(dir.read("r.bin"), "buffered");
  EXPECT_EQ(mtime_of(dir.file("r.bin")), utc_from_engine_time(engine_time({1995, 7, 12, 10, 20, 30})));

  // No time known, or a file being sent: the time stays.
  set_mtime(dir.file("r.bin"), kLocalUtc);
  // Receiving with kNoFileTime, and sending even with a time set, must both leave the 1000000000
  // set above.
  for (const bool sending : {false, true}) {
    TransferJob other = job_on(pair.a());
    other.sending = sending ? 1 : 0;
    other.file = std::fopen(dir.file("r.bin").c_str(), "rb");
    other.file_time = sending ? engine_time({1995, 7, 12, 10, 20, 30}) : kNoFileTime;
    close_and_stamp(other);
    EXPECT_EQ(mtime_of(dir.file("r.bin")), kLocalUtc);
  }
  // job.file was cleared by the first close, so this call finds nothing to close or stamp.
  close_and_stamp(job);  // nothing open: nothing happens
}

// By default the last path part is announced. With strip_path 0, the drive and leading separators
// are dropped and backslashes become slashes. A null name gives an empty string.
TEST(StripPathTest, SendersAnnounceTheBaseNameOrTheKeptPathWithSlashes) {
  TransferJob job;
  job.file_name = "C:\\FILES\\sub\\Report.TXT";
  EXPECT_EQ(announced_name(job), "Report.TXT");
  job.strip_path = 0;
  EXPECT_EQ(announced_name(job), "FILES/sub/Report.TXT");
  job.file_name = "/srv/files/a.zip";
  EXPECT_EQ(announced_name(job), "srv/files/a.zip");
  job.file_name = "sub\\d.txt";
  EXPECT_EQ(announced_name(job), "sub/d.txt");
  job.file_name = nullptr;
  EXPECT_EQ(announced_name(job), "");
}

// Cuts after the last '/' or '\\', and after a colon following a leading drive letter. Colons
// further into a name are kept, and a trailing separator leaves nothing.
TEST(StripPathTest, KeepsThePartAfterTheLastFolder) {
  EXPECT_EQ(strip_path("C:\\DOWNLOAD\\FILE.ZIP"), "FILE.ZIP");
  EXPECT_EQ(strip_path("/home/user/file.tar.gz"), "file.tar.gz");
  EXPECT_EQ(strip_path("dir\\sub/mixed.txt"), "mixed.txt");
  EXPECT_EQ(strip_path("C:FILE.TXT"), "FILE.TXT");
  EXPECT_EQ(strip_path("plain.txt"), "plain.txt");
  EXPECT_EQ(strip_path("2024-01-01T10:00.log"), "2024-01-01T10:00.log");
  EXPECT_EQ(strip_path("folder/"), "");
}

struct NameCase {
  std::string announced;
  bool keep_path;
  // Relative to the receive folder, with '/' separators. received_name_path also writes it to its
  // last argument.
  std::string stored;  // below the receive folder; empty: refused
};

// Without a kept path, names are cut to their last part. Empty, ".", "..", drive-only names and
// names with control bytes (DEL and newline included) are refused. Kept paths lose doubled slashes
// but are refused when absolute, on a drive, or with "." or ".." parts.
TEST_F(FileLayerTest, ReceivedNamesNeverLeaveTheReceiveFolder) {
  const std::string long_name(300, 'a');
  std::string accents;
  // Each "é" is two bytes, so cutting at 254 rather than 255 keeps the last character whole.
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";  // 400 bytes of "é"
  const NameCase cases[] = {
      {"file.txt", false, "file.txt"},
      {"/etc/passwd", false, "passwd"},
      {"../../etc/x", false, "x"},
      {"..\\..\\windows\\x", false, "x"},
      {"C:\\DOS\\COMMAND.COM", false, "COMMAND.COM"},
      {"folder/", false, ""},
      {"..", false, ""},
      {".", false, ""},
      {"", false, ""},
      {"x:", false, ""},
      {"bell\x07.txt", false, ""},
      {"del\x7f", false, ""},
      {"line\nbreak", false, ""},
      {long_name, false, long_name.substr(0, 255)},
      {accents, false, accents.substr(0, 254)},
      {"sub/file", true, "sub/file"},
      {"sub\\deeper\\file", true, "sub/deeper/file"},
      {"a//b", true, "a/b"},
      {"/etc/x", true, ""},
      {"\\etc\\x", true, ""},
      {"C:\\x", true, ""},
      {"../x", true, ""},
      {"a/../../x", true, ""},
      {"a/./b", true, ""},
      {"ok/ctl\x01", true, ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.announced + (c.keep_path ? " (kept)" : ""));
    std::string checked;
    // checked is compared only in accepted cases, since a refused name gives an empty path.
    const std::string path = received_name_path(c.announced, c.keep_path, dir.path(), &checked);
    if (c.stored.empty()) {
      EXPECT_EQ(path, "");
    } else {
      EXPECT_EQ(path, dir.path() + "/" + c.stored);
      EXPECT_EQ(checked, c.stored);
    }
  }
}

TEST_F(FileLayerTest, LinksInTheReceiveFolderDoNotLeadOutOfIt) {
  ScratchDir outside;
  outside.write("target", "precious");
  std::filesystem::create_directories(dir.path() + "/real");
  std::filesystem::create_symlink(outside.path(), dir.path() + "/out");
  std::filesystem::create_symlink(outside.file("target"), dir.path() + "/evil");
  std::filesystem::create_symlink(dir.path() + "/real", dir.path() + "/alias");
  // A link to a folder outside is refused both for a file that exists there and for new folders
  // below it.
  EXPECT_EQ(received_name_path("out/target", true, dir.path()), "");
  EXPECT_EQ(received_name_path("out/new/deeper/x", true, dir.path()), "");
  EXPECT_EQ(received_name_path("evil", false, dir.path()), "");
  // A link that stays inside the receive folder is accepted, and the path keeps the link's name.
  EXPECT_EQ(received_name_path("alias/x", true, dir.path()), dir.path() + "/alias/x");

  // A refused name leaves the job as it was and says why.
  TransferJob job = job_on(pair.a());
  job.receive_folder = dir.path();
  EXPECT_FALSE(take_received_name(job, "evil"));
  EXPECT_FALSE(take_received_name(job, "bad\x1b[2Jname"));
  EXPECT_EQ(job.file_name, nullptr);
  // Refused names are traced with control bytes shown as '?'.
  EXPECT_EQ(TraceLog::take(), (std::vector<std::string>{"Refused file name evil", "Refused file name bad?[2Jname"}));
  EXPECT_EQ(outside.read("target"), "precious");
}

// With no receive folder, accepted names are relative to the current folder.
TEST_F(FileLayerTest, WithoutAReceiveFolderNamesStayInTheCurrentFolder) {
  const std::filesystem::path old = std::filesystem::current_path();
  // Changes the process's current folder. It is restored at the end, and EXPECT failures do not
  // skip that step.
  std::filesystem::current_path(dir.path());
  TransferJob job = job_on(pair.a());
  EXPECT_TRUE(take_received_name(job, "/tmp/../etc/name.txt"));
  EXPECT_STREQ(job.file_name, "name.txt");
  EXPECT_EQ(job.local_path, "name.txt");
  job.strip_path = 0;
  // Keeping the path exposes the leading '/' and the ".." part, so the same name is now refused.
  EXPECT_FALSE(take_received_name(job, "/tmp/../etc/name.txt"));
  EXPECT_TRUE(take_received_name(job, "sub\\name.txt"));
  EXPECT_EQ(job.local_path, "sub/name.txt");
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace corvane::linedrv::testing
