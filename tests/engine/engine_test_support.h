// Helpers of the engine tests: a manual clock installed for one test, a
// trace recorder, and a job set up on one end of a port pair.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/job_control.h"
#include "linedrv/engine/transfer_job.h"
#include "platform/clock.h"
#include "tests/support/port_pair.h"

namespace corvane::linedrv::testing {

using corvane::testing::End;
using corvane::testing::PortPair;

// Every trace text, from any thread.
class TraceLog {
 public:
  static void hook(const char* text) {
    std::lock_guard<std::mutex> lock(mutex());
    texts().emplace_back(text);
  }
  static std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> out;
    out.swap(texts());
    return out;
  }
  static bool contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex());
    for (const std::string& t : texts())
      if (t == text) return true;
    return false;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }
};

// A disk of `room` bytes behind the file-open hook: files opened for writing
// take what fits and then refuse the rest (ENOSPC), as a file system does
// once it is full; files opened for reading are the real files. One file
// at a time is written; `stored` is what reached it.
struct SmallDisk {
  static inline size_t room = 0;
  static inline std::string stored;
  static ssize_t write(void*, const char* buffer, size_t size) {
    if (stored.size() >= room) {
      errno = ENOSPC;
      return -1;
    }
    const size_t taken = std::min(size, room - stored.size());
    stored.append(buffer, taken);
    return static_cast<ssize_t>(taken);
  }
  // Positions are what reached the file: a writer moves only forwards.
  static int seek(void*, off64_t* offset, int whence) {
    if (whence != SEEK_SET) *offset += static_cast<off64_t>(stored.size());
    return 0;
  }
  static int close(void*) { return 0; }
  static std::FILE* open(const char* name, const char* mode) {
    if (mode[0] == 'r') return shared_file_open(name, mode);
    stored.clear();
    return ::fopencookie(nullptr, mode, cookie_io_functions_t{nullptr, write, seek, close});
  }
};

// A ManualClock in use for the test, and the process-wide hooks back to
// their defaults at the end.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock(&clock);
    TraceLog::take();
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    set_idle_hook(nullptr);
    set_user_abort_check(nullptr);
    set_file_open_hook(nullptr);
    set_default_abort_key(kDefaultAbortKey);
  }
  uint32_t now() { return clock.tick_ms(); }

  // A job on end A of the pair, as an entry point leaves it.
  TransferJob job_on(PortObject* port, uint8_t kind = kKindZmodem) {
    TransferJob job;
    job.port = port;
    job.kind = kind;
    job.trace = TraceLog::hook;
    return job;
  }

  platform::ManualClock clock;
};

}  // namespace corvane::linedrv::testing
