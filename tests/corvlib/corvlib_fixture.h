// Shared pieces of the interface library's tests: a started library over the
// fake drivers on a manual clock, and frame bytes as a peer would send them.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvlib/crc32.h"
#include "corvlib/library.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "tests/corvlib/fake_driver.h"

namespace corvane::corvlib::testing {

inline std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A frame as the wire carries it (check value wrong on request).
inline std::vector<uint8_t> frame_bytes(uint8_t seq, int32_t command, const std::string& data,
                                        bool good_check = true) {
  uint32_t check = frame_check_value(seq, command, reinterpret_cast<const uint8_t*>(data.data()),
                                     static_cast<uint8_t>(data.size()));
  if (!good_check) check ^= 0x1;
  std::vector<uint8_t> out = {0x0F, 0x32, 0x01, 0x02, 0x42};
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(check >> (8 * i)));
  out.push_back(seq);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(command) >> (8 * i)));
  out.push_back(uint8_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline std::vector<uint8_t> answer_bytes(char kind, uint8_t seq, int times = 5) {
  std::vector<uint8_t> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), {0x01, 0x02, uint8_t(kind), seq});
  return out;
}

inline std::string le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(uint32_t(v) >> (8 * i));
  return s;
}

// Counts the frames (by their 0F 32 01 02 42 prefix) in written bytes.
inline int count_frames(const std::vector<uint8_t>& w) {
  int n = 0;
  for (size_t i = 0; i + 5 <= w.size(); ++i)
    if (w[i] == 0x0F && w[i + 1] == 0x32 && w[i + 2] == 1 && w[i + 3] == 2 && w[i + 4] == 0x42) ++n;
  return n;
}

// A frame found in written bytes.
struct SentFrame {
  uint8_t seq;
  int32_t command;
  std::string data;
};

inline std::vector<SentFrame> sent_frames(const std::vector<uint8_t>& w) {
  std::vector<SentFrame> out;
  for (size_t i = 0; i + 15 <= w.size(); ++i) {
    if (!(w[i] == 0x0F && w[i + 1] == 0x32 && w[i + 2] == 1 && w[i + 3] == 2 && w[i + 4] == 0x42)) continue;
    SentFrame f;
    f.seq = w[i + 9];
    f.command = int32_t(uint32_t(w[i + 10]) | uint32_t(w[i + 11]) << 8 | uint32_t(w[i + 12]) << 16 |
                        uint32_t(w[i + 13]) << 24);
    const size_t n = w[i + 14];
    if (i + 15 + n > w.size()) break;
    f.data.assign(w.begin() + long(i) + 15, w.begin() + long(i + 15 + n));
    out.push_back(f);
    i += 14 + n;
  }
  return out;
}

inline int32_t position_in(const std::string& data) {
  return int32_t(uint32_t(uint8_t(data[0])) | uint32_t(uint8_t(data[1])) << 8 |
                 uint32_t(uint8_t(data[2])) << 16 | uint32_t(uint8_t(data[3])) << 24);
}

// A library started over the fake drivers, with boxes captured and the
// manual clock in use. Port kPort has no peer: its output is recorded and
// its input scripted.
class CorvlibTest : public ::testing::Test {
 protected:
  static constexpr int32_t kPort = 5;

  void SetUp() override {
    FakeWorld::get().reset();
    FakeWorld::get().add_port(kPort);
    platform::set_clock(&clock_);
    ASSERT_TRUE(lib_.start(nullptr));
  }
  void TearDown() override { platform::set_clock(nullptr); }

  FakeWorld& world() { return FakeWorld::get(); }
  std::vector<platform::BoxRequest> boxes() { return capture_.capture.boxes(); }
  uint32_t now() { return clock_.tick_ms(); }

  platform::ScopedCapture capture_;
  platform::ManualClock clock_;
  Library lib_;
};

}  // namespace corvane::corvlib::testing

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace corvane::corvlib::testing {

// A directory of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvlib-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng() & 0xFF);
  return s;
}

// FNV-1a, to name a file's content in failure messages.
inline uint64_t digest(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace corvane::corvlib::testing
