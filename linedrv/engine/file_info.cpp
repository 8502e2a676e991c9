// File information built and read back, and long names cut.
#include "linedrv/engine/file_info.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace corvane::linedrv {
namespace {

// A last dot further than 16 bytes from the end, counting the dot, starts no extension: those
// bytes count as stem.
constexpr size_t kLongestExtension = 16;

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the next space-separated item of [p, end) in the given base; false
// when there is none or it holds no digit.
bool next_number(const uint8_t*& p, const uint8_t* end, int base, int64_t* value) {
  while (p < end && is_space(*p)) ++p;
  if (p >= end) return false;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int64_t v = 0;
  bool any = false;
  for (; p < end; ++p) {
    // A non-digit maps to 99, above any base, so it ends the number; '8' and '9' also end an octal
    // one.
    const int d = (*p >= '0' && *p <= '9') ? *p - '0' : 99;
    if (d >= base) break;
    any = true;
    if (v < (INT64_MAX - d) / base) v = v * base + d;  // saturates on absurd lengths
    else v = INT64_MAX;
  }
  while (p < end && !is_space(*p)) ++p;  // the rest of a malformed item
  // An item holding no digit fails, though p has already moved past it.
  if (!any) return false;
  *value = negative ? -v : v;
  return true;
}

// Backs up to the start of a UTF-8 character.
size_t char_boundary(const std::string& s, size_t at) {
  while (at > 0 && at < s.size() && (static_cast<uint8_t>(s[at]) & 0xC0) == 0x80) --at;
  // If at points at a UTF-8 continuation byte (0x80 to 0xBF), it moves back to the lead byte. A
  // position at or past the end is answered unchanged.
  return at;
}

}  // namespace

size_t build_file_info(char* out, size_t capacity, const std::string& name, int32_t size,
                       int64_t utc_seconds) {
  char tail[48];
  // A time below 1 is sent as 0.
  const long long time = utc_seconds > 0 ? utc_seconds : 0;
  const int tail_len =
      std::snprintf(tail, sizeof tail, "%" PRId32 " %llo 0", size, static_cast<unsigned long long>(time));
  // When the tail and its NUL do not fit, nothing is written and 0 is answered.
  if (capacity < static_cast<size_t>(tail_len) + 1) return 0;
  // For example, capacity 100, size 1234 and time 0 give the tail "1234 0 0" (8 bytes), leaving 91
  // bytes for the name.
  const size_t room = capacity - tail_len - 1;
  std::string fitted = name.size() <= room ? name : cut_received_name(name, room);
  // When cut_received_name gives up, the name is cut plainly at a character boundary so that a
  // name is still sent.
  if (fitted.empty() && !name.empty()) fitted = name.substr(0, char_boundary(name, room));
  const size_t name_len = std::min(fitted.size(), room);
  std::memcpy(out, fitted.data(), name_len);
  out[name_len] = '\0';
  std::memcpy(out + name_len + 1, tail, tail_len);
  return name_len + 1 + tail_len;
}

ReceivedFileInfo parse_file_info(const uint8_t* data, size_t count) {
  ReceivedFileInfo info;
  const uint8_t* end = data + count;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, count));
  // Without a NUL, all the data becomes the name, and size and time stay unset.
  info.name.assign(reinterpret_cast<const char*>(data), nul != nullptr ? nul - data : count);
  if (nul == nullptr) return info;
  const uint8_t* p = nul + 1;
  int64_t size = 0;
  if (!next_number(p, end, 10, &size)) return info;
  info.size = size;
  info.size_given = true;
  int64_t time = 0;
  // A time that is missing, not octal or not positive leaves utc_seconds at -1.
  if (next_number(p, end, 8, &time) && time > 0) info.utc_seconds = time;
  return info;
}

std::string cut_received_name(const std::string& name, size_t max_length) {
  if (name.size() <= max_length) return name;
  const size_t slash = name.find_last_of("/\\");
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string extension;
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > base && name.size() - dot <= kLongestExtension)
    extension = name.substr(dot);
  const size_t keep = base + extension.size();
  if (keep >= max_length) return std::string();
  // For example, "dir/verylongname.txt" with max 12 keeps ".txt", cuts the stem at byte 8, and
  // gives "dir/very.txt".
  const size_t stem_end = char_boundary(name, max_length - extension.size());
  if (stem_end <= base) return std::string();
  return name.substr(0, stem_end) + extension;
}

}  // namespace corvane::linedrv
