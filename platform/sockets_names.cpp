// Addresses and names of the socket library (byte order, dotted texts, host
// lookup through getaddrinfo, IPv4), and the library's registration with the
// loader as "WSOCK32.DLL" under its 28 entry names.
#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "platform/library_loader.h"
#include "platform/socket_errors.h"
#include "platform/sockets.h"

namespace corvane::platform {

// The library's byte order is network order, so each conversion maps straight onto the system's;
// on a little-endian host htons(0x1234) gives 0x3412.
uint32_t ws_htonl(uint32_t value) { return htonl(value); }
uint16_t ws_htons(uint16_t value) { return htons(value); }
uint32_t ws_ntohl(uint32_t value) { return ntohl(value); }
uint16_t ws_ntohs(uint16_t value) { return ntohs(value); }

uint32_t ws_inet_addr(const char* text) {
  if (!text) return INADDR_NONE;
  in_addr address{};
  if (inet_aton(text, &address) == 0) return INADDR_NONE;
  return address.s_addr;
}

char* ws_inet_ntoa(in_addr address) {
  thread_local char text[16];
  const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

namespace {

// Caps the addresses copied into one answer; further results of getaddrinfo are dropped.
constexpr int kMostAddresses = 16;

// One thread's answer of gethostbyname, valid until its next call.
struct HostAnswer {
  hostent entry{};
  char name[256] = {};
  // Only the terminating null pointer: no aliases are reported.
  char* aliases[1] = {nullptr};
  in_addr addresses[kMostAddresses] = {};
  // One slot more than the addresses, so the list always ends in a null pointer even when all 16
  // are filled.
  char* address_list[kMostAddresses + 1] = {};
};

// Maps getaddrinfo's failures to the library's lookup errors; anything unlisted, including a zero
// code with no result, becomes no-recovery.
int32_t lookup_error(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_ADDRFAMILY:
      return kWsaHostNotFound;
    case EAI_AGAIN:
      return kWsaTryAgain;
    default:
      return kWsaNoRecovery;
  }
}

}  // namespace

// Asks getaddrinfo for IPv4 stream results with the canonical name, copies up to 16 distinct
// addresses into the calling thread's answer and frees the system list before returning.
hostent* ws_gethostbyname(const char* name) {
  if (!name) {
    ws_set_last_error(kWSAEFAULT);
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &found);
  if (rc != 0 || !found) {
    ws_set_last_error(lookup_error(rc));
    if (found) freeaddrinfo(found);
    return nullptr;
  }
  thread_local HostAnswer answer;
  // The reset zeroes every array, so the name stays terminated after strncpy copies at most 255
  // bytes, and no address from an earlier call stays in the list.
  answer = HostAnswer{};
  // Only the first result carries the canonical name; without one the name asked for is reported.
  const char* canonical = found->ai_canonname ? found->ai_canonname : name;
  std::strncpy(answer.name, canonical, sizeof answer.name - 1);
  int n = 0;
  for (addrinfo* a = found; a && n < kMostAddresses; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    in_addr address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    bool seen = false;
    for (int i = 0; i < n; ++i) seen = seen || answer.addresses[i].s_addr == address.s_addr;
    if (seen) continue;
    answer.addresses[n] = address;
    answer.address_list[n] = reinterpret_cast<char*>(&answer.addresses[n]);
    ++n;
  }
  freeaddrinfo(found);
  // A name that resolved only to non-IPv4 results is reported as having no data.
  if (n == 0) {
    ws_set_last_error(kWsaNoData);
    return nullptr;
  }
  answer.entry.h_name = answer.name;
  answer.entry.h_aliases = answer.aliases;
  answer.entry.h_addrtype = AF_INET;
  answer.entry.h_length = 4;
  answer.entry.h_addr_list = answer.address_list;
  return &answer.entry;
}

// ---- the library as the loader sees it ------------------------------------

const char* const kSocketEntryNames[28] = {
    "WSAStartup", "WSACleanup", "WSAAsyncSelect", "accept",      "bind",        "closesocket",
    "connect",    "ioctlsocket", "getpeername",   "getsockname", "getsockopt",  "htonl",
    "htons",      "inet_addr",  "inet_ntoa",      "listen",      "ntohl",       "ntohs",
    "recv",       "recvfrom",   "select",         "send",        "sendto",      "setsockopt",
    "shutdown",   "socket",     "WSAGetLastError", "gethostbyname"};

namespace {

template <typename F>
void* entry(F* function) {
  return reinterpret_cast<void*>(function);
}

struct NamedEntry {
  const char* name;
  void* address;
};

}  // namespace

// Finds an entry name by case-sensitive comparison through the table; a null or unknown name gives
// nullptr.
void* socket_library_symbol(const char* name) {
  static const NamedEntry kEntries[] = {
      {"WSAStartup", entry(&ws_startup)},       {"WSACleanup", entry(&ws_cleanup)},
      {"WSAAsyncSelect", entry(&ws_async_select)}, {"accept", entry(&ws_accept)},
      {"bind", entry(&ws_bind)},                {"closesocket", entry(&ws_closesocket)},
      {"connect", entry(&ws_connect)},          {"ioctlsocket", entry(&ws_ioctlsocket)},
      {"getpeername", entry(&ws_getpeername)},  {"getsockname", entry(&ws_getsockname)},
      {"getsockopt", entry(&ws_getsockopt)},    {"htonl", entry(&ws_htonl)},
      {"htons", entry(&ws_htons)},              {"inet_addr", entry(&ws_inet_addr)},
      {"inet_ntoa", entry(&ws_inet_ntoa)},      {"listen", entry(&ws_listen)},
      {"ntohl", entry(&ws_ntohl)},              {"ntohs", entry(&ws_ntohs)},
      {"recv", entry(&ws_recv)},                {"recvfrom", entry(&ws_recvfrom)},
      {"select", entry(&ws_select)},            {"send", entry(&ws_send)},
      {"sendto", entry(&ws_sendto)},            {"setsockopt", entry(&ws_setsockopt)},
      {"shutdown", entry(&ws_shutdown)},        {"socket", entry(&ws_socket)},
      {"WSAGetLastError", entry(&ws_get_last_error)}, {"gethostbyname", entry(&ws_gethostbyname)},
  };
  if (!name) return nullptr;
  for (const NamedEntry& e : kEntries)
    if (std::strcmp(e.name, name) == 0) return e.address;
  return nullptr;
}

namespace {
// Initialising this variable registers the library with the loader, so linking this file in is
// enough to make the library loadable.
[[maybe_unused]] const bool g_registered =
    (register_builtin_library(kSocketLibraryName, &socket_library_symbol), true);
}  // namespace

}  // namespace corvane::platform
