// Sending frames: the wire format, the reliable send with its wait for the
// answer, and the fast send.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "corvlib/crc32.h"
#include "corvlib/library.h"
#include "platform/message_loop.h"

namespace corvane::corvlib {
namespace {

constexpr uint8_t kPrefix1 = 0x0F;
constexpr uint8_t kPrefix2 = 0x32;  // '2'
constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kFrameKind = 0x42;  // 'B'
constexpr int kHeaderSize = 15;
constexpr int kMaxAttempts = 8;
constexpr int32_t kAnswerWaitMs = 6000;
constexpr int32_t kReliableRoom = 30;
constexpr int32_t kFastRoom = 50;
constexpr int32_t kIdleTickMs = 10;

// Transfer data and answers go out once; nobody acknowledges them.
bool sent_once(int32_t command) {
  return (command >= 2000 && command <= 2004) || (command >= 12000 && command <= 12004);
}

uint8_t next_sequence(uint8_t s) { return s >= 9 ? 0 : static_cast<uint8_t>(s + 1); }

void put32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

void Library::write_frame(int32_t port, int32_t command, uint8_t sequence, const ShortString& data) {
  const uint32_t check = frame_check_value(sequence, command,
                                           reinterpret_cast<const uint8_t*>(data.text), data.length);
  // Header and data leave in one write. As two, a TCP link sends them as two
  // segments, and the receiver wakes for a header it cannot use yet.
  char frame[kHeaderSize + 255];
  frame[0] = static_cast<char>(kPrefix1);
  frame[1] = static_cast<char>(kPrefix2);
  frame[2] = static_cast<char>(kSoh);
  frame[3] = static_cast<char>(kStx);
  frame[4] = static_cast<char>(kFrameKind);
  put32(frame + 5, check);
  frame[9] = static_cast<char>(sequence);
  put32(frame + 10, static_cast<uint32_t>(command));
  frame[14] = static_cast<char>(data.length);
  std::memcpy(frame + kHeaderSize, data.text, data.length);
  send_bytes(frame, kHeaderSize + data.length, port);
}

void Library::wait_answer(int32_t port, PortState& ps, uint8_t s) {
  flush_batch();  // the frame answered must be on its way
  const int32_t start = clock_ms();
  // The answer cannot be in yet when the frame has just left: the first pass
  // goes straight to the wait, which ends at once for a message already
  // waiting (dispatched by the next pass) and otherwise sleeps until the
  // answer's notification. A look for messages first would be a system call
  // on every frame that finds nothing.
  bool first = true;
  for (;;) {
    const int32_t t = clock_ms();
    if (t < start || t - start >= kAnswerWaitMs) return;
    const bool dispatched = !first && pump_one();
    first = false;
    const bool worked = receive_poll(port, ps, 1);
    if (ps.ack[s] || ps.nack[s]) return;
    if (!has_carrier(port)) return;
    if (!dispatched && !worked) idle_wait(std::min(kIdleTickMs, kAnswerWaitMs - (t - start)));
  }
}

bool Library::reliable_send(int32_t port, PortState& ps, int32_t command, const ShortString& data) {
  wait_out(port, data.length + kReliableRoom);
  ps.sequence = next_sequence(ps.sequence);
  const uint8_t s = ps.sequence;
  // Cleared only before the first attempt: a late answer to an earlier
  // attempt still counts.
  ps.ack[s] = 0;
  for (int attempt = 1;; ++attempt) {
    ps.nack[s] = 0;
    if (attempt > kMaxAttempts) return false;
    write_frame(port, command, s, data);
    if (sent_once(command)) return false;
    wait_answer(port, ps, s);
    if (!ps.ack[s] && has_carrier(port)) continue;  // no answer, or a negative one
    return ps.ack[s] != 0;
  }
}

void Library::fast_send(int32_t port, PortState& ps, int32_t command, const ShortString& data) {
  wait_out(port, data.length + kFastRoom);
  ps.sequence = next_sequence(ps.sequence);
  const uint8_t s = ps.sequence;
  ps.ack[s] = 0;
  ps.nack[s] = 0;
  write_frame(port, command, s, data);
}

void Library::send_position(int32_t port, PortState& ps, int32_t command, int32_t position) {
  ShortString data;
  data.length = 4;
  put32(data.text, static_cast<uint32_t>(position));
  reliable_send(port, ps, command, data);
}

bool Library::send_frame(int32_t port, int32_t command, const ShortString& data) {
  PortState* ps = check_port(port);
  if (!ps) return false;
  return reliable_send(port, *ps, command, data);
}

bool Library::send_frame_idcwait(int32_t port, int32_t command, const ShortString& data, void* window) {
  platform::set_cursor(platform::CursorShape::Wait);
  platform::set_capture(static_cast<platform::Hwnd>(window));
  const bool acknowledged = send_frame(port, command, data);
  platform::set_cursor(platform::CursorShape::Arrow);
  platform::release_capture();
  return acknowledged;
}

void Library::send_frame_fast(int32_t port, int32_t command, const ShortString& data) {
  PortState* ps = check_port(port);
  if (!ps) return;
  fast_send(port, *ps, command, data);
}

}  // namespace corvane::corvlib
