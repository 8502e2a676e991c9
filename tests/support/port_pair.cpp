// The in-memory port pair: two directions of bounded buffers, the port
// operations over them, eventfd waitables and the line's faults.
#include "tests/support/port_pair.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace corvane::testing {

using linedrv::PortObject;
using linedrv::PortOperations;

namespace {

// modem_status answers kCarrierOn while the end's carrier is set and the line is not hung up,
// otherwise kCarrierOff.
constexpr int32_t kCarrierOn = 255;
constexpr int32_t kCarrierOff = 48;  // CTS and DSR, no carrier

void signal(int fd) {
  const uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

}  // namespace

// Bytes travelling from one end to the other.
struct Direction {
  // Queued bytes, oldest first; pair_write_block keeps their number at or below the line's
  // capacity.
  std::deque<uint8_t> bytes;
  // Every byte the writer offered, counting those lost; fault offsets and hang_up_at are positions
  // in this count, from 0.
  uint64_t offered = 0;
  // Offsets to drop or deliver twice; corrupts maps an offset to the mask XORed into that byte.
  std::set<uint64_t> drops, repeats;
  std::map<uint64_t, uint8_t> corrupts;
  // With random set, each byte draws one x in [0,1): below p_drop it is dropped, in the next
  // p_corrupt span XORed with a nonzero mask, in the next p_repeat span doubled; one seed gives
  // one sequence.
  bool random = false;
  std::mt19937 rng;
  double p_drop = 0, p_corrupt = 0, p_repeat = 0;
  // silent swallows every offered byte; stuck makes writes take nothing and tx_free answer 0.
  bool silent = false;
  bool stuck = false;
  // UINT64_MAX keeps the line up.
  uint64_t hang_up_at = UINT64_MAX;
  // Each byte that entered the queue, copies and corruption included; reading leaves it.
  std::string transcript;
  int arrived_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // the reader's input waitable
  int taken_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);    // the writer's output waitable
  ~Direction() {
    ::close(arrived_fd);
    ::close(taken_fd);
  }
};

// State of both ends behind one mutex; each port's EndRecord points here.
struct PortPair::Line {
  mutable std::mutex mutex;
  uint32_t capacity = 0;
  Direction to_b, to_a;  // A -> B, B -> A
  // Carrier per end, indexed by index(); hung_up overrides both, and no call here clears it.
  bool carrier[2] = {true, true};
  bool hung_up = false;
  // hold_input answers kNotSupported unless enabled for that end; hold_on and hold_off count
  // accepted calls.
  bool hold_supported[2] = {false, false};
  int hold_on[2] = {0, 0}, hold_off[2] = {0, 0};
  PortObject* ports[2] = {nullptr, nullptr};

  static int index(End e) { return e == End::A ? 0 : 1; }
  // from(e) is the direction e writes into, to(e) the one it reads: A writes to_b and reads to_a.
  Direction& from(End e) { return e == End::A ? to_b : to_a; }
  const Direction& from(End e) const { return e == End::A ? to_b : to_a; }
  Direction& to(End e) { return e == End::A ? to_a : to_b; }
};

namespace {

// Each port's device record: its line and which end it is.
struct EndRecord {
  PortPair::Line* line;
  End end;
};

EndRecord& rec(PortObject* p) { return *static_cast<EndRecord*>(p->device_data); }

// One byte offered by `from` enters the line: faults, then the buffer.
// Answers how many copies went in.
int offer_byte(PortPair::Line& line, Direction& d, uint8_t byte) {
  // The offset is taken before any check, so lost bytes still count. Example: hang_up_after(A, 3)
  // lets offsets 0 to 2 through; offset 3 hangs the line up and is lost.
  const uint64_t at = d.offered++;
  if (at >= d.hang_up_at) line.hung_up = true;
  if (line.hung_up || d.silent) return 0;
  int copies = 1;
  if (d.drops.count(at)) copies = 0;
  if (auto it = d.corrupts.find(at); it != d.corrupts.end()) byte ^= it->second;
  // Repeat is checked after drop, so an offset in both goes in twice; a corrupted byte stays
  // corrupted in each copy.
  if (d.repeats.count(at)) copies = 2;
  if (d.random) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double x = u(d.rng);
    if (x < d.p_drop) {
      copies = 0;
    } else if (x < d.p_drop + d.p_corrupt) {
      byte ^= static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(d.rng));
    } else if (x < d.p_drop + d.p_corrupt + d.p_repeat) {
      copies = 2;
    }
  }
  // The copy count lets the caller wake the reader only when something went in.
  for (int i = 0; i < copies; ++i) {
    d.bytes.push_back(byte);
    d.transcript.push_back(static_cast<char>(byte));
  }
  return copies;
}

