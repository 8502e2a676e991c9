// The control window's procedure: socket events of the listener, the server
// slots and the client slot; taking a caller for the pending port or sending
// it away busy.
#include "corvane/netdrv.h"
#include "netdrv/caller_watch.h"
#include "netdrv/connection.h"
#include "netdrv/link_service.h"
#include "netdrv/link_state.h"
#include "netdrv/net_log.h"

namespace corvane::netdrv {
namespace {

using platform::kEventAccept;
using platform::kEventClose;
using platform::kEventConnect;
using platform::kEventRead;
using platform::kEventWrite;

void accept_caller(int slot) {
  NetState& st = state();
  const SocketLibrary& lib = st.library;
  Slot& s = st.slots[slot];
  log_port(kLogConnectingIncoming, slot);
  if (!s.library_started) {
    platform::SocketLibraryData data;
    lib.WSAStartup(kSocketVersion, &data);
    s.library_started = 1;
  }
  Socket caller = lib.accept(st.listener, nullptr, nullptr);
  if (caller == kInvalidSocket) {
    log_port_socket_error(kLogCouldNotConnect, slot);
    return;  // still pending
  }
  s.socket = caller;
  s.in_use = 1;
  s.link_state = kArrived;
  s.socket_link = 1;
  s.first_write_delay = 1;
  // The idle limit counts from here: a caller that never sends anything
  // does not hold the port for good.
  s.last_read = now_ms();
  if (s.last_read == 0) s.last_read = 1;  // 0 would mean "no idle check"
  log_remote_address(caller);
  lib.WSAAsyncSelect(caller, st.control_window, kServerMessage, kEventRead | kEventWrite | kEventClose);
  lib.set_flag(caller, platform::kSolSocket, platform::kSoOobInline, 1);
  // As on the client's socket: a frame's header and data are two writes, and
  // an answer follows a frame at once. Held back until the peer's delayed
  // acknowledgement, the small second piece would cost a whole round of it.
  lib.set_flag(caller, platform::kIpProtoTcp, platform::kTcpNoDelay, 1);
  s.reset_rings();
  s.write_enabled = 1;
  st.pending_port = kNoPort;
  if (st.chameleon) close_listener();
  arm_watch();
}

// The reply goes at once; the caller is let go a second later by the
// control window's timer, while every link goes on.
void busy_reply() {
  NetState& st = state();
  const SocketLibrary& lib = st.library;
  Socket caller = lib.accept(st.listener, nullptr, nullptr);
  if (caller == kInvalidSocket) return;  // the caller is gone already
  lib.send(caller, kBusyReply, int32_t(sizeof kBusyReply - 1), 0);
  log_text(kLogAllBusy);
  log_remote_address(caller);
  hold_busy_caller(caller);
}

void listener_event(int32_t event) {
  if (event != kEventAccept) return;
  NetState& st = state();
  if (st.pending_port != kNoPort && !st.slots[st.pending_port].in_use)
    accept_caller(st.pending_port);
  else
    busy_reply();
}

void server_event(Socket socket, int32_t event, int32_t error) {
  NetState& st = state();
  int slot = -1;
  for (int i = 0; i < kSlotCount && slot < 0; ++i)
    if (i != kClientSlot && st.slots[i].socket == socket) slot = i;
  if (slot < 0) {
    if (waiting_caller_event(socket, event)) return;  // let go at its time, or now when it left
    st.library.close(socket);  // a socket no slot owns
    return;
  }
  Slot& s = st.slots[slot];
  switch (event) {
    case kEventRead:
      if (error) log_port_error(kLogReadEvent, slot, error);
      s.read_enabled = 1;
      note_read_event(s);
      s.last_read = now_ms();
      if (s.last_read == 0) s.last_read = 1;  // 0 would mean "never read"
      break;
    case kEventWrite:
      if (error) log_port_error(kLogWriteEvent, slot, error);
      s.write_enabled = 1;
      break;
    case kEventClose:
      log_port(kLogServerClosed, slot);
      slot_reset(slot, false);
      s.socket = kInvalidSocket;
      s.socket_link = 0;
      s.in_use = 0;
      break;
    default:
      break;
  }
}

void end_client_attempt(bool hold) {
  NetState& st = state();
  Slot& c = st.slots[kClientSlot];
  st.library.close(c.socket);
  c.socket = kInvalidSocket;
  c.socket_link = 0;
  c.in_use = 0;
  c.library_started = 0;
  if (hold) {
    c.leftover = true;
    hold_carrier(c, kClientCarrierHoldMs);
  }
  c.link_state = kIdle;
}

void client_event(Socket socket, int32_t event, int32_t error) {
  NetState& st = state();
  const SocketLibrary& lib = st.library;
  Slot& c = st.slots[kClientSlot];
  // Events of a client socket that was replaced or closed meanwhile say
  // nothing about the current one.
  if (socket != c.socket) return;
  switch (event) {
    case kEventRead:
      if (error) log_port_error(kLogReadEvent, kClientSlot, error);
      c.read_enabled = 1;
      note_read_event(c);
      break;
    case kEventWrite:
      if (error) log_port_error(kLogWriteEvent, kClientSlot, error);
      c.write_enabled = 1;
      break;
    case kEventConnect:
      if (error) {
        log_port_error(kLogConnectEvent, kClientSlot, error);
        end_client_attempt(false);
        break;
      }
      c.link_state = kAccepted;
      c.in_use = 1;
      log_port(kLogConnected, kClientSlot);
      lib.WSAAsyncSelect(c.socket, st.control_window, kClientMessage, kEventRead | kEventWrite | kEventClose);
      lib.set_flag(c.socket, platform::kIpProtoTcp, platform::kTcpNoDelay, 1);
      lib.set_flag(c.socket, platform::kSolSocket, platform::kSoDontLinger, 0);
      lib.set_flag(c.socket, platform::kSolSocket, platform::kSoOobInline, 1);
      c.write_enabled = 1;
      c.socket_link = 1;
      break;
    case kEventClose:
      log_port(kLogClientClosed, kClientSlot);
      end_client_attempt(true);
      break;
    default:
      break;
  }
}

}  // namespace

platform::LResult control_procedure(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                    platform::LParam lparam) {
  const Socket socket = Socket(wparam);
  const int32_t event = platform::select_event(lparam);
  const int32_t error = platform::select_error(lparam);
  if (message == kServerMessage) {
    if (socket == state().listener)
      listener_event(event);
    else
      server_event(socket, event, error);
    return 1;
  }
  if (message == kClientMessage) {
    client_event(socket, event, error);
    return 1;
  }
  if (message == platform::kMsgTimer && wparam == kWatchTimer) {
    watch_callers();
    return 0;
  }
  return platform::default_window_proc(window, message, wparam, lparam);
}

}  // namespace corvane::netdrv

extern "C" intptr_t TCP_IP_PROC(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return corvane::netdrv::control_procedure(static_cast<corvane::platform::Hwnd>(window), message, wparam,
                                            lparam);
}
