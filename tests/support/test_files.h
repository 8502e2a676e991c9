// Files as the transfer tests make and compare them: random contents, a
// fixed file time, the time a file has, contents compared without printing
// them.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

// Files by name and contents.
using NamedFiles = std::vector<std::pair<std::string, std::string>>;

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

}  // namespace corvane::testing
