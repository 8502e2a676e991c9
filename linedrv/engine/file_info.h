// The file information that Zmodem's ZFILE subpacket and Ymodem's block 0
// carry alike: what a sender builds (name, NUL, size in decimal, modification
// time in octal, mode "0"), what a receiver reads back out of it, and how a
// name too long for a buffer is cut.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::linedrv {

// Builds "%s%c%ld %s 0" (name, NUL, size, octal time, " 0") into out, no
// terminating NUL. utc_seconds below 1 sends time 0 (none). A name too long
// for the buffer is cut so the size and time always fit (as
// cut_received_name cuts: its extension kept, never inside a UTF-8
// character). Returns the length.
size_t build_file_info(char* out, size_t capacity, const std::string& name, int32_t size,
                       int64_t utc_seconds);

struct ReceivedFileInfo {
  std::string name;         // up to the first NUL (the whole subpacket when there is none)
  int64_t size = 0;         // first item after the NUL; 0 when missing
  bool size_given = false;  // the first item was there and a number
  int64_t utc_seconds = -1; // second item, octal; -1 when missing or 0
};

ReceivedFileInfo parse_file_info(const uint8_t* data, size_t count);

// The receiver's name buffer holds 143 characters and a NUL.
constexpr size_t kNameBufferSize = 144;

// A name of more than max_length bytes is cut in the stem of its last
// component (after the last "/" or "\"), keeping the directory part and an
// extension of up to 16 bytes, at a UTF-8 character boundary. Returns an
// empty text when nothing of the stem would remain (the name is refused).
std::string cut_received_name(const std::string& name, size_t max_length = kNameBufferSize - 1);

}  // namespace corvane::linedrv