// Example: capacity 4096 with 4000 queued and count 200 takes 96 bytes, sets last_count to 96 and
// fails with kWriteShort. Bytes swallowed by faults still count as taken.
int32_t pair_write_block(PortObject* p, const void* buffer, int32_t count) {
  EndRecord& r = rec(p);
  PortPair::Line& line = *r.line;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t took = 0;
  bool arrived = false;
  {
    std::lock_guard<std::mutex> lock(line.mutex);
    Direction& d = line.from(r.end);
    if (!d.stuck) {
      // A negative count takes nothing and, not exceeding took, returns kPortOk.
      const uint32_t want = static_cast<uint32_t>(std::max(count, 0));
      const uint32_t room = line.capacity > d.bytes.size() ? line.capacity - static_cast<uint32_t>(d.bytes.size()) : 0;
      took = std::min(want, room);
      for (uint32_t i = 0; i < took; ++i) arrived |= offer_byte(line, d, bytes[i]) > 0;
      // A byte that was only dropped or silenced leaves the reader asleep.
      if (arrived) signal(d.arrived_fd);
    }
  }
  p->last_count = took;
  return static_cast<int32_t>(took) < count ? linedrv::fail(p, linedrv::kWriteShort) : linedrv::kPortOk;
}

// Hands over up to count bytes, oldest first, and wakes the writer's output waitable when it made
// room; getting fewer fails with kReadShort, yet what it got is in the buffer and last_count.
int32_t pair_read_block(PortObject* p, void* buffer, int32_t count) {
  EndRecord& r = rec(p);
  PortPair::Line& line = *r.line;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  {
    std::lock_guard<std::mutex> lock(line.mutex);
    Direction& d = line.to(r.end);
    got = std::min(static_cast<uint32_t>(std::max(count, 0)), static_cast<uint32_t>(d.bytes.size()));
    for (uint32_t i = 0; i < got; ++i) {
      bytes[i] = d.bytes.front();
      d.bytes.pop_front();
    }
    if (got > 0) signal(d.taken_fd);
  }
  p->last_count = got;
  return static_cast<int32_t>(got) < count ? linedrv::fail(p, linedrv::kReadShort) : linedrv::kPortOk;
}

int32_t pair_read_char(PortObject* p) {
  uint8_t byte = 0;
  // An empty queue returns the negative failure value; otherwise the byte as 0 to 255.
  const int32_t r = pair_read_block(p, &byte, 1);
  return r < 0 ? r : byte;
}

int32_t pair_put_char(PortObject* p, int32_t byte) {
  const uint8_t b = static_cast<uint8_t>(byte);
  return pair_write_block(p, &b, 1);
}

// Looks without taking; an empty queue answers kReadShort without going through fail.
int32_t pair_peek_char(PortObject* p) {
  EndRecord& r = rec(p);
  std::lock_guard<std::mutex> lock(r.line->mutex);
  const Direction& d = r.line->to(r.end);
  return d.bytes.empty() ? static_cast<int32_t>(linedrv::kReadShort) : static_cast<int32_t>(d.bytes.front());
}

