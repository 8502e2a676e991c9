// Helpers of the Xmodem and Ymodem tests: the five protocols as the batch
// runs them, two runs (or a run and a scripted peer) on two threads over the
// in-memory port pair on the lockstep clock, folders for each side with the
// time zone away from UTC, per-side trace logs, blocks as they travel, and
// the blocks read back out of what a side sent.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/engine/crc.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/xymodem/blocks.h"
#include "linedrv/xymodem/xymodem.h"
#include "platform/clock.h"
#include "tests/linedrv/test_support.h"
#include "tests/support/lockstep_clock.h"
#include "tests/support/port_pair.h"

namespace corvane::linedrv::xymodem::testing {

using corvane::testing::End;
using corvane::testing::LockstepClock;
using corvane::testing::PortPair;
using linedrv::testing::ScopedEnv;
using linedrv::testing::ScratchDir;

constexpr int32_t kChecksumOption = 1008, kStreamingOption = 1011, kKeepPathOption = 1005,
                  kCarrierOption = 1006, kTimeoutOption = 1016;

// A protocol of the batch table: its entries and options.
struct Protocol {
  const char* name;
  int32_t code;
  EngineEntry send;
  EngineEntry receive;
  std::vector<int32_t> options;
  bool streaming;
  bool batch;  // Ymodem: names travel; Xmodem: one file under a given name
};
inline void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

inline const std::vector<Protocol>& protocols() {
  static const std::vector<Protocol> all = {
      {"XmodemChecksum", 2, EngineEntry::XmodemSend, EngineEntry::XmodemReceive, {kChecksumOption}, false, false},
      {"Xmodem1k", 3, EngineEntry::Xmodem1kSend, EngineEntry::Xmodem1kReceive, {}, false, false},
      {"Xmodem1kG", 4, EngineEntry::Xmodem1kSend, EngineEntry::Xmodem1kReceive, {kStreamingOption}, true, false},
      {"Ymodem", 5, EngineEntry::YmodemSend, EngineEntry::YmodemReceive, {}, false, true},
      {"YmodemG", 6, EngineEntry::YmodemSend, EngineEntry::YmodemReceive, {kStreamingOption}, true, true},
  };
  return all;
}
inline const Protocol& protocol(int32_t code) { return protocols()[static_cast<size_t>(code - 2)]; }

// Trace texts of one side, from its thread.
class SideLog {
 public:
  void add(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.emplace_back(text);
    if (::getenv("XYTRACE")) std::fprintf(stderr, "%u %s: %s\n", platform::clock().tick_ms(), side_, text);
  }
  explicit SideLog(const char* side) : side_(side) {}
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
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
  }

 private:
  const char* side_;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

inline SideLog& sender_log() {
  static SideLog log("S");
  return log;
}
inline SideLog& receiver_log() {
  static SideLog log("R");
  return log;
}
inline void sender_trace(const char* text) { sender_log().add(text); }
inline void receiver_trace(const char* text) { receiver_log().add(text); }

inline std::string every_byte_value() {
  std::string s;
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  // Runs of the control characters of the protocol inside the data.
  for (int b : {int{kSoh}, int{kStx}, int{kEot}, int{kAck}, int{kNak}, int{kCan}, int{kWantCrc}, int{kWantStream}, 0, 255})
    s.append(300, static_cast<char>(b));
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

// What an Xmodem receiver stores: whole blocks, the last one NUL-filled.
inline std::string padded(const std::string& data) {
  std::string out = data;
  if (out.size() % kShortBlock != 0) out.append(kShortBlock - out.size() % kShortBlock, '\0');
  return out;
}

inline time_t mtime_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}
inline void set_mtime(const std::string& path, time_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A block as it travels: start, number, complement, data, check value.
inline std::string block_bytes(int32_t number, const std::string& data, bool crc) {
  std::string out;
  out.push_back(static_cast<char>(data.size() == static_cast<size_t>(kLongBlock) ? kStx : kSoh));
  out.push_back(static_cast<char>(number & 0xFF));
  out.push_back(static_cast<char>(255 - (number & 0xFF)));
  out += data;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  if (crc) {
    const uint16_t c = block_crc(bytes, data.size());
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  } else {
    out.push_back(static_cast<char>(block_checksum(bytes, data.size())));
  }
  return out;
}

// What a side sent, read back: each block (its start, number and data) and
// each EOT, in order; bytes between them are passed over.
struct SeenBlock {
  uint8_t start;  // kSoh, kStx or kEot
  int number;
  std::string data;
};
inline std::vector<SeenBlock> blocks_in(const std::string& line, bool crc) {
  std::vector<SeenBlock> out;
  size_t at = 0;
  while (at < line.size()) {
    const auto c = static_cast<uint8_t>(line[at]);
    if (c == kEot) {
      out.push_back({kEot, -1, {}});
      ++at;
      continue;
    }
    const size_t length = c == kSoh ? kShortBlock : c == kStx ? kLongBlock : 0;
    const size_t whole = 3 + length + (crc ? 2 : 1);
    if (length == 0 || at + whole > line.size() ||
        static_cast<uint8_t>(line[at + 1]) + static_cast<uint8_t>(line[at + 2]) != 255) {
      ++at;
      continue;
    }
    out.push_back({c, static_cast<uint8_t>(line[at + 1]), line.substr(at + 3, length)});
    at += whole;
  }
  return out;
}

// Two sides on two threads: the sender on end A, the receiver on end B (or
// a scripted peer in place of either), with the lockstep clock, the time
// zone five and a half hours from UTC, and a folder for each side.
class XymodemPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TZ", "Asia/Kolkata");
    ::tzset();
    platform::set_clock(&clock);
    register_xymodem();
    sender_log().clear();
    receiver_log().clear();
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    set_user_abort_check(nullptr);
  }

