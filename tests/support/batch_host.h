// A host program with liblinedrv.so loaded, for the tests that run transfer
// batches through its exports against a peer program: its configuration
// folder, the folder received files go to (the current one), the bound
// exports, and the batch's files dated two seconds apart.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/library_loader.h"
#include "tests/support/linedrv_entries.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_files.h"

namespace corvane::linedrv::testing {

struct TestFile {
  std::string name;
  std::string data;
};

inline int32_t total_bytes(const std::vector<TestFile>& files) {
  int32_t n = 0;
  for (const TestFile& f : files) n += static_cast<int32_t>(f.data.size());
  return n;
}

// Polls `cond` every 5 ms until it holds or `timeout_ms` have passed.
inline bool eventually(const std::function<bool()>& cond, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A command line split at blanks.
inline std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// SetUp gives the host its environment (the time zone away from UTC, its
// configuration folder, no serial line named); the test's fixture then
// writes what configuration it needs and calls load_linedrv(). TearDown
// unloads the library: close the fixture's ports before.
class LinedrvHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TZ", "America/New_York");
    ::tzset();
    env.set("CORVANE_CONFIG_DIR", config.path());
    for (const char* name : {"CORVANE_COM1", "CORVANE_HOT_COM1", "CORVANE_HOT_FD"}) env.set(name, std::nullopt);
  }
  void TearDown() override {
    if (library != nullptr) platform::free_library(library);
    if (!saved_cwd.empty()) {
      EXPECT_EQ(::chdir(saved_cwd.c_str()), 0);
    }
    ::tzset();
  }

  // Loads the library as a host does, in `ours`: received files go to the
  // current folder.
  void load_linedrv(const char* path) {
    char here[PATH_MAX];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    saved_cwd = here;
    ASSERT_EQ(::chdir(ours.path().c_str()), 0);
    library = platform::load_library(path);
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(testing_support::bind_linedrv(library, &drv));
  }

  // The files in `dir`, the first dated kFileTime, each next two seconds
  // later (received times keep even seconds).
  void put_files(const ScratchDir& dir, const std::vector<TestFile>& files) {
    for (size_t i = 0; i < files.size(); ++i) {
      dir.write(files[i].name, files[i].data);
      const time_t t = corvane::testing::kFileTime + 2 * static_cast<time_t>(i);
      const timespec times[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(files[i].name).c_str(), times, 0), 0);
    }
  }

  ScopedEnv env;
  ScratchDir config, ours, theirs;
  std::string saved_cwd;
  platform::LibraryHandle library = nullptr;
  testing_support::LinedrvEntries drv{};
  bool port_open = false;
};

}  // namespace corvane::linedrv::testing
