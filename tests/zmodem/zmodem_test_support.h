// Helpers of the Zmodem tests: the sender and receiver runs on the engine
// pair fixture, and line bytes as the engine would write them.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/zmodem/codec.h"
#include "linedrv/zmodem/zmodem.h"
#include "tests/support/engine_pair.h"

namespace corvane::linedrv::zmodem::testing {

using namespace corvane::testing;  // the engine pair and its helpers
using linedrv::testing::ScopedEnv;
using linedrv::testing::ScratchDir;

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

// Engine against engine: the sender on end A, the receiver on end B.
class ZmodemPairTest : public corvane::testing::EnginePairTest {
 protected:
  void SetUp() override {
    EnginePairTest::SetUp();
    register_zmodem();
  }
  void TearDown() override {
    EnginePairTest::TearDown();
    set_zmodem_receive_buffer_length(0);
  }

  int32_t send_on(PortObject* port, const std::string& list, std::vector<int32_t> options) {
    return run_side(port, EngineEntry::ZmodemSend, list.c_str(), options);
  }
  int32_t receive_on(PortObject* port, std::vector<int32_t> options) {
    return run_side(port, EngineEntry::ZmodemReceive, nullptr, options);
  }

  Outcome run(const std::string& list, std::vector<int32_t> send_options,
              std::vector<int32_t> receive_options) {
    Outcome out;
    both([&] { out.sent = send_on(pair.a(), list, send_options); },
         [&] { out.received = receive_on(pair.b(), receive_options); });
    return out;
  }
};

}  // namespace corvane::linedrv::zmodem::testing