// Runs f with the shared line and the caller's end under the line's mutex.
template <typename F>
int32_t with_line(PortObject* p, F f) {
  EndRecord& r = rec(p);
  std::lock_guard<std::mutex> lock(r.line->mutex);
  return f(*r.line, r.end);
}

int32_t pair_tx_used(PortObject* p) {
  return with_line(p, [](PortPair::Line& l, End e) { return static_cast<int32_t>(l.from(e).bytes.size()); });
}
int32_t pair_tx_free(PortObject* p) {
  return with_line(p, [](PortPair::Line& l, End e) {
    const Direction& d = l.from(e);
    // A stuck direction reports no room, matching writes that take nothing; min keeps the
    // subtraction from wrapping.
    if (d.stuck) return 0;
    return static_cast<int32_t>(l.capacity - std::min<size_t>(l.capacity, d.bytes.size()));
  });
}
int32_t pair_rx_used(PortObject* p) {
  return with_line(p, [](PortPair::Line& l, End e) { return static_cast<int32_t>(l.to(e).bytes.size()); });
}
int32_t pair_rx_free(PortObject* p) {
  return with_line(p, [](PortPair::Line& l, End e) {
    return static_cast<int32_t>(l.capacity - std::min<size_t>(l.capacity, l.to(e).bytes.size()));
  });
}
// Discards unread outgoing bytes and wakes this end's own output waitable, as room appeared;
// offered and transcript are kept.
int32_t pair_clear_tx(PortObject* p) {
  return with_line(p, [](PortPair::Line& l, End e) {
    Direction& d = l.from(e);
    d.bytes.clear();
    signal(d.taken_fd);
    return 0;
  });
}
int32_t pair_modem_status(PortObject* p) {
  return with_line(p, [](PortPair::Line& l, End e) {
    return (l.carrier[PortPair::Line::index(e)] && !l.hung_up) ? kCarrierOn : kCarrierOff;
  });
}
int32_t pair_hold_input(PortObject* p, int32_t on) {
  const int32_t r = with_line(p, [on](PortPair::Line& l, End e) {
    const int i = PortPair::Line::index(e);
    if (!l.hold_supported[i]) return static_cast<int32_t>(linedrv::kNotSupported);
    ++(on ? l.hold_on[i] : l.hold_off[i]);
    return 0;
  });
  // The mutex is already released when fail records the code on the port.
  return r < 0 ? linedrv::fail(p, r) : r;
}
// Operations the pair keeps no state for succeed doing nothing.
int32_t no_effect(PortObject*) { return 0; }
int32_t no_effect_1(PortObject*, int32_t) { return 0; }

// Builds one end: a port numbered 0 for A and 1 for B, its EndRecord, the operation table, and
// waitables that wake on input arriving at this end and on room in its output; nullptr when the
// port cannot be made.
PortObject* make_end(PortPair::Line* line, End end) {
  PortObject* p = linedrv::new_port_object(end == End::A ? 0 : 1);
  if (p == nullptr) return nullptr;
  p->device_data = new EndRecord{line, end};
  PortOperations& o = p->ops;
  o.read_char = pair_read_char;
  o.peek_char = pair_peek_char;
  o.put_char = pair_put_char;
  o.destroy = no_effect;  // the pair owns its ends
  o.xon_xoff_flow = no_effect_1;
  o.rts_cts_flow = no_effect_1;
  o.dtr_dsr_flow = no_effect_1;
  o.set_dtr = no_effect_1;
  o.set_rts = no_effect_1;
  o.tx_free = pair_tx_free;
  o.tx_used = pair_tx_used;
  o.rx_free = pair_rx_free;
  o.rx_used = pair_rx_used;
  o.clear_tx = pair_clear_tx;
  o.write_block = pair_write_block;
  o.read_block = pair_read_block;
  o.send_break = no_effect_1;
  o.modem_status = pair_modem_status;
  o.line_status = no_effect;
  o.clear_line_status = no_effect;
  o.hold_input = pair_hold_input;
  const Direction& in = end == End::A ? line->to_a : line->to_b;
  const Direction& out = end == End::A ? line->to_b : line->to_a;
  p->waitables = linedrv::LineWaitables{in.arrived_fd, out.taken_fd, true};
  return p;
}

}  // namespace

