// Helpers of the Zmodem tests: the two runs on two threads over the
// in-memory port pair on the lockstep clock, folders for each side with the
// time zone away from UTC, per-side trace logs, and line bytes as the
// engine would write them.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/zmodem/codec.h"
#include "linedrv/zmodem/zmodem.h"
#include "platform/clock.h"
#include "tests/linedrv/test_support.h"
#include "tests/support/lockstep_clock.h"
#include "tests/support/port_pair.h"

namespace corvane::linedrv::zmodem::testing {

using corvane::testing::End;
using corvane::testing::LockstepClock;
using corvane::testing::PortPair;
using linedrv::testing::ScopedEnv;
using linedrv::testing::ScratchDir;

// Trace texts of one side, from its thread.
class SideLog {
 public:
  void add(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.emplace_back(text);
  }
  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
  }
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(texts_.begin(), texts_.end(), text));
  }
  bool contains_prefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& t : texts_)
      if (t.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

inline SideLog& sender_log() {
  static SideLog log;
  return log;
}
inline SideLog& receiver_log() {
  static SideLog log;
  return log;
}
inline void sender_trace(const char* text) {
  sender_log().add(text);
  if (::getenv("ZTRACE")) std::fprintf(stderr, "%u %ld S %s\n", platform::clock().tick_ms(), (long)(std::chrono::steady_clock::now().time_since_epoch().count() / 1000000 % 100000), text);
}
inline void receiver_trace(const char* text) {
  receiver_log().add(text);
  if (::getenv("ZTRACE")) std::fprintf(stderr, "%u %ld R %s\n", platform::clock().tick_ms(), (long)(std::chrono::steady_clock::now().time_since_epoch().count() / 1000000 % 100000), text);
}

// The byte sequences the engine writes, for finding them in a transcript.
inline std::string header_bytes(HeaderForm form, uint8_t type, const HeaderData& data) {
  uint8_t out[kMaxHeaderBytes];
  const size_t n = encode_header(form, type, data, out);
  return std::string(reinterpret_cast<char*>(out), n);
}
inline std::string subpacket_bytes(const std::string& data, uint8_t end, bool crc32) {
  std::string line;
  write_subpacket(
      [&](uint8_t b) {
        line.push_back(static_cast<char>(b));
        return 0;
      },
      reinterpret_cast<const uint8_t*>(data.data()), data.size(), end, crc32, nullptr);
  return line;
}
inline int occurrences(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

inline std::string every_byte_value() {
  std::string s;
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  for (int b : {24, 17, 19, 13, 255, 0x8d, 0x90, 0x91, 0x93, 0, 42, 0x11 | 0x80})
    s.append(600, static_cast<char>(b));
  s += "@\r@\r\r\n**\x18" "B0100000027";
  return s;
}

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// 2021-03-04 05:06:08 UTC: an even second away from daylight-saving changes.
constexpr time_t kFileTime = 1614834368;

// Compares file contents without printing them: sizes and the first byte
// that differs.
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << at;
}

inline time_t mtime_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}
inline void set_mtime(const std::string& path, time_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// What two runs answered.
struct Outcome {
  int32_t sent = 0;
  int32_t received = 0;
};

// Engine against engine: the sender on end A, the receiver on end B, each on
// its thread, with the lockstep clock, the time zone five and a half hours
// from UTC, and a folder for each side.
class ZmodemPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TZ", "Asia/Kolkata");
    ::tzset();
    platform::set_clock(&clock);
    register_zmodem();
    sender_log().clear();
    receiver_log().clear();
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    set_user_abort_check(nullptr);
    set_zmodem_receive_buffer_length(0);
  }

  // A file in the sender's folder, dated kFileTime; its path.
  std::string offer(const std::string& name, const std::string& data) {
    outbox.write(name, data);
    set_mtime(outbox.file(name), kFileTime);
    return outbox.file(name);
  }

  int32_t send_on(PortObject* port, const std::string& list, std::vector<int32_t> options) {
    options.push_back(0);
    EntryCall call;
    call.port = port;
    call.text = list.c_str();
    call.trace = sender_trace;
    call.options = options.data();
    return run_entry(EngineEntry::ZmodemSend, call);
  }
  int32_t receive_on(PortObject* port, std::vector<int32_t> options) {
    options.push_back(0);
    EntryCall call;
    call.port = port;
    call.trace = receiver_trace;
    call.options = options.data();
    call.receive_folder = inbox.path();
    return run_entry(EngineEntry::ZmodemReceive, call);
  }

  Outcome run(const std::string& list, std::vector<int32_t> send_options,
              std::vector<int32_t> receive_options) {
    Outcome out;
    clock.expect_participants(2);
    std::thread sender([&] {
      LockstepClock::Participant in(clock);
      out.sent = send_on(pair.a(), list, send_options);
    });
    std::thread receiver([&] {
      LockstepClock::Participant in(clock);
      out.received = receive_on(pair.b(), receive_options);
    });
    sender.join();
    receiver.join();
    return out;
  }

  // Destroyed after env: the process's zone is read again once TZ is back.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }
  } zone_reset;
  ScopedEnv env;
  LockstepClock clock;
  PortPair pair{4096};
  ScratchDir outbox, inbox;
};

}  // namespace corvane::linedrv::zmodem::testing
