// Line settings through the kernel's termios2 interface, which alone takes
// any rate; kept apart because its header clashes with <termios.h>.
#pragma once
#include <cstdint>

namespace corvane::platform::termios2_detail {

constexpr int kKernelControlChars = 19;

// The kernel's line settings in plain integers. The flag bits and control
// character positions are the same as those of <termios.h>.
struct KernelLine {
  uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
  uint8_t line = 0;
  uint8_t cc[kKernelControlChars] = {};
  uint32_t ispeed = 0, ospeed = 0;
};

// Reads the settings with the rates as numbers. False (errno set) on refusal.
bool get_line(int fd, KernelLine* out);
// Applies the settings at once with the given rate, standard or not, in
// both directions. False (errno set) on refusal.
bool set_line(int fd, const KernelLine& in, uint32_t rate);

}  // namespace corvane::platform::termios2_detail
