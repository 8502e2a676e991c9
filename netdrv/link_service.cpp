// The service pass, the slot reset and dropping a link.
#include "netdrv/link_service.h"

#include <algorithm>

#include "netdrv/caller_watch.h"
#include "netdrv/link_state.h"
#include "netdrv/net_log.h"
#include "platform/socket_errors.h"

namespace corvane::netdrv {
namespace {

// The socket errors that end a link; every other error (would-block above
// all) only ends this pass's moving.
bool link_ending(int32_t error) {
  return error == platform::kWSAESHUTDOWN || error == platform::kWSAENOTSOCK ||
         error == platform::kWSAEBADF;
}

void mark_drained(Slot& s) {
  s.socket_drained = true;
  s.drained_at = now_ms();
}

// The socket was found empty this tick or the one before, and nothing was
// announced since.
bool drained_a_moment_ago(const Slot& s) {
  return s.socket_drained && now_ms() - s.drained_at <= 1;
}

// False when the link ended.
bool receive(int slot) {
  NetState& st = state();
  Slot& s = st.slots[slot];
  while (s.read_enabled) {
    Ring& r = s.receive;
    if (r.count >= kRingCapacity) break;
    const int32_t room = std::min(kRingCapacity - r.count, kRingCapacity - r.write_pos);
    const int32_t n = st.library.recv(s.socket, reinterpret_cast<char*>(r.data + r.write_pos), room, 0);
    s.socket_drained = false;
    if (n > 0) {
      r.advance_write(n);
      if (n < room) {
        mark_drained(s);
        break;
      }
      continue;
    }
    if (n == 0) {
      log_port(kLogPeerClosed, slot);
      drop_link(slot);
      return false;
    }
    const int32_t error = st.library.last_error();
    if (link_ending(error)) {
      log_port_error(kLogFatalError, slot, error);
      drop_link(slot);
      return false;
    }
    if (error == platform::kWSAEWOULDBLOCK) mark_drained(s);
    break;
  }
  return true;
}

}  // namespace

bool check_idle_limit(int slot) {
  NetState& st = state();
  Slot& s = st.slots[slot];
  if (s.last_read == 0 || !s.socket_link) return false;
  // A read noted at tick 0 is kept as tick 1 (0 means none), so the tick
  // may stand one behind it: measured signed, that is no time at all.
  if (int32_t(now_ms() - s.last_read) <= int32_t(st.idle_limit_ms)) return false;
  s.last_read = 0;
  log_port(kLogIdleTimeout, slot);
  st.pending_port = kNoPort;
  slot_reset(slot, false);
  return true;
}

void send_pending(int slot) {
  NetState& st = state();
  Slot& s = st.slots[slot];
  if (!s.in_use || !s.socket_link || !s.usable() || !st.library.bound()) return;
  if (sending_held(s)) return;  // a fresh caller's bytes wait for their time
  while (s.write_enabled && s.transmit.count > 0) {
    Ring& t = s.transmit;
    const int32_t piece = std::min(t.count, kRingCapacity - t.read_pos);
    const int32_t n = st.library.send(s.socket, reinterpret_cast<const char*>(t.data + t.read_pos), piece, 0);
    if (n >= 0) {
      t.advance_read(n);
      if (n < piece) break;
      continue;
    }
    const int32_t error = st.library.last_error();
    if (link_ending(error)) {
      log_port_error(kLogFatalError, slot, error);
      drop_link(slot);
    }
    break;
  }
}

void service_pass(int slot) {
  check_idle_limit(slot);
  Slot& s = state().slots[slot];
  if (!s.in_use || !s.usable() || !state().library.bound()) return;
  if (!receive(slot)) return;
  send_pending(slot);
}

void service_pass_unless_drained(int slot) {
  if (!drained_a_moment_ago(state().slots[slot])) {
    service_pass(slot);
    return;
  }
  check_idle_limit(slot);
  send_pending(slot);
}

void note_read_event(Slot& s) { s.socket_drained = false; }

void slot_reset(int slot, bool with_service_pass) {
  if (slot < 0 || slot >= kSlotCount) return;
  NetState& st = state();
  Slot& s = st.slots[slot];
  if (s.socket_link) {
    if (s.socket != kInvalidSocket && s.socket != 0) {
      yield();
      // The pending output gets one more chance; the pass may itself end
      // the link, and then there is no socket left to close. Output still
      // held for a fresh caller goes at its time, the socket with it.
      const bool hung_up = slot != kClientSlot && with_service_pass;
      if (hung_up) service_pass(slot);
      if (!(hung_up && take_over_held_caller(slot))) st.library.close(s.socket);
    }
    s.send_held = false;
    s.socket = kInvalidSocket;
    s.socket_link = 0;
    s.in_use = 0;
    s.leftover = true;
  } else {
    s.in_use = 0;
  }
  hold_carrier(s, kServerCarrierHoldMs);
  s.link_state = kIdle;
}

void drop_link(int slot) {
  if (slot != kClientSlot) {
    slot_reset(slot, false);
    return;
  }
  NetState& st = state();
  Slot& c = st.slots[kClientSlot];
  st.library.close(c.socket);
  c.socket = kInvalidSocket;
  c.socket_link = 0;
  c.in_use = 0;
  c.library_started = 0;
  c.leftover = true;
  hold_carrier(c, kClientCarrierHoldMs);
  c.link_state = kIdle;
}

}  // namespace corvane::netdrv
