// Helpers of the Xmodem and Ymodem tests: the five protocols as the batch
// runs them, their sender and receiver runs on the engine pair fixture,
// blocks as they travel, and the blocks read back out of what a side sent.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "linedrv/engine/crc.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/xymodem/blocks.h"
#include "linedrv/xymodem/xymodem.h"
#include "tests/support/engine_pair.h"

namespace corvane::linedrv::xymodem::testing {

using namespace corvane::testing;  // the engine pair and its helpers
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

inline std::string every_byte_value() {
  std::string s;
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  // Runs of the control characters of the protocol inside the data.
  for (int b : {int{kSoh}, int{kStx}, int{kEot}, int{kAck}, int{kNak}, int{kCan}, int{kWantCrc}, int{kWantStream}, 0, 255})
    s.append(300, static_cast<char>(b));
  return s;
}

// What an Xmodem receiver stores: whole blocks, the last one NUL-filled.
inline std::string padded(const std::string& data) {
  std::string out = data;
  if (out.size() % kShortBlock != 0) out.append(kShortBlock - out.size() % kShortBlock, '\0');
  return out;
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

// The sender on end A, the receiver on end B (or a scripted peer in place
// of either, through both()).
class XymodemPairTest : public corvane::testing::EnginePairTest {
 protected:
  void SetUp() override {
    EnginePairTest::SetUp();
    register_xymodem();
  }

  int32_t send_on(PortObject* port, EngineEntry entry, const std::string& list, std::vector<int32_t> options,
                  StatusHook status = nullptr) {
    return run_side(port, entry, list.c_str(), options, status);
  }
  // The Xmodem receivers store under `name` (in the receiver's folder).
  int32_t receive_on(PortObject* port, EngineEntry entry, const std::string& name, std::vector<int32_t> options,
                     StatusHook status = nullptr) {
    const std::string path = name.empty() ? std::string() : inbox.file(name);
    return run_side(port, entry, entry_takes_file_name(entry) ? path.c_str() : nullptr, options, status);
  }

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
};

}  // namespace corvane::linedrv::xymodem::testing
