// Writing primitives: waiting for transmit room, writing a whole buffer, and
// hanging a line up when writing makes no progress.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corvlib/library.h"

namespace corvane::corvlib {
namespace {

// A write that makes no progress for this long hangs the line up.
constexpr int32_t kWriteTimeoutMs = 180000;
constexpr int kTextBufferSize = 300;
constexpr int32_t kIdleTickMs = 10;

}  // namespace

void Library::wait_out(int32_t port, int32_t needed) {
  int32_t start = clock_ms();
  while (transmit_space(port) < needed) {
    // A line that has lost its carrier will not drain: the frame written
    // next is lost either way, and the caller's own carrier test ends it.
    if (!has_carrier(port)) return;
    if (!pump_one()) idle_wait(kIdleTickMs);
    const int32_t t = clock_ms();
    if (t < start) start = t;  // midnight passed
    if (t - start > kWriteTimeoutMs) {
      hang_up(port);
      return;  // the caller writes anyway
    }
  }
}

void Library::write_all(const void* buffer, int32_t count, int32_t port) {
  auto write = drivers_.active.write_block;
  if (!write || count <= 0) {
    if (write && count == 0) write(port, 0, buffer);
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // The driver may answer a negative count; its size is what was written.
  auto accepted = [&](int32_t answer, int32_t asked) {
    int64_t n = answer < 0 ? -int64_t{answer} : int64_t{answer};
    return static_cast<int32_t>(std::min<int64_t>(n, asked));
  };
  int32_t written = accepted(write(port, count, bytes), count);
  if (written >= count) return;

  int32_t start = clock_ms();
  bool progressed = written > 0;
  while (written < count) {
    if (!has_carrier(port)) return;  // nobody left to take the rest
    if (!pump_one() && !progressed) idle_wait(kIdleTickMs);
    const int32_t n = accepted(write(port, count - written, bytes + written), count - written);
    progressed = n > 0;
    written += n;
    const int32_t t = clock_ms();
    if (t < start) start = t;
    if (written < count && t - start > kWriteTimeoutMs) {
      hang_up(port);
      return;
    }
  }
}

void Library::write_text(const ShortString& text, int32_t count, int32_t port) {
  char buffer[kTextBufferSize];
  count = std::clamp<int32_t>(count, 0, std::min<int32_t>(text.length, kTextBufferSize - 1));
  std::memcpy(buffer, text.text, static_cast<size_t>(count));
  buffer[count] = '\0';
  write_all(buffer, count, port);
}

void Library::hang_up(int32_t port) {
  // A write inside the hang-up that times out ends it; it never starts another.
  if (hang_up_depth_ > 0) return;
  ++hang_up_depth_;
  pump_delay(1000);
  write_all("+++", 3, port);
  pump_delay(4000);
  write_all("ATH", 3, port);
  write_all("\r", 1, port);
  pump_delay(500);
  write_all("\r", 1, port);
  pump_delay(1500);
  --hang_up_depth_;
}

}  // namespace corvane::corvlib
