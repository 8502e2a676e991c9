// Helpers of the Kermit tests: the sender and receiver runs on the engine
// pair fixture, packets as a peer would write them, a scripted peer, and
// the packets found in a side's transcript.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/kermit/kermit.h"
#include "linedrv/kermit/packet.h"
#include "tests/support/engine_pair.h"

namespace corvane::linedrv::kermit::testing {

using namespace corvane::testing;  // the engine pair and its helpers
using linedrv::testing::ScopedEnv;
using linedrv::testing::ScratchDir;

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
  uint32_t at_ms = 0;  // the clock when its last character came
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
      // What follows an S uses the check `init` agrees to, whoever answers it.
      if (p.type == 'S') check = init.size() > 7 && init[7] == '3' ? kCheckCrc16 : kCheckSum6;
      const std::string other = answer ? answer(index, p) : std::string();
      if (other == "-") continue;
      if (!other.empty()) {
        write(other);
        continue;
      }
      if (p.type == '?') continue;
      if (p.type == 'S') {
        write(packet(p.seq, 'Y', init, kCheckSum6));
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
    p.at_ms = platform::clock().tick_ms();
    read_.push_back(p);
    return true;
  }

  TransferJob job_;
  std::vector<ReadPacket> read_;
};

// Engine against engine: the sender on end A, the receiver on end B (or the
// engine on B against a ScriptedPeer on A, through against()).
class KermitPairTest : public corvane::testing::EnginePairTest {
 protected:
  void SetUp() override {
    EnginePairTest::SetUp();
    register_kermit();
  }

  int32_t send_on(PortObject* port, const std::string& list, std::vector<int32_t> options,
                  StatusHook status = nullptr) {
    return run_side(port, EngineEntry::KermitSend, list.c_str(), options, status);
  }
  int32_t receive_on(PortObject* port, std::vector<int32_t> options, StatusHook status = nullptr) {
    return run_side(port, EngineEntry::KermitReceive, nullptr, options, status);
  }

  // The receiver starts first.
  Outcome run(const std::string& list, std::vector<int32_t> send_options, std::vector<int32_t> receive_options) {
    Outcome out;
    both([&] { out.received = receive_on(pair.b(), receive_options); },
         [&] { out.sent = send_on(pair.a(), list, send_options); });
    return out;
  }
};

}  // namespace corvane::linedrv::kermit::testing
