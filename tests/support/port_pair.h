// Two port objects joined back to back in memory, for running transfer
// engines against each other (or against a scripted peer) without a device:
// bounded buffers in each direction, the operations the engine uses, the
// waitables the engine sleeps on, and faults on the line.
//
// What one end writes goes into a buffer of `capacity` bytes that the other
// end reads; a full buffer makes writes short (-9), as a device's queue does.
// Faults act on the bytes one end sends as they enter the line, counted from
// 0 over everything that end has offered: dropped, corrupted (XOR mask) or
// repeated at given offsets, or at a seeded random rate. Besides: an end
// whose output vanishes (a silent peer), an end whose output stays full, a
// line that hangs up (no carrier on either end, nothing carried) after a
// number of bytes, and carrier set by hand.
//
// Each end is used by one thread at a time (its engine); the line between
// them, the faults and the counters are safe from any thread. Use it with
// LockstepClock when two engines run on two threads.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "linedrv/line/port_object.h"

namespace corvane::testing {

enum class End { A, B };
constexpr End other(End e) { return e == End::A ? End::B : End::A; }

class PortPair {
 public:
  explicit PortPair(uint32_t capacity = 4096);
  ~PortPair();
  PortPair(const PortPair&) = delete;
  PortPair& operator=(const PortPair&) = delete;

  linedrv::PortObject* port(End end) const;
  linedrv::PortObject* a() const { return port(End::A); }
  linedrv::PortObject* b() const { return port(End::B); }

  // Faults on what `from` sends.
  void drop_at(End from, uint64_t offset);
  void corrupt_at(End from, uint64_t offset, uint8_t mask = 0x01);
  void repeat_at(End from, uint64_t offset);
  // Per byte: dropped with p_drop, else corrupted (XOR a random non-zero
  // mask) with p_corrupt, else repeated with p_repeat.
  void random_faults(End from, uint32_t seed, double p_drop, double p_corrupt, double p_repeat);
  // What `end` sends from now on vanishes (it still "goes": writes succeed).
  void set_silent(End end, bool silent);
  // `end`'s output stays full: its writes take nothing (-9), TxFree 0.
  void set_output_stuck(End end, bool stuck);
  // The carrier `end` reports (ModemStatus 255 with, 48 without).
  void set_carrier(End end, bool present);
  // Once `from` has offered `bytes` bytes, the line hangs up: neither end has
  // carrier, and nothing more travels in either direction.
  void hang_up_after(End from, uint64_t bytes);
  // `end` answers HoldInput (0) and counts the calls instead of "not supported".
  void support_hold_input(End end, bool supported);

  // Bytes `from` has offered to the line, and the bytes that entered it
  // (after the faults), in order.
  uint64_t offered(End from) const;
  std::string transcript(End from) const;
  // HoldInput calls of `end` with on = 1 and on = 0.
  int hold_calls(End end, int on) const;
  // Bytes waiting in the line towards `to`.
  uint32_t waiting(End to) const;

  struct Line;

 private:
  std::unique_ptr<Line> line_;
};

}  // namespace corvane::testing
