// Fuzz target: the initialization-file reader. The input names a section and
// a key, a length to cut values to, and the file's bytes. Beside memory
// safety it checks the reader's own rules: values are cut to the length,
// the number is the value's leading digits, and the first match wins (text
// added after the file changes nothing that was found).
#include <climits>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/ini_file.h"

namespace {

using corvane::fuzz::Reader;
namespace platform = corvane::platform;

struct Run {
  corvane::fuzz::RunDirectory dir{"ini"};
  std::string path = dir.file("FUZZ.INI");
};

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The number a value stands for: an optional '-', then the leading digits,
// kept within int.
int number_of(const std::string& value) {
  size_t i = 0;
  const bool negative = !value.empty() && value[0] == '-';
  if (negative) i = 1;
  long long n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 + (value[i] - '0');
    if (n > 1LL + INT_MAX) n = 1LL + INT_MAX;
  }
  if (negative) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  return int(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Run* run = new Run;
  Reader in(data, size);
  const std::string section = in.counted();
  const std::string key = in.counted();
  const size_t max_chars = in.byte();
  const std::string content = in.bytes(in.left());
  write_file(run->path, content);

  // Two defaults tell "missing" apart from a value equal to a default.
  const std::string a = platform::read_profile_string(section, key, "\x01missing", 4096, run->path);
  const std::string b = platform::read_profile_string(section, key, "\x02missing", 4096, run->path);
  const bool found = a == b;
  CORVANE_FUZZ_CHECK(found || (a == "\x01missing" && b == "\x02missing"));

  const std::string cut = platform::read_profile_string(section, key, "", max_chars, run->path);
  CORVANE_FUZZ_CHECK(cut.size() <= max_chars);
  if (found) CORVANE_FUZZ_CHECK(cut == a.substr(0, max_chars));

  const int n = platform::read_profile_int(section, key, 12345, run->path);
  CORVANE_FUZZ_CHECK(n == (found ? number_of(a) : 12345));

  // First match wins: another value for the same key further on changes nothing.
  if (found && content.find('\0') == std::string::npos) {
    write_file(run->path, content + "\r\n[" + section + "]\r\n" + key + "=other\r\n");
    CORVANE_FUZZ_CHECK(platform::read_profile_string(section, key, "", 4096, run->path) == a);
  }
  return 0;
}
