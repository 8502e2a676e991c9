// The socket library as the link driver binds it: "WSOCK32.DLL" loaded by
// name with all 28 entry points looked up, and small helpers over them.
#pragma once
#include "platform/library_loader.h"
#include "platform/sockets.h"

namespace corvane::netdrv {

struct SocketLibrary {
  platform::LibraryHandle handle = nullptr;
  decltype(&platform::ws_startup) WSAStartup = nullptr;
  decltype(&platform::ws_cleanup) WSACleanup = nullptr;
  decltype(&platform::ws_async_select) WSAAsyncSelect = nullptr;
  decltype(&platform::ws_accept) accept = nullptr;
  decltype(&platform::ws_bind) bind = nullptr;
  decltype(&platform::ws_closesocket) closesocket = nullptr;
  decltype(&platform::ws_connect) connect = nullptr;
  decltype(&platform::ws_ioctlsocket) ioctlsocket = nullptr;
  decltype(&platform::ws_getpeername) getpeername = nullptr;
  decltype(&platform::ws_getsockname) getsockname = nullptr;
  decltype(&platform::ws_getsockopt) getsockopt = nullptr;
  // The byte-order entries are named apart: the C library makes their own
  // names macros.
  decltype(&platform::ws_htonl) htonl_entry = nullptr;
  decltype(&platform::ws_htons) htons_entry = nullptr;
  decltype(&platform::ws_inet_addr) inet_addr = nullptr;
  decltype(&platform::ws_inet_ntoa) inet_ntoa = nullptr;
  decltype(&platform::ws_listen) listen = nullptr;
  decltype(&platform::ws_ntohl) ntohl_entry = nullptr;
  decltype(&platform::ws_ntohs) ntohs_entry = nullptr;
  decltype(&platform::ws_recv) recv = nullptr;
  decltype(&platform::ws_recvfrom) recvfrom = nullptr;
  decltype(&platform::ws_select) select = nullptr;
  decltype(&platform::ws_send) send = nullptr;
  decltype(&platform::ws_sendto) sendto = nullptr;
  decltype(&platform::ws_setsockopt) setsockopt = nullptr;
  decltype(&platform::ws_shutdown) shutdown = nullptr;
  decltype(&platform::ws_socket) socket = nullptr;
  decltype(&platform::ws_get_last_error) WSAGetLastError = nullptr;
  decltype(&platform::ws_gethostbyname) gethostbyname = nullptr;

  // Binding starts over; when the library cannot be loaded or lacks any
  // entry, nothing is bound and the answer is false.
  bool load(const void* near_address);
  // Releases the library; entries bound earlier stay (they belong to the
  // platform) so sockets still open can be closed.
  void unload();
  bool bound() const { return closesocket != nullptr; }

  // Helpers that tolerate a library that was never bound.
  int32_t last_error() const { return WSAGetLastError ? WSAGetLastError() : 0; }
  void close(platform::Socket s) const;
  // Sets an option with the 2-byte value the driver always passes.
  void set_flag(platform::Socket s, int32_t level, int32_t option, int16_t value) const;
  // Peer address, most significant byte first; false when unreadable.
  bool peer_address(platform::Socket s, unsigned char out[4]) const;
};

}  // namespace corvane::netdrv
