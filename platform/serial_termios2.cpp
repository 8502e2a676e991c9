// Line settings through termios2/BOTHER, for rates outside the standard table.
#include "platform/serial_termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

namespace corvane::platform::termios2_detail {

bool get_line(int fd, KernelLine* out) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  out->iflag = t.c_iflag;
  out->oflag = t.c_oflag;
  out->cflag = t.c_cflag;
  out->lflag = t.c_lflag;
  out->line = t.c_line;
  static_assert(sizeof t.c_cc >= kKernelControlChars);
  std::memcpy(out->cc, t.c_cc, kKernelControlChars);
  out->ispeed = t.c_ispeed;
  out->ospeed = t.c_ospeed;
  return true;
}

bool set_line(int fd, const KernelLine& in, uint32_t rate) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_iflag = in.iflag;
  t.c_oflag = in.oflag;
  t.c_cflag = in.cflag;
  t.c_lflag = in.lflag;
  std::memcpy(t.c_cc, in.cc, kKernelControlChars);
  // The rate as a number, the same for input (CIBAUD) and output.
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = rate;
  t.c_ospeed = rate;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace corvane::platform::termios2_detail
