// What the fuzz targets share: a forward reader over the input, a directory
// of their own, quiet message boxes, and the check that stops the run.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/message_box.h"

namespace corvane::fuzz {

// Reads the input front to back, so that a seed file reads as it is written:
// an operation byte, then its arguments. Past the end every read gives 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  size_t left() const { return size_ - at_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() { return uint16_t(byte() | byte() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  // Up to n bytes (fewer at the end).
  std::string bytes(size_t n) {
    if (n > left()) n = left();
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  // A length byte, then that many bytes.
  std::string counted() { return bytes(byte()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A fresh directory for the run, removed when the run ends (the targets keep
// their run state for the life of the process, and libFuzzer ends it with
// exit()); in memory (/dev/shm) when the machine has it, since targets write
// files for every input.
class RunDirectory {
 public:
  explicit RunDirectory(const char* tag) {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/corvane-fuzz-" + tag + "-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    if (path_.empty()) std::abort();
    remove_at_exit(path_);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Removes everything in it (what one input left behind).
  void empty() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec))
      std::filesystem::remove_all(entry.path(), ec);
  }

 private:
  static void remove_at_exit(const std::string& path) {
    static std::vector<std::string>* paths = nullptr;
    if (!paths) {
      paths = new std::vector<std::string>;
      std::atexit([] {
        std::error_code ec;
        for (const std::string& p : *paths) std::filesystem::remove_all(p, ec);
      });
    }
    paths->push_back(path);
  }

  std::string path_;
};

// Boxes are answered OK and not shown: a run shows millions of them.
class QuietBoxes : public platform::BoxPresenter {
 public:
  QuietBoxes() { platform::set_box_presenter(this); }
  ~QuietBoxes() override { platform::set_box_presenter(nullptr); }
  int present(const platform::BoxRequest&) override { return platform::kBoxOk; }
};

// A broken rule of the code under test: named on stderr, then the run stops
// with the input saved as a crash.
#define CORVANE_FUZZ_CHECK(condition)                                                   \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

}  // namespace corvane::fuzz
