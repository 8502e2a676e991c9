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

namespace {

// The library whose write batch is open on this thread.
thread_local Library* t_open_batch = nullptr;

}  // namespace

void Library::begin_batch() {
  if (batch_.depth++ > 0) return;
  batch_.outer = t_open_batch;
  t_open_batch = this;
}

void Library::end_batch() {
  if (--batch_.depth > 0) return;
  flush_batch();
  t_open_batch = batch_.outer;
  batch_.outer = nullptr;
}

void Library::flush_batch() {
  if (batch_.count == 0 || batch_.flushing) return;
  // Taken out first: writing may dispatch messages whose handlers write
  // again; those bytes follow these.
  uint8_t out[kWriteBatchSize];
  const int32_t count = batch_.count;
  const int32_t port = batch_.port;
  std::memcpy(out, batch_.bytes, static_cast<size_t>(count));
  batch_.count = 0;
  batch_.flushing = true;
  write_out(out, count, port);
  batch_.flushing = false;
}

Library::OutsideBatch::OutsideBatch() : lib_(t_open_batch) {
  if (!lib_) return;
  lib_->flush_batch();
  depth_ = lib_->batch_.depth;
  outer_ = lib_->batch_.outer;
  lib_->batch_.depth = 0;
  lib_->batch_.outer = nullptr;
  t_open_batch = nullptr;
}

Library::OutsideBatch::~OutsideBatch() {
  if (!lib_) return;
  lib_->flush_batch();  // what the outside code left (it closed its scopes)
  lib_->batch_.depth = depth_;
  lib_->batch_.outer = outer_;
  t_open_batch = lib_;
}

void Library::send_bytes(const void* buffer, int32_t count, int32_t port) {
  // While a batch is being written, later bytes go straight out, as they
  // would without batches: a wait inside that write must not wait on them.
  if (batch_.depth > 0 && !batch_.flushing && count > 0 && count <= kWriteBatchSize) {
    if (batch_.count > 0 && (batch_.port != port || batch_.count + count > kWriteBatchSize)) flush_batch();
    batch_.port = port;
    std::memcpy(batch_.bytes + batch_.count, buffer, static_cast<size_t>(count));
    batch_.count += count;
    return;
  }
  write_all(buffer, count, port);
}

void Library::wait_out(int32_t port, int32_t needed) {
  int32_t start = clock_ms();
  while (transmit_space(port) < needed) {
    if (batch_.count > 0) {  // what waits in the batch needs the room first
      flush_batch();
      continue;
    }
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
  flush_batch();
  write_out(buffer, count, port);
}

void Library::write_out(const void* buffer, int32_t count, int32_t port) {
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
