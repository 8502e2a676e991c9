// Busy callers, idle limits and held bytes, on the control window's timer.
#include "netdrv/caller_watch.h"

#include <algorithm>

#include "netdrv/link_service.h"
#include "netdrv/link_state.h"

namespace corvane::netdrv {
namespace {

// What a caller sent before being let go is read and dropped, so that the
// close does not become a reset that could discard the busy reply on its
// way; a caller who keeps sending is not read beyond this.
constexpr int kDrainReads = 16;
constexpr int32_t kDrainBlock = 512;

// The busy reply is on its way: the shutdown queues the end behind it.
void let_go(Socket caller) {
  const SocketLibrary& lib = state().library;
  lib.shutdown(caller, platform::kShutSend);
  char scratch[kDrainBlock];
  for (int i = 0; i < kDrainReads; ++i)
    if (lib.recv(caller, scratch, kDrainBlock, 0) <= 0) break;
  lib.close(caller);
}

// A caller taken over with held bytes: they go first (a fresh connection's
// socket takes a ring's worth at once), then the caller is let go.
void let_go_after_sending(const LeavingCaller& c) {
  const SocketLibrary& lib = state().library;
  size_t sent = 0;
  while (sent < c.held.size()) {
    const int32_t n = lib.send(c.socket, reinterpret_cast<const char*>(c.held.data() + sent),
                               int32_t(c.held.size() - sent), 0);
    if (n <= 0) break;
    sent += size_t(n);
  }
  let_go(c.socket);
}

bool due(uint32_t when, uint32_t now) { return int32_t(now - when) >= 0; }

}  // namespace

void hold_sending(Slot& s) {
  s.send_held = true;
  // One tick more: the write may have come late in its tick, and the
  // caller gets nothing before the whole delay has passed.
  s.send_from = now_ms() + kFirstWriteDelayMs + 1;
  arm_watch();
}

bool sending_held(Slot& s) {
  if (!s.send_held) return false;
  if (!due(s.send_from, now_ms())) return true;
  s.send_held = false;
  return false;
}

bool take_over_held_caller(int slot) {
  NetState& st = state();
  Slot& s = st.slots[slot];
  if (!s.socket_link || !sending_held(s) || s.transmit.count == 0) return false;
  LeavingCaller c{s.socket, s.send_from, std::vector<uint8_t>(size_t(s.transmit.count))};
  s.transmit.get_block(c.held.data(), s.transmit.count);
  s.send_held = false;
  s.socket = kInvalidSocket;
  if (st.leaving.size() >= kMostLeavingCallers || !st.control_window) {
    let_go_after_sending(c);  // early rather than lost
    return true;
  }
  st.leaving.push_back(std::move(c));
  arm_watch();
  return true;
}

void hold_busy_caller(Socket caller) {
  NetState& st = state();
  if (st.busy.size() >= kMostBusyCallers || !st.control_window) {
    let_go(caller);
    return;
  }
  st.busy.push_back({caller, now_ms() + kBusyWaitMs});
  arm_watch();
}

bool waiting_caller_event(Socket socket, int32_t event) {
  NetState& st = state();
  auto it = std::find_if(st.busy.begin(), st.busy.end(), [&](const BusyCaller& b) { return b.socket == socket; });
  if (it != st.busy.end()) {
    if (event == platform::kEventClose) {
      st.busy.erase(it);
      let_go(socket);
    }
    return true;
  }
  // Its bytes go at their time even to a caller that has shut its side: it
  // may still read.
  return std::any_of(st.leaving.begin(), st.leaving.end(), [&](const LeavingCaller& c) { return c.socket == socket; });
}

void let_go_waiting_callers() {
  NetState& st = state();
  std::vector<BusyCaller> all;
  all.swap(st.busy);
  for (const BusyCaller& b : all) let_go(b.socket);
  std::vector<LeavingCaller> leaving;
  leaving.swap(st.leaving);
  for (const LeavingCaller& c : leaving) let_go_after_sending(c);
}

void watch_callers() {
  NetState& st = state();
  const uint32_t now = now_ms();
  // Every caller waits the same time: arrival order is due order.
  size_t gone = 0;
  while (gone < st.busy.size() && due(st.busy[gone].due, now)) ++gone;
  std::vector<BusyCaller> leaving(st.busy.begin(), st.busy.begin() + long(gone));
  st.busy.erase(st.busy.begin(), st.busy.begin() + long(gone));
  for (const BusyCaller& b : leaving) let_go(b.socket);
  std::vector<LeavingCaller> sent_off;
  for (auto it = st.leaving.begin(); it != st.leaving.end();) {
    if (!due(it->due, now)) {
      ++it;
      continue;
    }
    sent_off.push_back(std::move(*it));
    it = st.leaving.erase(it);
  }
  for (const LeavingCaller& c : sent_off) let_go_after_sending(c);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (slot == kClientSlot || check_idle_limit(slot)) continue;
    // Held bytes go once their time has come, though nobody writes again.
    if (st.slots[slot].send_held) send_pending(slot);
  }
  arm_watch();
}

void arm_watch() {
  NetState& st = state();
  if (!st.control_window) return;
  const uint32_t now = now_ms();
  bool any = false;
  int32_t soonest = INT32_MAX;
  auto consider = [&](uint32_t when) {
    any = true;
    soonest = std::min(soonest, int32_t(when - now));
  };
  if (!st.busy.empty()) consider(st.busy.front().due);
  for (const LeavingCaller& c : st.leaving) consider(c.due);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const Slot& s = st.slots[slot];
    if (slot == kClientSlot || !s.socket_link) continue;
    if (s.last_read != 0) consider(s.last_read + st.idle_limit_ms + 1);
    if (s.send_held) consider(s.send_from);
  }
  if (!any) {
    if (st.watch_timer) platform::kill_timer(st.control_window, kWatchTimer);
    st.watch_timer = false;
    return;
  }
  st.watch_timer = platform::set_timer(st.control_window, kWatchTimer, uint32_t(std::max(soonest, 1))) != 0;
}

}  // namespace corvane::netdrv
