// Receiving frames: the parse step over the driver's read block and the two
// recognisers every byte passes through (header marks, then the capture).
#include <algorithm>
#include <cstdint>

#include "corvlib/library.h"

namespace corvane::corvlib {
namespace {

constexpr uint8_t kPrefix1 = 0x0F;
constexpr uint8_t kPrefix2 = '2';
constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kAckKind = 'A';
constexpr uint8_t kNackKind = 'N';
constexpr uint8_t kFrameKind = 'B';
constexpr int kHeaderCount = 12;   // assembly bytes up to the data length
constexpr int kLengthIndex = 11;
constexpr uint8_t kMaxSequence = 10;
constexpr int32_t kIdleTickMs = 10;

bool answer_kind(uint8_t k) { return k == kAckKind || k == kNackKind; }

}  // namespace

void Library::append_text(PortState& ps, uint8_t c) {
  if (ps.text_count < kTextStreamMax) ps.text_stream[ps.text_count++] = c == 0 ? ' ' : c;
}

void Library::flush_held(PortState& ps) {
  for (int i = 0; i < ps.held_count; ++i) append_text(ps, ps.held[i]);
  ps.held_count = 0;
}

void Library::byte_rules(int32_t port, PortState& ps, uint8_t c) {
  // 1. Prefix marks (0x0F '2' before a frame's SOH).
  if (!ps.after_soh) {
    if (c == kPrefix1) {
      ps.prefix1 = 1;
      ps.prefix2 = 0;
    } else if (c == kPrefix2 && ps.prefix1) {
      ps.prefix2 = 1;
    } else if (c != kSoh && c != kStx && c != kFrameKind) {
      ps.prefix1 = 0;
    }
  }

  // 2. The sequence number of an answer (SOH STX 'A'|'N' s).
  if (answer_kind(ps.header_kind) && ps.after_soh == 1) {
    if (c <= kMaxSequence) (ps.header_kind == kAckKind ? ps.ack : ps.nack)[c] = 1;
    ps.after_soh = 1;
    ps.stx_seen = 0;
    ps.header_kind = 0;
  }

  // 3. Header recogniser.
  if (c == kSoh) {
    ps.after_soh = 1;
    ps.stx_seen = 0;
    ps.header_kind = 0;
  } else if (ps.after_soh == 1) {
    if (ps.stx_seen) {
      if (answer_kind(c)) {
        ps.header_kind = c;
      } else if (c == kFrameKind) {
        if (ps.prefix1 && ps.prefix2) {
          // A prefixed frame header: whatever was being captured, start over.
          ps.header_kind = kFrameKind;
          ps.after_soh = 0;
          ps.held[0] = kSoh;
          ps.held[1] = kStx;
          ps.held_count = 2;
          ps.capturing = 1;
          ps.assembly[0] = kFrameKind;
          ps.assembly_count = 1;
        }
        ps.prefix1 = 0;
      } else {
        ps.after_soh = 0;
      }
    } else if (c == kStx) {
      ps.stx_seen = 1;
    } else {
      ps.after_soh = 0;
    }
  } else {
    ps.after_soh = 0;
    ps.stx_seen = 0;
    ps.header_kind = 0;
  }

  // 4. Bytes kept back for a capture that came to nothing join the text.
  if (!ps.capturing && ps.held_count > 0) flush_held(ps);

  // 5. Capture.
  if (!ps.capturing) {
    if (c != kSoh) {
      append_text(ps, c);
    } else {
      ps.held[0] = kSoh;
      ps.held_count = 1;
      ps.capturing = 1;
      ps.assembly_count = 0;
    }
    return;
  }
  if (ps.held_count < kHeldSize) ps.held[ps.held_count++] = c;
  ps.assembly[ps.assembly_count] = c;
  if (ps.assembly_count < kAssemblyMax) ++ps.assembly_count;
  const int count = ps.assembly_count;
  bool complete = false;
  if (count <= kHeaderCount) {
    if (count == 1 && c != kStx) {
      ps.capturing = 0;
      ps.assembly_count = 0;
    }
    if (answer_kind(ps.assembly_kind) && count == 3) {
      if (c <= kMaxSequence && ps.assembly_kind == kAckKind) ps.ack[c] = 1;
      ps.capturing = 0;
      ps.held_count = 0;
    }
    if (count == kHeaderCount) ps.data_length = ps.assembly[kLengthIndex];
    if (count == 2) {
      ps.assembly_kind = c;
      if (!answer_kind(c) && c != kFrameKind) ps.capturing = 0;
    }
  } else if (count == ps.data_length + kHeaderCount) {
    complete = true;
  }
  if (count == kHeaderCount && ps.data_length == 0) complete = true;
  if (complete) {
    // Stopped before the dispatch, which may run nested parses (window
    // messages pumped while answering) that start the next capture.
    ps.capturing = 0;
    ps.held_count = 0;
    dispatch_frame(port, ps);
  }
}

bool Library::parse_step(int32_t port, PortState& ps) {
  if (ps.read_pending && ps.read_cursor > ps.read_count) ps.read_pending = 0;
  if (!ps.read_pending) {
    ps.read_cursor = 1;
    ps.read_count = 0;
    if (!receive_ready(port)) return false;
    const int32_t n = drivers_.active.read_block
                          ? drivers_.active.read_block(port, kReadBlockUse, ps.read_block)
                          : 0;
    ps.read_count = static_cast<int16_t>(std::clamp<int32_t>(n, 0, kReadBlockUse));
    ps.read_cursor = 1;
    if (ps.read_count < 1) return false;
    ps.read_pending = 1;
  }
  // The answers to what this block holds leave together.
  WriteBatchScope batch(*this);
  // The cursor lives in the PortState and moves before the byte is handled,
  // so a nested parse step continues after it.
  while (ps.read_cursor <= ps.read_count) {
    const uint8_t c = ps.read_block[ps.read_cursor - 1];
    ++ps.read_cursor;
    byte_rules(port, ps, c);
  }
  return true;
}

bool Library::receive_poll(int32_t port, PortState& ps, int times) {
  if (!receive_ready(port)) {
    if (!pump_one()) return false;
    // The message may have announced bytes (a socket's read notification,
    // which comes once until they are read): look again, or a caller that
    // waits for the next message after this poll sleeps on them.
    if (!receive_ready(port)) return true;
  }
  // Up to `times` steps; one that found nothing to read ends them, since the
  // steps after it would only ask the driver again within microseconds.
  for (int i = 0; i < times; ++i)
    if (!parse_step(port, ps)) break;
  pump_one();
  return true;
}

void Library::poll_for(int32_t port, PortState& ps, int32_t ms, const std::function<bool()>& until) {
  const int32_t start = clock_ms();
  for (;;) {
    const int32_t t = clock_ms();
    if (t < start || t - start >= ms) return;
    if (!has_carrier(port)) return;
    if (until && until()) return;
    const bool dispatched = pump_one();
    const bool worked = parse_step(port, ps);
    if (!dispatched && !worked) idle_wait(std::min(kIdleTickMs, ms - (t - start)));
  }
}

}  // namespace corvane::corvlib
