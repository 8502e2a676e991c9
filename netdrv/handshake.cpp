// The connection handshake: the client asks for a connection, server ports
// are switched on, armed one at a time and take their callers, ports are
// closed, cleared and shut down.
#include <cstdint>
#include <cstring>

#include "corvane/netdrv.h"
#include "netdrv/caller_watch.h"
#include "netdrv/connection.h"
#include "netdrv/link_service.h"
#include "netdrv/link_state.h"
#include "platform/message_box.h"

namespace corvane::netdrv {
namespace {

bool any_network_slot_active() {
  for (int i = kFirstNetworkSlot; i < kSlotCount; ++i)
    if (state().slots[i].active) return true;
  return false;
}

// The loop-back link: the client slot and server slot S, no socket.
int32_t loop_back(int slot) {
  NetState& st = state();
  Slot& c = st.slots[kClientSlot];
  Slot& s = st.slots[slot];
  s.reset_rings();
  c.in_use = 1;
  s.in_use = 1;
  c.partner = uint8_t(slot);
  s.link_state = kArrived;
  s.socket_link = 0;
  c.socket_link = 0;
  return kClientSlot;
}

// Makes S the pending port when it may take the next caller.
void arm(int slot) {
  NetState& st = state();
  Slot& s = st.slots[slot];
  if (st.pending_port != kNoPort || !s.ready || !s.network_on || s.in_use) return;
  if (!st.library_available) {
    listener_cannot_start();
    return;
  }
  s.reset_rings();
  if (!s.library_started) {
    platform::SocketLibraryData data;
    if (st.library.WSAStartup(kSocketVersion, &data) != 0) {
      listener_cannot_start();
      st.pending_port = slot;  // pending without a listener
      return;
    }
  }
  s.library_started = 1;
  if ((st.listener_needed || st.chameleon) && !open_listener(slot)) return;
  st.pending_port = slot;
}

// The client slot's own ending of its connection.
void close_client() {
  NetState& st = state();
  Slot& c = st.slots[kClientSlot];
  st.library.close(c.socket);
  if (c.socket_link) c.leftover = true;
  c.socket = kInvalidSocket;
  c.socket_link = 0;
  c.in_use = 0;
  c.library_started = 0;
  hold_carrier(c, kClientCarrierHoldMs);
  c.link_state = kIdle;
  c.active = 0;
}

}  // namespace
}  // namespace corvane::netdrv

using namespace corvane::netdrv;

extern "C" {

void DRVCOM_SETIPADDRESS(const char* address) {
  clear_address_text();
  if (!address) return;
  // Cut to the buffer's 79 characters; never written past it.
  std::strncpy(state().address, address, kAddressTextSize - 1);
}

int32_t REQUEST_LOCAL_CONNECT(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot < 0) return -1;
  NetState& st = state();
  startup_if_needed();
  Slot& c = st.slots[kClientSlot];
  // A socket left from an earlier connection is closed, not leaked.
  if (c.socket != kInvalidSocket && c.socket != 0) {
    st.library.close(c.socket);
    c.socket = kInvalidSocket;
  }
  c.reset_rings();
  const bool have_address = st.address[0] != '\0';
  if (!st.library_available && have_address) {
    corvane::platform::message_box(nullptr, kBoxNoWinsock, kQuillportCaption, corvane::platform::BoxIcon::Error);
    clear_address_text();
    return -1;
  }
  if (have_address) return connect_out(port);
  return loop_back(slot);
}

int32_t HAS_MARLOW_ACCEPTED(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot < 0) return 0;
  const Slot& s = state().slots[slot];
  if (s.socket_link) return s.link_state == kAccepted ? 1 : 0;
  return state().slots[s.partner].link_state == kAccepted ? 1 : 0;
}

int32_t DRVCOM_NETWORK_ON(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot < 0) return 0;
  Slot& s = state().slots[slot];
  const int32_t previous = s.network_on ? 1 : 0;
  s.active = 1;
  s.network_on = 1;
  return previous;
}

int32_t DRVCOM_NETWORK_OFF(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot < 0) return 0;
  Slot& s = state().slots[slot];
  const int32_t previous = s.network_on ? 1 : 0;
  s.network_on = 0;
  return previous;
}

void MARLOW_READY(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot >= 0) state().slots[slot].ready = 1;
}

void MARLOW_BUSY(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot < 0) return;
  NetState& st = state();
  st.slots[slot].ready = 0;
  if (st.pending_port != slot) return;
  if (st.chameleon) close_listener();
  st.pending_port = kNoPort;
}

int32_t MARLOW_LOCAL_REQUEST(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot < 0) return 0;
  NetState& st = state();
  Slot& s = st.slots[slot];
  if (port >= 512) {
    if (s.skip_request) {
      s.skip_request = 0;
      return 0;
    }
    startup_if_needed();
    arm(slot);
  }
  if (s.link_state <= 0) return 0;
  if (s.socket_link) {
    s.link_state = kAccepted;
    return 1;
  }
  s.in_use = 1;
  s.partner = uint8_t(s.link_state & 0xff);
  s.reset_rings();
  st.slots[s.partner].reset_rings();
  s.link_state = kAccepted;
  return 1;
}

void CLEAR_VALUES(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot >= 0) slot_reset(slot, true);
}

void DRVCOM_CLOSEPORT(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot < 0) return;
  NetState& st = state();
  if (slot == kClientSlot) close_client();
  if (st.pending_port == slot) {
    if (st.chameleon) close_listener();
    st.pending_port = kNoPort;
  }
}

void DRVCOM_NEW_CLOSEPORT(int32_t port) { DRVCOM_CLOSEPORT(port); }

int32_t NETWORK_LISTENER_STATUS(void) { return state().listener_status; }

void DRVCOM_SHUTDOWNNODE(int32_t port_minus_one) {
  // The largest number has no port after it (and adding to it would overflow).
  if (port_minus_one == INT32_MAX) return;
  const int slot = slot_of_port(port_minus_one + 1);
  if (slot < 0) return;
  NetState& st = state();
  Slot& s = st.slots[slot];
  if (st.pending_port == slot) st.pending_port = kNoPort;
  // What was written to a fresh caller and is still held goes at its time.
  if (slot != kClientSlot) take_over_held_caller(slot);
  s.active = 0;
  s.network_on = 0;
  s.in_use = 0;
  s.socket_link = 0;
  s.ready = 0;
  if (s.library_started) {
    st.library.close(s.socket);
    s.socket = kInvalidSocket;
    if (!st.chameleon && st.library.WSACleanup) st.library.WSACleanup();
    s.library_started = 0;
  }
  if (!any_network_slot_active()) {
    if (st.listener != kInvalidSocket && st.listener != 0) {
      st.library.close(st.listener);
      if (st.library.WSACleanup) st.library.WSACleanup();
      st.listener = kInvalidSocket;
      st.listener_needed = true;
    }
    st.listener_status = NETWORK_LISTENER_NOT_LISTENING;
    if (!st.slots[kClientSlot].active) {
      // The window's timer goes with it: nobody would let them go later.
      let_go_waiting_callers();
      st.library.unload();
      st.library_available = false;
      st.startup_needed = true;
      if (st.control_window) corvane::platform::destroy_window(st.control_window);
      st.control_window = nullptr;
      st.watch_timer = false;
    }
  }
  s.link_state = kIdle;
  s.skip_request = 1;
}

}  // extern "C"
