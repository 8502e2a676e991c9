// The file layer: OpenFile's resume and management rules, CloseAndStamp,
// StripPath, received names made safe, and the 2 GiB limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "linedrv/engine/crc.h"
#include "linedrv/engine/file_layer.h"
#include "linedrv/engine/file_walker.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/scratch_dir.h"

namespace corvane::linedrv::testing {
namespace {

constexpr int64_t kLocalUtc = 1000000000;  // 2001-09-09, the local copy's time

int64_t mtime_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

void set_mtime(const std::string& path, int64_t utc) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(utc), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class FileLayerTest : public EngineTest {
 protected:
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
struct ResumeCase {
  const char* name;
  bool resume;            // the sender asked for crash recovery
  bool recovery;          // option 1014
  SenderCrc crc;          // what the sender answers when asked for its CRC
  int32_t management;
  int local_length;       // -1: no local file
  int announced_length;
  int64_t announced_age;  // announced time minus the local copy's, in seconds
  bool skipped;
  bool here_whole;        // skipped as the file here already
  int32_t position;
  std::vector<std::string> traces;
  const char* content;    // "f.bin" afterwards; nullptr: none
  const char* beside;     // "f.bin.1" afterwards; nullptr: none
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

constexpr SenderCrc kNotAsked = SenderCrc::NotAsked, kSame = SenderCrc::Same, kOther = SenderCrc::Other,
                    kNoAnswer = SenderCrc::NoAnswer;
const char kTaken[] = "Name taken: storing as f.bin.1";
const char kKept[] = "Existing file kept: f.bin";
const char kDiffers[] = "Local copy differs: not resumed";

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

TEST_P(ResumeTest, OpenFileFollowsTheRule) {
  const ResumeCase& c = GetParam();
  const std::string path = dir.file("f.bin");
  const std::string local = c.local_length >= 0 ? std::string(static_cast<size_t>(c.local_length), 'o') : "";
  if (c.local_length >= 0) {
    dir.write("f.bin", local);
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
  offer.here_whole = &whole;
  offer.sender_crc = [&](int32_t length, uint32_t* crc) {
    ++asks;
    EXPECT_EQ(length, c.local_length);
    const uint32_t same = crc32_final(crc32_update(kCrc32Start, reinterpret_cast<const uint8_t*>(local.data()), local.size()));
    *crc = c.crc == SenderCrc::Same ? same : same ^ 1;
    return c.crc != SenderCrc::NoAnswer;
  };
  EXPECT_EQ(open_file(job, offer), 1);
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
    job.file_time = kNoFileTime;
    close_and_stamp(job);
  }
  EXPECT_EQ(job.start_position, c.position) << "what was here already does not cross the line";
  EXPECT_EQ(traces, c.traces);
  if (c.content != nullptr) EXPECT_EQ(dir.read("f.bin"), c.content);
  else EXPECT_FALSE(std::filesystem::exists(path));
  if (c.beside != nullptr) {
    EXPECT_EQ(dir.read("f.bin.1"), c.beside);
    EXPECT_EQ(std::string(job.file_name), "f.bin.1");
    EXPECT_EQ(job.local_path, dir.file("f.bin.1"));
  } else {
    EXPECT_FALSE(std::filesystem::exists(dir.file("f.bin.1")));
  }
  if (c.here_whole) {
    // The complete copy takes the announced time (to the even second).
    EXPECT_EQ(mtime_of(path), (kLocalUtc + c.announced_age) / 2 * 2);
  } else if ((c.skipped || c.beside != nullptr) && c.local_length >= 0) {
    EXPECT_EQ(mtime_of(path), kLocalUtc) << "a local copy kept is left as it was";
  }
}

INSTANTIATE_TEST_SUITE_P(ZmodemReceive, ResumeTest, ::testing::ValuesIn(kResumeCases),
                         [](const ::testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

TEST_F(FileLayerTest, OtherReceiversCreateAnewAndAFileThatCannotOpenFailsTheRun) {
  dir.write("x.bin", "old contents");
  TransferJob job = receiver("x.bin", kKindYmodem);
  EXPECT_EQ(open_file(job), 1);
  EXPECT_EQ(job.position, 0);
  close_and_stamp(job);
  EXPECT_EQ(dir.read("x.bin"), "");
  EXPECT_EQ(TraceLog::take(), std::vector<std::string>{"Opening file x.bin"});

  TransferJob missing = job_on(pair.a(), kKindXmodem);
  ASSERT_TRUE(start_job(missing));
  missing.local_path = dir.file("no/such/folder/x.bin");
  missing.file_name = "x.bin";
  EXPECT_EQ(open_file(missing), 0);
  EXPECT_EQ(missing.status, kFileOpenFailed);
  EXPECT_EQ(missing.block.get(), nullptr);  // cleaned up
  EXPECT_EQ(TraceLog::take().at(1), kTraceOpenFailed);
}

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
  static inline int reads = 0, writes = 0;
  static ssize_t read(void* cookie, char* buffer, size_t size) {
    ++reads;
    return ::read(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buffer, size);
  }
  static ssize_t write(void* cookie, const char* buffer, size_t size) {
    ++writes;
    return ::write(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buffer, size);
  }
  static int seek(void* cookie, off64_t* offset, int whence) {
    const off64_t at = ::lseek64(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
  }
  static int close(void* cookie) { return ::close(static_cast<int>(reinterpret_cast<intptr_t>(cookie))); }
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
  constexpr int32_t kFile = 256 * 1024, kBlock = 1024;
  std::string data(kFile, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 977);
  dir.write("out.bin", data);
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
  close_and_stamp(receiver_job);
  cleanup(sender);
  EXPECT_LE(CountingFile::reads, 6);
  EXPECT_LE(CountingFile::writes, 6);
  EXPECT_EQ(dir.read("in.bin"), data);
}

TEST_F(FileLayerTest, FilesOfTwoGibibytesAreNotSentAndNothingIsWrittenPastThem) {
  const std::string big = dir.file("big.bin");
  const std::string largest = dir.file("largest.bin");
  // Sparse files: no disk space is used.
  dir.write("big.bin", "");
  dir.write("largest.bin", "");
  ASSERT_EQ(::truncate(big.c_str(), int64_t{1} << 31), 0);
  ASSERT_EQ(::truncate(largest.c_str(), kLargestFileSize), 0);

  TransferJob job = job_on(pair.a());
  job.sending = 1;
  job.file_list = make_walker(big.c_str(), false);
  ASSERT_TRUE(job.file_list->next());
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
  ASSERT_TRUE(seek_file(writer, kLargestFileSize - 2));
  EXPECT_EQ(write_file_data(writer, "ab", 2), 2);
  EXPECT_EQ(write_file_data(writer, "c", 1), 0);
  EXPECT_EQ(TraceLog::take(), std::vector<std::string>{kTraceWriteLimit});
  close_and_stamp(writer);
  // Appending goes by the end of the file, wherever the stream stands.
  TransferJob appender = job_on(pair.a(), kKindZmodem);
  appender.file = std::fopen(largest.c_str(), "ab");
  ASSERT_TRUE(seek_file(appender, 0));
  EXPECT_EQ(write_file_data(appender, "c", 1), 0);
  close_and_stamp(appender);
  struct stat st {};
  ASSERT_EQ(::stat(largest.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLargestFileSize);
}

TEST_F(FileLayerTest, CloseAndStampSetsTheAnnouncedTimeRoundedDownToEvenSeconds) {
  dir.write("r.bin", "");
  TransferJob job = job_on(pair.a());
  job.file = std::fopen(dir.file("r.bin").c_str(), "wb");
  std::fputs("buffered", job.file);
  job.file_time = engine_time({1995, 7, 12, 10, 20, 31});
  close_and_stamp(job);
  EXPECT_EQ(job.file, nullptr);
  EXPECT_EQ(dir.read("r.bin"), "buffered");
  EXPECT_EQ(mtime_of(dir.file("r.bin")), utc_from_engine_time(engine_time({1995, 7, 12, 10, 20, 30})));

  // No time known, or a file being sent: the time stays.
  set_mtime(dir.file("r.bin"), kLocalUtc);
  for (const bool sending : {false, true}) {
    TransferJob other = job_on(pair.a());
    other.sending = sending ? 1 : 0;
    other.file = std::fopen(dir.file("r.bin").c_str(), "rb");
    other.file_time = sending ? engine_time({1995, 7, 12, 10, 20, 30}) : kNoFileTime;
    close_and_stamp(other);
    EXPECT_EQ(mtime_of(dir.file("r.bin")), kLocalUtc);
  }
  close_and_stamp(job);  // nothing open: nothing happens
}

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
  std::string stored;  // below the receive folder; empty: refused
};

TEST_F(FileLayerTest, ReceivedNamesNeverLeaveTheReceiveFolder) {
  const std::string long_name(300, 'a');
  std::string accents;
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
  EXPECT_EQ(received_name_path("out/target", true, dir.path()), "");
  EXPECT_EQ(received_name_path("out/new/deeper/x", true, dir.path()), "");
  EXPECT_EQ(received_name_path("evil", false, dir.path()), "");
  EXPECT_EQ(received_name_path("alias/x", true, dir.path()), dir.path() + "/alias/x");

  // A refused name leaves the job as it was and says why.
  TransferJob job = job_on(pair.a());
  job.receive_folder = dir.path();
  EXPECT_FALSE(take_received_name(job, "evil"));
  EXPECT_FALSE(take_received_name(job, "bad\x1b[2Jname"));
  EXPECT_EQ(job.file_name, nullptr);
  EXPECT_EQ(TraceLog::take(), (std::vector<std::string>{"Refused file name evil", "Refused file name bad?[2Jname"}));
  EXPECT_EQ(outside.read("target"), "precious");
}

TEST_F(FileLayerTest, WithoutAReceiveFolderNamesStayInTheCurrentFolder) {
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  TransferJob job = job_on(pair.a());
  EXPECT_TRUE(take_received_name(job, "/tmp/../etc/name.txt"));
  EXPECT_STREQ(job.file_name, "name.txt");
  EXPECT_EQ(job.local_path, "name.txt");
  job.strip_path = 0;
  EXPECT_FALSE(take_received_name(job, "/tmp/../etc/name.txt"));
  EXPECT_TRUE(take_received_name(job, "sub\\name.txt"));
  EXPECT_EQ(job.local_path, "sub/name.txt");
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace corvane::linedrv::testing
