// Helpers of the Kermit tests: the two runs on two threads over the
// in-memory port pair on the lockstep clock, folders for each side with the
// time zone away from UTC, per-side trace logs, packets as a peer would
// write them, and the packets found in a side's transcript.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/kermit/kermit.h"
#include "linedrv/kermit/packet.h"
#include "platform/clock.h"
#include "tests/linedrv/test_support.h"
#include "tests/support/lockstep_clock.h"
#include "tests/support/port_pair.h"

namespace corvane::linedrv::kermit::testing {

using corvane::testing::End;
using corvane::testing::LockstepClock;
using corvane::testing::PortPair;
using linedrv::testing::ScopedEnv;
using linedrv::testing::ScratchDir;

// Trace texts of one side, from its thread (KTRACE=1 prints them too).
class SideLog {
 public:
  explicit SideLog(char side) : side_(side) {}
  void add(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.emplace_back(text);
    if (::getenv("KTRACE")) std::fprintf(stderr, "%u %c %s\n", platform::clock().tick_ms(), side_, text);
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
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

// A packet as a peer writes it (CR after it).
inline std::string packet(int32_t seq, char type, const std::string& data, int check_type = kCheckSum6) {
  uint8_t out[kPacketBufferSize];
  const int32_t n = build_packet(out, seq, static_cast<uint8_t>(type), reinterpret_cast<const uint8_t*>(data.data()),
                                 static_cast<int32_t>(data.size()), check_type, kCarriageReturn);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The packet a scripted peer read, as it came (MARK to the check).
// A packet found in what one side sent.
struct SeenPacket {
  int32_t seq;
  char type;
  std::string data;
};
// The well-formed packets of a transcript, in order (each checked with type
// 1 when it is an S packet or `check_type` is 1, else with type 3).
inline std::vector<SeenPacket> packets_in(const std::string& line, int check_type) {
  std::vector<SeenPacket> out;
  for (size_t at = line.find('\x01'); at != std::string::npos; at = line.find('\x01', at + 1)) {
    if (at + 1 >= line.size()) break;
    const int32_t count = 1 + unchar(static_cast<uint8_t>(line[at + 1]));
    if (count < 4 || at + 1 + count > line.size()) continue;
    PacketView view;
    const auto* chars = reinterpret_cast<const uint8_t*>(line.data() + at + 1);
    if (check_packet(chars, count, check_type, &view) || check_packet(chars, count, kCheckSum6, &view))
      out.push_back({view.seq, static_cast<char>(view.type),
                     std::string(reinterpret_cast<const char*>(view.data), static_cast<size_t>(view.length))});
  }
  return out;
}
inline int count_type(const std::vector<SeenPacket>& packets, char type) {
  return static_cast<int>(
      std::count_if(packets.begin(), packets.end(), [type](const SeenPacket& p) { return p.type == type; }));
}

inline std::string every_byte_value() {
  std::string s;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  // Runs past one repeat prefix of the bytes that travel prefixed.
  for (int b : {35, 38, 126, 0, 13, 127, 128, 255, 0x8d, 0xa3, 0xfe, 97}) s.append(250, static_cast<char>(b));
  s += "##&&~~#&~\r\n\x01";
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

// One step of a scripted peer: its bytes go out, then (unless `read` is
// false) it reads the engine's next packet.
struct Step {
  std::string send;
  bool read = true;
};

// A packet a scripted peer read: type '?' when it was damaged.
struct ReadPacket {
  int32_t seq = 0;
  char type = 0;
  std::string data;
};

// A peer that plays its side from a script on end A (the engine runs on end
// B), on a thread of its own.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(PortObject* port) { job_.port = port; }

  void play(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      write(step.send);
      if (step.read) read_one();
    }
  }

  // Plays a receiver: acknowledges every packet (S with `init`, in type 1;
  // the rest in the check type `init` agrees to) until B or E, or silence.
  // `answer`, when given, may answer packet `index` (from 0) otherwise: its
  // bytes, or "-" for no answer at all.
  using Answer = std::function<std::string(int index, const ReadPacket& p)>;
  void acknowledge(const std::string& init, const Answer& answer = nullptr) {
    int check = kCheckSum6;
    bool ended = false;  // B acknowledged: what may still come is read, not answered
    for (int index = 0;; ++index) {
      if (!read_one()) return;
      const ReadPacket p = read_.back();
      if (ended) continue;
      const std::string other = answer ? answer(index, p) : std::string();
      if (other == "-") continue;
      if (!other.empty()) {
        write(other);
        continue;
      }
      if (p.type == '?') continue;
      if (p.type == 'S') {
        write(packet(p.seq, 'Y', init, kCheckSum6));
        check = init.size() > 7 && init[7] == '3' ? kCheckCrc16 : kCheckSum6;
        continue;
      }
      if (p.type == 'E') return;
      write(packet(p.seq, 'Y', "", check));
      ended = p.type == 'B';
    }
  }

  const std::vector<ReadPacket>& read() const { return read_; }
  // The types read, in order ("SFADZB").
  std::string types() const {
    std::string t;
    for (const ReadPacket& p : read_) t.push_back(p.type);
    return t;
  }
  // The data of every packet of a type, in order.
  std::vector<std::string> data_of(char type) const {
    std::vector<std::string> out;
    for (const ReadPacket& p : read_)
      if (p.type == type) out.push_back(p.data);
    return out;
  }

 private:
  void write(const std::string& bytes) {
    if (!bytes.empty()) write_buffer(job_, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // Reads the engine's next packet (kept in read_); false when nothing came
  // for 30 seconds.
  bool read_one() {
    std::string line;
    for (;;) {
      const int32_t c = read_char_timed(job_.port, 30000);
      if (c < 0) break;
      if (c == kMark) line.clear();
      line.push_back(static_cast<char>(c));
      if (c == kCarriageReturn && line[0] == kMark) break;
    }
    if (line.empty()) return false;
    ReadPacket p;
    p.type = '?';
    if (line.size() >= 5) {
      PacketView view;
      const auto* chars = reinterpret_cast<const uint8_t*>(line.data() + 1);
      const int32_t count = static_cast<int32_t>(line.size()) - 2;
      if (check_packet(chars, count, kCheckCrc16, &view) || check_packet(chars, count, kCheckSum6, &view)) {
        p.seq = view.seq;
        p.type = static_cast<char>(view.type);
        p.data.assign(reinterpret_cast<const char*>(view.data), static_cast<size_t>(view.length));
      }
    }
    read_.push_back(p);
    return true;
  }

  TransferJob job_;
  std::vector<ReadPacket> read_;
};

struct Outcome {
  int32_t sent = 0;
  int32_t received = 0;
};

// Engine against engine: the sender on end A, the receiver on end B, each on
// its thread, with the lockstep clock, the time zone away from UTC, and a
// folder for each side.
class KermitPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TZ", "Asia/Kolkata");
    ::tzset();
    platform::set_clock(&clock);
    register_kermit();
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

  int32_t send_on(PortObject* port, const std::string& list, std::vector<int32_t> options) {
    options.push_back(0);
    EntryCall call;
    call.port = port;
    call.text = list.c_str();
    call.trace = sender_trace;
    call.options = options.data();
    return run_entry(EngineEntry::KermitSend, call);
  }
  int32_t receive_on(PortObject* port, std::vector<int32_t> options) {
    options.push_back(0);
    EntryCall call;
    call.port = port;
    call.trace = receiver_trace;
    call.options = options.data();
    call.receive_folder = inbox.path();
    return run_entry(EngineEntry::KermitReceive, call);
  }

  Outcome run(const std::string& list, std::vector<int32_t> send_options, std::vector<int32_t> receive_options) {
    Outcome out;
    clock.expect_participants(2);
    std::thread receiver([&] {
      LockstepClock::Participant in(clock);
      out.received = receive_on(pair.b(), receive_options);
    });
    std::thread sender([&] {
      LockstepClock::Participant in(clock);
      out.sent = send_on(pair.a(), list, send_options);
    });
    sender.join();
    receiver.join();
    return out;
  }

  // The engine on end B against a scripted peer on end A, each on its
  // thread on the lockstep clock: the engine's result.
  int32_t against(const std::function<int32_t()>& engine, const std::function<void()>& script) {
    int32_t result = 0;
    clock.expect_participants(2);
    std::thread engine_thread([&] {
      LockstepClock::Participant in(clock);
      result = engine();
    });
    std::thread script_thread([&] {
      LockstepClock::Participant in(clock);
      script();
    });
    script_thread.join();
    engine_thread.join();
    return result;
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

}  // namespace corvane::linedrv::kermit::testing
