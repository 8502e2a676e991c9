// Kermit batches (protocol 7) through liblinedrv.so's exports against
// C-Kermit: a serial line whose device is the pty the pace relay offers
// (unpaced), C-Kermit on the relay's other pty as its terminal. A batch each
// way arrives identical with its times (the time zone away from UTC); the
// results and the transfer log say what moved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/linedrv/test_support.h"
#include "tests/support/linedrv_entries.h"
#include "tests/support/peer_process.h"

namespace corvane::linedrv {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;
using testing_support::LinedrvEntries;
using testing_support::PeerProcess;
using SteadyClock = std::chrono::steady_clock;

constexpr int32_t kKermit = 7;
constexpr int32_t kSerialPort = 0;  // COM1
constexpr int kBatchLimitMs = 60000;
constexpr int kPeerLimitMs = 30000;

// 2021-03-04 05:06:08 UTC and on, two seconds apart.
constexpr time_t kFileTime = 1614834368;

constexpr char kCKermitSettings[] =
    "set transfer mode manual,set file type binary,set file names literal,set file collision overwrite,";

struct TestFile {
  std::string name;
  std::string data;
};

const std::vector<TestFile>& batch_files() {
  static const std::vector<TestFile> files = [] {
    std::string every;
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
    for (int b : {35, 38, 126, 0, 13, 255, 128}) every.append(200, static_cast<char>(b));
    std::mt19937 gen(5);
    std::string random(30000, '\0');
    for (char& c : random) c = static_cast<char>(gen());
    return std::vector<TestFile>{{"every.bin", every}, {"random.bin", random}, {"empty.bin", ""},
                                 {"notes.txt", "line one\r\nline two\n"}};
  }();
  return files;
}

int32_t total_bytes() {
  int32_t n = 0;
  for (const TestFile& f : batch_files()) n += static_cast<int32_t>(f.data.size());
  return n;
}

time_t mtime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

bool eventually(const std::function<bool()>& cond, int timeout_ms) {
  const auto end = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  while (SteadyClock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class BatchKermit : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TZ", "America/New_York");
    ::tzset();
    env.set("CORVANE_CONFIG_DIR", config.path());
    for (const char* name : {"CORVANE_COM1", "CORVANE_HOT_COM1", "CORVANE_HOT_FD"}) env.set(name, std::nullopt);
    // Received files go to the current folder.
    char here[PATH_MAX];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    saved_cwd = here;
    ASSERT_EQ(::chdir(ours.path().c_str()), 0);
    library = platform::load_library(LINEDRV_LIBRARY_PATH);
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(testing_support::bind_linedrv(library, &drv));
  }
  void TearDown() override {
    if (library != nullptr) {
      if (port_open) drv.close_port(kSerialPort);
      platform::free_library(library);
    }
    if (!saved_cwd.empty()) {
      EXPECT_EQ(::chdir(saved_cwd.c_str()), 0);
    }
    ::tzset();
  }

  void put_files(const ScratchDir& dir) {
    for (size_t i = 0; i < batch_files().size(); ++i) {
      dir.write(batch_files()[i].name, batch_files()[i].data);
      const time_t t = kFileTime + 2 * static_cast<time_t>(i);
      const timespec times[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(batch_files()[i].name).c_str(), times, 0), 0);
    }
  }

  // COM1 is the relay's pty; C-Kermit runs `command` in `theirs` on the
  // relay's other pty, which it takes as its terminal.
  void connect(const std::string& command) {
    std::vector<std::string> args = split_words(PACE_COMMAND);
    for (const char* a : {"--bps", "0", "--timeout", "90"}) args.push_back(a);
    const std::string line = config.file("com1");
    args.push_back("pty:" + line);
    args.push_back("ptyexec:cd " + theirs.path() + " && exec setsid -c -w kermit -Y -q -C '" + kCKermitSettings +
                   command + ",exit'");
    ASSERT_TRUE(relay.start(args, {theirs.path(), -1, config.file("relay.err")}));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(line); }, 20000)) << "the relay made no line";
    env.set("CORVANE_COM1", line);
    ASSERT_EQ(drv.open_port(kSerialPort, 57600), 1);
    port_open = true;
  }

  // A batch as a host runs it: start, poll until done, the results.
  void run_batch(char direction, const std::string& list) {
    drv.set_log_file(kSerialPort, config.file("xfer.log").c_str());
    if (direction == 'S')
      drv.send_files(kSerialPort, kKermit, list.c_str(), nullptr);
    else
      drv.receive_files(kSerialPort, kKermit, list.c_str(), nullptr);
    ASSERT_TRUE(eventually([&] { return drv.files_done(kSerialPort) == 1; }, kBatchLimitMs));
    EXPECT_EQ(drv.files_sent(kSerialPort), static_cast<int32_t>(batch_files().size()));
    EXPECT_EQ(drv.bytes_sent(kSerialPort), total_bytes());
    EXPECT_EQ(drv.last_file_success(kSerialPort), 1);
    EXPECT_EQ(relay.wait(kPeerLimitMs), 0) << config.read("relay.err");
  }

  void expect_arrived(const ScratchDir& to, char letter) {
    for (size_t i = 0; i < batch_files().size(); ++i) {
      const TestFile& f = batch_files()[i];
      EXPECT_EQ(to.read(f.name), f.data) << f.name;
      EXPECT_EQ(mtime(to.file(f.name)), kFileTime + 2 * static_cast<time_t>(i)) << f.name;
    }
    // One log line a file: "/ t <bytes> <cps> <errors> <name>".
    const std::string log = config.read("xfer.log");
    static const std::regex kLine(R"(/ ([A-Za-z]) (\d+) (\d+) (\d+) ([^\r\n]+)\r\n)");
    size_t lines = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator(); ++it) {
      EXPECT_EQ((*it)[1].str()[0], letter);
      ++lines;
    }
    EXPECT_EQ(lines, batch_files().size()) << log;
  }

  ScopedEnv env;
  ScratchDir config, ours, theirs;
  std::string saved_cwd;
  platform::LibraryHandle library = nullptr;
  LinedrvEntries drv{};
  bool port_open = false;
  PeerProcess relay;
};

TEST_F(BatchKermit, SendsAWildcardListToCKermit) {
  put_files(ours);
  connect("receive");
  run_batch('S', ours.file("*.bin") + ", " + ours.file("notes.txt"));
  expect_arrived(theirs, 't');
}

TEST_F(BatchKermit, ReceivesFromCKermit) {
  put_files(theirs);
  std::string names;
  for (const TestFile& f : batch_files()) names += " " + f.name;
  connect("msend" + names);
  run_batch('R', "");
  expect_arrived(ours, 'T');
}

}  // namespace
}  // namespace corvane::linedrv
