// Helpers of the engine tests: a manual clock installed for one test, a
// trace recorder, and a job set up on one end of a port pair.
#pragma once
#include <gtest/gtest.h>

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