// Both ends share one Line; each direction holds up to capacity unread bytes.
PortPair::PortPair(uint32_t capacity) : line_(new Line) {
  line_->capacity = capacity;
  line_->ports[0] = make_end(line_.get(), End::A);
  line_->ports[1] = make_end(line_.get(), End::B);
}

// destroy does nothing, so the pair deletes each EndRecord and frees each port itself; null ports
// are skipped.
PortPair::~PortPair() {
  for (PortObject*& p : line_->ports) {
    if (p == nullptr) continue;
    delete static_cast<EndRecord*>(p->device_data);
    p->device_data = nullptr;
    linedrv::free_port_object(p);
    p = nullptr;
  }
}

PortObject* PortPair::port(End end) const { return line_->ports[Line::index(end)]; }

// Offsets name positions in the sender's offered count; one already passed has no effect.
void PortPair::drop_at(End from, uint64_t offset) {
  std::lock_guard<std::mutex> lock(line_->mutex);
  line_->from(from).drops.insert(offset);
}

void PortPair::corrupt_at(End from, uint64_t offset, uint8_t mask) {
  std::lock_guard<std::mutex> lock(line_->mutex);
  line_->from(from).corrupts[offset] = mask;
}

void PortPair::repeat_at(End from, uint64_t offset) {
  std::lock_guard<std::mutex> lock(line_->mutex);
  line_->from(from).repeats.insert(offset);
}

void PortPair::random_faults(End from, uint32_t seed, double p_drop, double p_corrupt, double p_repeat) {
  std::lock_guard<std::mutex> lock(line_->mutex);
  Direction& d = line_->from(from);
  d.random = true;
  d.rng.seed(seed);
  d.p_drop = p_drop;
  d.p_corrupt = p_corrupt;
  d.p_repeat = p_repeat;
}

void PortPair::set_silent(End end, bool silent) {
  std::lock_guard<std::mutex> lock(line_->mutex);
  line_->from(end).silent = silent;
}

void PortPair::set_output_stuck(End end, bool stuck) {
  std::lock_guard<std::mutex> lock(line_->mutex);
  Direction& d = line_->from(end);
  d.stuck = stuck;
  // Releasing wakes the writer through taken_fd so it tries again.
  if (!stuck) signal(d.taken_fd);
}

void PortPair::set_carrier(End end, bool present) {
  std::lock_guard<std::mutex> lock(line_->mutex);
  line_->carrier[Line::index(end)] = present;
}

void PortPair::hang_up_after(End from, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(line_->mutex);
  Direction& d = line_->from(from);
  d.hang_up_at = bytes;
  // If the sender has already offered that many bytes, the line hangs up at once.
  if (d.offered >= bytes) line_->hung_up = true;
}

void PortPair::support_hold_input(End end, bool supported) {
  std::lock_guard<std::mutex> lock(line_->mutex);
  line_->hold_supported[Line::index(end)] = supported;
}

// Counts dropped and silenced bytes too, unlike the transcript.
uint64_t PortPair::offered(End from) const {
  std::lock_guard<std::mutex> lock(line_->mutex);
  return line_->from(from).offered;
}

std::string PortPair::transcript(End from) const {
  std::lock_guard<std::mutex> lock(line_->mutex);
  return line_->from(from).transcript;
}

int PortPair::hold_calls(End end, int on) const {
  std::lock_guard<std::mutex> lock(line_->mutex);
  const int i = Line::index(end);
  return on ? line_->hold_on[i] : line_->hold_off[i];
}

// Bytes queued toward `to` that it has not read yet.
uint32_t PortPair::waiting(End to) const {
  std::lock_guard<std::mutex> lock(line_->mutex);
  return static_cast<uint32_t>(line_->to(to).bytes.size());
}

}  // namespace corvane::testing
