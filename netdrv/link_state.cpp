// The slot table, the process-wide state, port numbering and the clock
// helpers of the link driver.
#include "netdrv/link_state.h"

#include <atomic>
#include <cstring>

#include "platform/clock.h"

namespace corvane::netdrv {

namespace {

// Made by whichever thread first needs it, so the making is guarded: two
// threads that arrive at once both get the one state. Freed by the unload
// step.
std::atomic<NetState*> g_state{nullptr};

}  // namespace

NetState& state() {
  NetState* current = g_state.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  auto* made = new NetState;
  if (g_state.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread was first
  return *current;
}

bool state_exists() { return g_state.load(std::memory_order_acquire) != nullptr; }

void release_state() {
  NetState* st = g_state.exchange(nullptr, std::memory_order_acq_rel);
  if (st == nullptr) return;
  for (Slot& s : st->slots) {
    delete[] s.transmit.data;
    delete[] s.receive.data;
  }
  st->library.unload();
  delete st;
}

int slot_of_port(int32_t port) {
  if (port >= 0 && port <= 99) return port;
  if (port >= 512 && (port & 255) <= 99) return (port & 255) + kFirstNetworkSlot;
  return -1;
}

uint32_t now_ms() { return platform::clock().tick_ms(); }

void hold_carrier(Slot& s, uint32_t ms) {
  s.carrier_hold = now_ms() + ms;
  s.carrier_hold_set = true;
}

bool carrier_held(Slot& s) {
  if (!s.carrier_hold_set) return false;
  if (int32_t(s.carrier_hold - now_ms()) > 0) return true;
  s.carrier_hold_set = false;  // over: later ticks never revive it
  return false;
}

void yield() { platform::clock().yield(); }

std::string address_text() { return std::string(state().address); }

void clear_address_text() { std::memset(state().address, 0, sizeof state().address); }

}  // namespace corvane::netdrv
