// Length-prefixed strings: a length byte and up to 255 characters, the
// library's own text form (and the in-program form's argument type).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::corvlib {

struct ShortString {
  static constexpr size_t kCapacity = 255;

  uint8_t length = 0;
  char text[kCapacity] = {};

  ShortString() = default;
  // Longer texts are cut at 255 characters.
  ShortString(std::string_view s) { assign(s); }  // NOLINT: implicit on purpose
  ShortString(const char* s) { assign(s ? std::string_view(s) : std::string_view()); }  // NOLINT
  ShortString(const std::string& s) { assign(std::string_view(s)); }  // NOLINT

  void assign(std::string_view s) {
    length = static_cast<uint8_t>(std::min(s.size(), kCapacity));
    if (length) std::memcpy(text, s.data(), length);
  }
  // Appends as much as fits.
  void append(std::string_view s) {
    size_t n = std::min(s.size(), kCapacity - length);
    if (n) std::memcpy(text + length, s.data(), n);
    length = static_cast<uint8_t>(length + n);
  }
  std::string_view view() const { return std::string_view(text, length); }
  std::string str() const { return std::string(text, length); }
  bool empty() const { return length == 0; }
};
static_assert(sizeof(ShortString) == 256, "a length byte and 255 characters");

inline bool operator==(const ShortString& a, const ShortString& b) { return a.view() == b.view(); }

}  // namespace corvane::corvlib