  // A file in the sender's folder, dated kFileTime; its path.
  std::string offer(const std::string& name, const std::string& data) {
    outbox.write(name, data);
    set_mtime(outbox.file(name), kFileTime);
    return outbox.file(name);
  }

  static std::vector<int32_t> ended(std::vector<int32_t> options) {
    options.push_back(0);
    return options;
  }
  int32_t send_on(PortObject* port, EngineEntry entry, const std::string& list, std::vector<int32_t> options,
                  StatusHook status = nullptr) {
    const std::vector<int32_t> list_of = ended(options);
    EntryCall call;
    call.port = port;
    call.text = list.c_str();
    call.trace = sender_trace;
    call.status = status;
    call.options = list_of.data();
    return run_entry(entry, call);
  }
  // The Xmodem receivers store under `name` (in the receiver's folder).
  int32_t receive_on(PortObject* port, EngineEntry entry, const std::string& name, std::vector<int32_t> options,
                     StatusHook status = nullptr) {
    const std::vector<int32_t> list_of = ended(options);
    const std::string path = name.empty() ? std::string() : inbox.file(name);
    EntryCall call;
    call.port = port;
    call.text = entry_takes_file_name(entry) ? path.c_str() : nullptr;
    call.trace = receiver_trace;
    call.status = status;
    call.options = list_of.data();
    call.receive_folder = inbox.path();
    return run_entry(entry, call);
  }

  // Runs both sides, each on its thread, until both have ended.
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

  struct Outcome {
    int32_t sent = 0;
    int32_t received = 0;
  };
  // The protocol's sender on A with `list`, its receiver on B (Xmodem: into
  // `name`).
  Outcome run(const Protocol& p, const std::string& list, const std::string& name = "received.bin",
              std::vector<int32_t> send_extra = {}, std::vector<int32_t> receive_extra = {}) {
    std::vector<int32_t> send_options = p.options, receive_options = p.options;
    send_options.insert(send_options.end(), send_extra.begin(), send_extra.end());
    receive_options.insert(receive_options.end(), receive_extra.begin(), receive_extra.end());
    Outcome out;
    both([&] { out.sent = send_on(pair.a(), p.send, list, send_options); },
         [&] { out.received = receive_on(pair.b(), p.receive, name, receive_options); });
    return out;
  }

  // Scripted peers: bytes out, and the next byte in (-8 after `ms`).
  static void put(PortObject* port, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      port_call(port, &PortOperations::write_block, static_cast<const void*>(bytes.data() + done),
                static_cast<int32_t>(bytes.size() - done));
      done += port->last_count;
      if (done < bytes.size()) wait_line(port, 10);
    }
  }
  static int32_t next_byte(PortObject* port, int32_t ms = 60000) { return read_char_timed(port, ms); }

  // Destroyed after env: the process's zone is read again once TZ is back.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }
  } zone_reset;
  ScopedEnv env;
  LockstepClock clock;
  PortPair pair{4096};
  ScratchDir outbox, inbox;
};

}  // namespace corvane::linedrv::xymodem::testing
