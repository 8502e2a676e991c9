// Busy callers and idle limits, on the control window's timer.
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

bool due(uint32_t when, uint32_t now) { return int32_t(now - when) >= 0; }

}  // namespace

void hold_busy_caller(Socket caller) {
  NetState& st = state();
  if (st.busy.size() >= kMostBusyCallers || !st.control_window) {
    let_go(caller);
    return;
  }
  st.busy.push_back({caller, now_ms() + kBusyWaitMs});
  arm_watch();
}

bool busy_caller_event(Socket socket, int32_t event) {
  NetState& st = state();
  auto it = std::find_if(st.busy.begin(), st.busy.end(), [&](const BusyCaller& b) { return b.socket == socket; });
  if (it == st.busy.end()) return false;
  if (event == platform::kEventClose) {
    st.busy.erase(it);
    let_go(socket);
  }
  return true;
}

void let_go_busy_callers() {
  NetState& st = state();
  std::vector<BusyCaller> all;
  all.swap(st.busy);
  for (const BusyCaller& b : all) let_go(b.socket);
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
  for (int slot = 0; slot < kSlotCount; ++slot)
    if (slot != kClientSlot) check_idle_limit(slot);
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
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const Slot& s = st.slots[slot];
    if (slot != kClientSlot && s.socket_link && s.last_read != 0) consider(s.last_read + st.idle_limit_ms + 1);
  }
  if (!any) {
    if (st.watch_timer) platform::kill_timer(st.control_window, kWatchTimer);
    st.watch_timer = false;
    return;
  }
  st.watch_timer = platform::set_timer(st.control_window, kWatchTimer, uint32_t(std::max(soonest, 1))) != 0;
}

}  // namespace corvane::netdrv
