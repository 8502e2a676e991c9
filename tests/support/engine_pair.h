// Two sides of a transfer on two threads over the in-memory port pair on the
// lockstep clock (two engines, or an engine and a scripted peer), with a
// folder for each side, the time zone away from UTC, and per-side trace
// logs.
#pragma once
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "platform/clock.h"
#include "tests/support/lockstep_clock.h"
#include "tests/support/port_pair.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_files.h"

namespace corvane::testing {

// Trace texts of one side, from its thread (ENGINE_TRACE=1 prints them too,
// with the clock's time and the side's letter).
class SideLog {
 public:
  explicit SideLog(char side) : side_(side) {}
  void add(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.emplace_back(text);
    if (::getenv("ENGINE_TRACE")) std::fprintf(stderr, "%u %c %s\n", platform::clock().tick_ms(), side_, text);
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(texts_.begin(), texts_.end(), text));
  }
  int count_prefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(texts_.begin(), texts_.end(), [&](const std::string& t) {
      return t.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  bool contains_prefix(const std::string& prefix) const { return count_prefix(prefix) > 0; }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
  }

 private:
  char side_;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

inline SideLog& sender_log() {
  static SideLog log('S');
  return log;
}
inline SideLog& receiver_log() {
  static SideLog log('R');
  return log;
}
inline void sender_trace(const char* text) { sender_log().add(text); }
inline void receiver_trace(const char* text) { receiver_log().add(text); }

// What the two runs of a transfer answered.
struct Outcome {
  int32_t sent = 0;
  int32_t received = 0;
};

// The pair fixture: each protocol's fixture registers its engine in SetUp
// and adds the calls that start its sender and receiver.
class EnginePairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TZ", "Asia/Kolkata");
    ::tzset();
    platform::set_clock(&clock);
    sender_log().clear();
    receiver_log().clear();
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    linedrv::set_user_abort_check(nullptr);
  }

  // A file in the sender's folder, dated kFileTime; its path.
  std::string offer(const std::string& name, const std::string& data) {
    outbox.write(name, data);
    set_mtime(outbox.file(name), kFileTime);
    return outbox.file(name);
  }
  // One side's run of `entry` on `port`, tracing to its side's log; a
  // receiver stores in `inbox`.
  int32_t run_side(linedrv::PortObject* port, linedrv::EngineEntry entry, const char* text, std::vector<int32_t> options,
                   linedrv::StatusHook status = nullptr) {
    options.push_back(0);
    const bool sending = linedrv::entry_sends(entry);
    linedrv::EntryCall call;
    call.port = port;
    call.text = text;
    call.trace = sending ? sender_trace : receiver_trace;
    call.status = status;
    call.options = options.data();
    if (!sending) call.receive_folder = inbox.path();
    return linedrv::run_entry(entry, call);
  }

  // A batch of the usual kinds: an empty file, `every_byte` (each protocol
  // its own, with runs of the bytes it treats specially), a random file of
  // `random_size` bytes, and a text.
  static NamedFiles mixed_batch(const std::string& every_byte, size_t random_size, const std::string& text) {
    return {{"empty.bin", ""},
            {"every-byte.bin", every_byte},
            {"random.bin", random_bytes(random_size, 1)},
            {"notes.txt", text}};
  }
  // Every file offered: the list a sender takes ("a,b,").
  std::string offer_all(const NamedFiles& files) {
    std::string list;
    for (const auto& [name, data] : files) list += offer(name, data) + ",";
    return list;
  }
  // Every file arrived in the receiver's folder, intact and dated kFileTime.
  void expect_arrived(const NamedFiles& files) {
    for (const auto& [name, data] : files) {
      EXPECT_TRUE(same_bytes(inbox.read(name), data)) << name;
      EXPECT_EQ(mtime_of(inbox.file(name)), kFileTime) << name;
    }
  }

  // Runs both sides, each on its thread on the lockstep clock (started in
  // this order), until both have ended.
  void both(const std::function<void()>& side_a, const std::function<void()>& side_b) {
    clock.expect_participants(2);
    std::thread a([&] {
      LockstepClock::Participant in(clock);
      side_a();
    });
    std::thread b([&] {
      LockstepClock::Participant in(clock);
      side_b();
    });
    a.join();
    b.join();
  }
  // An engine against a scripted peer, each on its thread: the engine's
  // result.
  int32_t against(const std::function<int32_t()>& engine, const std::function<void()>& script) {
    int32_t result = 0;
    both([&] { result = engine(); }, script);
    return result;
  }

  // Destroyed after env: the process's zone is read again once TZ is back.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }
  } zone_reset;
  linedrv::testing::ScopedEnv env;
  LockstepClock clock;
  PortPair pair{4096};
  linedrv::testing::ScratchDir outbox, inbox;
};

}  // namespace corvane::testing
