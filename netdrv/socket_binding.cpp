// Binding the socket library "WSOCK32.DLL" by name.
#include "netdrv/socket_binding.h"

#include <cstring>

namespace corvane::netdrv {
namespace {

// The library is found by this name alone, through platform::load_library with the caller's
// address.
constexpr char kSocketLibrary[] = "WSOCK32.DLL";

// Stores the looked-up address in the slot, cast to the slot's function pointer type; on a missing
// name the slot keeps what it held (nullptr in a fresh SocketLibrary) and the answer is false.
template <typename F>
bool bind_entry(platform::LibraryHandle lib, const char* name, F* slot) {
  void* address = platform::find_symbol(lib, name);
  if (!address) return false;
  *slot = reinterpret_cast<F>(address);
  return true;
}

}  // namespace

bool SocketLibrary::load(const void* near_address) {
  platform::LibraryHandle lib = platform::load_library(kSocketLibrary, near_address);
  if (!lib) return false;
  // The entries are gathered in a local copy, so a load that fails leaves this object and its
  // earlier binding untouched.
  SocketLibrary bound;
  bound.handle = lib;
  // All 28 must be there for the library to count as available.
  const bool all =
      bind_entry(lib, "WSAStartup", &bound.WSAStartup) & bind_entry(lib, "WSACleanup", &bound.WSACleanup) &
      bind_entry(lib, "WSAAsyncSelect", &bound.WSAAsyncSelect) & bind_entry(lib, "accept", &bound.accept) &
      bind_entry(lib, "bind", &bound.bind) & bind_entry(lib, "closesocket", &bound.closesocket) &
      bind_entry(lib, "connect", &bound.connect) & bind_entry(lib, "ioctlsocket", &bound.ioctlsocket) &
      bind_entry(lib, "getpeername", &bound.getpeername) & bind_entry(lib, "getsockname", &bound.getsockname) &
      bind_entry(lib, "getsockopt", &bound.getsockopt) & bind_entry(lib, "htonl", &bound.htonl_entry) &
      bind_entry(lib, "htons", &bound.htons_entry) & bind_entry(lib, "inet_addr", &bound.inet_addr) &
      bind_entry(lib, "inet_ntoa", &bound.inet_ntoa) & bind_entry(lib, "listen", &bound.listen) &
      bind_entry(lib, "ntohl", &bound.ntohl_entry) & bind_entry(lib, "ntohs", &bound.ntohs_entry) &
      bind_entry(lib, "recv", &bound.recv) & bind_entry(lib, "recvfrom", &bound.recvfrom) &
      bind_entry(lib, "select", &bound.select) & bind_entry(lib, "send", &bound.send) &
      bind_entry(lib, "sendto", &bound.sendto) & bind_entry(lib, "setsockopt", &bound.setsockopt) &
      bind_entry(lib, "shutdown", &bound.shutdown) & bind_entry(lib, "socket", &bound.socket) &
      bind_entry(lib, "WSAGetLastError", &bound.WSAGetLastError) &
      bind_entry(lib, "gethostbyname", &bound.gethostbyname);
  // The lookups are joined with & rather than &&, so every name is looked up even after one is
  // missing; any miss releases only this new handle.
  if (!all) {
    platform::free_library(lib);
    return false;
  }
  // The handle of an earlier load is released before it is overwritten, so only the newest handle
  // stays held.
  unload();
  *this = bound;
  return true;
}

void SocketLibrary::unload() {
  if (handle) platform::free_library(handle);
  // Cleared so that a second unload frees nothing; the entry pointers are left as they are.
  handle = nullptr;
}

void SocketLibrary::close(platform::Socket s) const {
  // Both the invalid value and 0 count as no socket, so every slot and the listener can be passed
  // whether or not each was ever opened.
  if (closesocket && s != platform::kInvalidSocket && s != 0) closesocket(s);
}

void SocketLibrary::set_flag(platform::Socket s, int32_t level, int32_t option, int16_t value) const {
  // The value goes by address with its size of 2 bytes; the call's result is not looked at.
  if (setsockopt) setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof value);
}

bool SocketLibrary::peer_address(platform::Socket s, unsigned char out[4]) const {
  if (!getpeername) return false;
  sockaddr_in peer{};
  int32_t length = sizeof peer;
  // length is passed in as the buffer size; any nonzero answer counts as unreadable.
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  std::memcpy(out, &peer.sin_addr.s_addr, 4);  // network order: most significant first
  return true;
}

}  // namespace corvane::netdrv
