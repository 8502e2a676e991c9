// The slot table, the process-wide state, port numbering and the clock
// helpers of the link driver.
#include "netdrv/link_state.h"

#include <cstring>

#include "platform/clock.h"

namespace corvane::netdrv {

namespace {
NetState* g_state = nullptr;
}  // namespace

NetState& state() {
  // Kept for the life of the library; ring blocks hang off it.
  if (!g_state) g_state = new NetState;
  return *g_state;
}

void release_state() {
  if (!g_state) return;
  for (Slot& s : g_state->slots) {
    delete[] s.transmit.data;
    delete[] s.receive.data;
  }
  g_state->library.unload();
  delete g_state;
  g_state = nullptr;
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

void hold_thread(uint32_t ms) {
  // Sleeps rather than spins; window messages wait meanwhile.
  const platform::Timeout limit(ms);
  while (!limit.expired()) platform::clock().sleep_ms(limit.remaining());
}

void yield() { platform::clock().yield(); }

std::string address_text() { return std::string(state().address); }

void clear_address_text() { std::memset(state().address, 0, sizeof state().address); }

}  // namespace corvane::netdrv
