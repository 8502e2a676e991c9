// Making the server's listening socket and starting the client's outgoing
// connection.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "netdrv/connection.h"
#include "netdrv/link_state.h"
#include "netdrv/net_log.h"
#include "platform/message_box.h"
#include "platform/socket_errors.h"

namespace corvane::netdrv {
namespace {

constexpr char kDottedPattern[] = "%d.%d.%d.%d";

sockaddr_in address_of(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = state().library.htons_entry(port);
  a.sin_addr.s_addr = ip;
  return a;
}

const sockaddr* as_sockaddr(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

bool only_digits_and_dots(const std::string& text) {
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

// The listener's status changes; a failure is logged only when it is new,
// since every poll of a ready port tries again.
void listener_failed(int slot, const char* pattern, int32_t status, int32_t error) {
  NetState& st = state();
  if (status == 0) status = -platform::kWSAEINVAL;  // a failure without an error is still one
  if (st.listener_status == status) return;
  // The stored status is negative for a failure and the bound port number after a success, so a
  // success between two equal failures lets the second one be logged again.
  st.listener_status = status;
  if (pattern) log_port_error(pattern, slot, error);
}

// The error is read first, since the shutdown and close calls after it may set their own; the
// listener is cleared so close_listener never touches the closed socket.
void give_up_listener(Socket s, bool shut_down, int slot, const char* pattern) {
  const SocketLibrary& lib = state().library;
  const int32_t error = lib.last_error();
  if (shut_down) lib.shutdown(s, platform::kShutSend);
  lib.close(s);
  state().listener = kInvalidSocket;
  listener_failed(slot, pattern, -error, error);
}

// Shows the box, clears the address text so the next request starts empty, and gives connect_out's
// failure value.
int32_t refuse(const char* box_text) {
  platform::message_box(nullptr, box_text, kQuillportCaption, platform::BoxIcon::Error);
  clear_address_text();
  return -1;
}

}  // namespace

void close_listener() {
  NetState& st = state();
  // Both the invalid socket and 0 count as no listener, so nothing is shut down or closed.
  if (st.listener == kInvalidSocket || st.listener == 0) return;
  st.library.shutdown(st.listener, platform::kShutSend);
  st.library.close(st.listener);
  st.listener = kInvalidSocket;
  st.listener_status = NETWORK_LISTENER_NOT_LISTENING;
}

void listener_cannot_start() { state().listener_status = NETWORK_LISTENER_CANNOT_START; }

bool open_listener(int slot) {
  NetState& st = state();
  const SocketLibrary& lib = st.library;
  // A listener left from an earlier arming would hold the port: one
  // listening socket at a time.
  close_listener();
  // No socket is made: the status alone records that the configured port cannot be used.
  if (st.tcp_port_bad) {
    // Logged with its value at the start-up.
    listener_failed(slot, nullptr, NETWORK_LISTENER_BAD_SETTING, 0);
    return false;
  }
  Socket s = lib.socket(AF_INET, SOCK_STREAM, 0);
  if (s == kInvalidSocket) {
    const int32_t error = lib.last_error();
    listener_failed(slot, kLogListenerSocket, -error, error);
    return false;
  }
  // Stored before bind, so a later close_listener finds it once it is listening.
  st.listener = s;
  // Address reuse lets a new arming bind the port while sockets of earlier connections on it still
  // linger.
  lib.set_flag(s, platform::kSolSocket, platform::kSoReuseAddr, 1);
  sockaddr_in any = address_of(INADDR_ANY, st.tcp_port);
  if (lib.bind(s, as_sockaddr(any), sizeof any) != 0) {
    give_up_listener(s, false, slot, kLogBind);
    return false;
  }
  // In chameleon mode accept_caller closes the listener after its one caller, and the backlog is
  // chosen separately.
  if (lib.listen(s, st.chameleon ? kChameleonBacklog : kListenBacklog) != 0) {
    give_up_listener(s, true, slot, kLogListen);
    return false;
  }
  // Accept and close events come to the control window as kServerMessage, and control_procedure
  // sends them to listener_event because the socket matches state().listener.
  if (lib.WSAAsyncSelect(s, st.control_window, kServerMessage, platform::kEventAccept | platform::kEventClose) != 0) {
    give_up_listener(s, true, slot, kLogAsyncSelect);
    return false;
  }
  // Cleared only on full success, so a failed arming is tried again at the next poll.
  st.listener_needed = false;
  sockaddr_in bound{};
  int32_t length = sizeof bound;
  // The status becomes the port really bound, or the configured port when getsockname fails.
  st.listener_status = lib.getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) == 0
                           ? int32_t(lib.ntohs_entry(bound.sin_port))
                           : int32_t(st.tcp_port);
  return true;
}

int32_t connect_out(int32_t port) {
  NetState& st = state();
  const SocketLibrary& lib = st.library;
  Slot& c = st.slots[kClientSlot];
  // end_client_attempt clears the flag, so every new attempt after a failed or closed one starts
  // the library again.
  if (!c.library_started) {
    platform::SocketLibraryData data;
    lib.WSAStartup(kSocketVersion, &data);
  }
  c.library_started = 1;

  std::string text = address_text();
  // A name is resolved, and its first address is written into st.address as four dotted bytes,
  // which address_text then returns for inet_addr.
  if (!only_digits_and_dots(text)) {
    hostent* host = lib.gethostbyname(text.c_str());
    if (!host || !host->h_addr_list || !host->h_addr_list[0]) return refuse(kBoxNotResolved);
    const auto* b = reinterpret_cast<const unsigned char*>(host->h_addr_list[0]);
    std::snprintf(st.address, sizeof st.address, kDottedPattern, b[0], b[1], b[2], b[3]);
    text = address_text();
  }
  const uint32_t ip = lib.inet_addr(text.c_str());
  if (ip == INADDR_NONE) return refuse(kBoxNotValid);

  // The port is checked after the address, so an unresolved or invalid address gets its box first.
  if (st.tcp_port_bad) {
    log_port(kLogConnectBadPort, port);
    clear_address_text();
    return -1;
  }
  Socket s = lib.socket(AF_INET, SOCK_STREAM, 0);
  if (s == kInvalidSocket) {
    log_port_socket_error(kLogCreateSocket, port);
    clear_address_text();
    return -1;
  }
  c.socket = s;
  // Any local address and port 0: the system picks the local port.
  sockaddr_in local = address_of(INADDR_ANY, 0);
  if (lib.bind(s, as_sockaddr(local), sizeof local) != 0) {
    const int32_t error = lib.last_error();
    lib.close(s);
    c.socket = kInvalidSocket;
    log_port_error(kLogBind, port, error);
    clear_address_text();
    return -1;
  }
  // The events are selected before connect, so the end of a non-blocking connect reaches
  // client_event as kEventConnect.
  const int32_t events = platform::kEventRead | platform::kEventWrite | platform::kEventConnect | platform::kEventClose;
  if (lib.WSAAsyncSelect(s, st.control_window, kClientMessage, events) != 0) {
    log_port_socket_error(kLogAsyncSelect, port);
    clear_address_text();
    lib.close(s);
    c.socket = kInvalidSocket;
    return -1;
  }
  sockaddr_in server = address_of(ip, st.tcp_port);
  // WSAEWOULDBLOCK is the usual answer of a non-blocking connect, whose result comes later as
  // kEventConnect; any other error ends the attempt here.
  if (lib.connect(s, as_sockaddr(server), sizeof server) != 0) {
    const int32_t error = lib.last_error();
    if (error != platform::kWSAEWOULDBLOCK) {
      lib.shutdown(s, platform::kShutSend);
      lib.close(s);
      c.socket = kInvalidSocket;
      clear_address_text();
      log_port_error(kLogConnect, port, error);
      return -1;
    }
  }
  lib.set_flag(s, platform::kSolSocket, platform::kSoDontLinger, 0);
  // Out-of-band data is read inline with the normal stream.
  lib.set_flag(s, platform::kSolSocket, platform::kSoOobInline, 1);
  // The slot is marked arrived, not accepted: client_event moves it to kAccepted once the connect
  // completes without error.
  c.in_use = 1;
  c.link_state = kArrived;
  c.socket_link = 1;
  c.active = 1;
  clear_address_text();
  return kClientSlot;
}

}  // namespace corvane::netdrv
