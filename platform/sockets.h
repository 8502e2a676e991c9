// Sockets: the system's socket library over BSD sockets, IPv4.
//
// The entry points keep the socket library's contract: handles of their own
// (never reused, so a stale handle is refused instead of reaching another
// descriptor), -1 / kInvalidSocket on failure with the reason in a per-thread
// last error that uses the Windows socket numbers (socket_errors.h), option
// levels and names in the library's numbering, sends that never raise
// SIGPIPE, and the asynchronous-select notifications delivered as window
// messages on the window's own thread (message_loop.h).
//
// The same functions are registered with the library loader as the built-in
// library "WSOCK32.DLL", under the 28 names drivers look up, so a driver binds
// them by name and tests can make the load fail or hide one name.
//
// Blocking use (the telnet server's threads): a socket is blocking until it
// is selected for notifications or switched with FIONBIO; closing it from
// another thread wakes a call blocked on it.
#pragma once
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

#include "platform/message_loop.h"

namespace corvane::platform {

using Socket = uintptr_t;
constexpr Socket kInvalidSocket = ~Socket(0);
constexpr int32_t kSocketError = -1;

// The name the loader knows the library by.
constexpr const char kSocketLibraryName[] = "WSOCK32.DLL";

// What start-up reports.
struct SocketLibraryData {
  uint16_t version = 0;
  uint16_t high_version = 0;
  char description[257] = {};
  char system_status[129] = {};
  uint16_t max_sockets = 0;
  uint16_t max_udp_datagram = 0;
  char* vendor_info = nullptr;
};

// Socket sets of select(): a count and the handles, as the library has them.
constexpr int kSocketSetSize = 64;
struct SocketSet {
  uint32_t count = 0;
  Socket sockets[kSocketSetSize] = {};
};
bool socket_set_contains(const SocketSet& set, Socket s);
void socket_set_add(SocketSet& set, Socket s);

// Notification events of the asynchronous select. The message's first value
// is the socket, the second the event in its low 16 bits and the error
// number in its high 16 bits.
constexpr int32_t kEventRead = 1;
constexpr int32_t kEventWrite = 2;
constexpr int32_t kEventOob = 4;
constexpr int32_t kEventAccept = 8;
constexpr int32_t kEventConnect = 16;
constexpr int32_t kEventClose = 32;
inline LParam select_lparam(int32_t event, int32_t error) {
  return LParam((uint32_t(error) << 16) | (uint32_t(event) & 0xffff));
}
inline int32_t select_event(LParam lparam) { return int32_t(uint32_t(lparam) & 0xffff); }
inline int32_t select_error(LParam lparam) { return int32_t((uint32_t(lparam) >> 16) & 0xffff); }
// True when the message is one the asynchronous select posted: its first
// value is a socket still selected with that window and message. Ask before
// dispatching it (its procedure may close the socket).
bool is_socket_notice(const Message& m);

// Option levels and names in the library's numbering.
constexpr int32_t kSolSocket = 0xffff;
constexpr int32_t kSoReuseAddr = 0x0004;
constexpr int32_t kSoKeepAlive = 0x0008;
constexpr int32_t kSoBroadcast = 0x0020;
constexpr int32_t kSoLinger = 0x0080;
constexpr int32_t kSoDontLinger = int32_t(~0x0080u);
constexpr int32_t kSoOobInline = 0x0100;
constexpr int32_t kSoSndBuf = 0x1001;
constexpr int32_t kSoRcvBuf = 0x1002;
constexpr int32_t kSoSndTimeo = 0x1005;
constexpr int32_t kSoRcvTimeo = 0x1006;
constexpr int32_t kSoError = 0x1007;
constexpr int32_t kSoType = 0x1008;
constexpr int32_t kIpProtoTcp = 6;
constexpr int32_t kTcpNoDelay = 0x0001;

// ioctlsocket commands.
constexpr int32_t kFionbio = int32_t(0x8004667Eu);
constexpr int32_t kFionread = int32_t(0x4004667Fu);
constexpr int32_t kSiocAtMark = int32_t(0x40047307u);

// shutdown directions.
constexpr int32_t kShutReceive = 0;
constexpr int32_t kShutSend = 1;
constexpr int32_t kShutBoth = 2;

// Name-resolution errors (beyond socket_errors.h).
constexpr int32_t kWsaHostNotFound = 11001;
constexpr int32_t kWsaTryAgain = 11002;
constexpr int32_t kWsaNoRecovery = 11003;
constexpr int32_t kWsaNoData = 11004;
constexpr int32_t kWsaVersionNotSupported = 10092;

// The entry points. Lengths are 32-bit, addresses are the system's own
// sockaddr and hostent.
int32_t ws_startup(uint16_t version, SocketLibraryData* data);
int32_t ws_cleanup();
int32_t ws_async_select(Socket s, Hwnd window, uint32_t message, int32_t events);
Socket ws_accept(Socket s, sockaddr* address, int32_t* length);
int32_t ws_bind(Socket s, const sockaddr* address, int32_t length);
int32_t ws_closesocket(Socket s);
int32_t ws_connect(Socket s, const sockaddr* address, int32_t length);
int32_t ws_ioctlsocket(Socket s, int32_t command, uint32_t* argument);
int32_t ws_getpeername(Socket s, sockaddr* address, int32_t* length);
int32_t ws_getsockname(Socket s, sockaddr* address, int32_t* length);
int32_t ws_getsockopt(Socket s, int32_t level, int32_t option, char* value, int32_t* length);
uint32_t ws_htonl(uint32_t value);
uint16_t ws_htons(uint16_t value);
uint32_t ws_inet_addr(const char* text);
char* ws_inet_ntoa(in_addr address);  // per-thread buffer
int32_t ws_listen(Socket s, int32_t backlog);
uint32_t ws_ntohl(uint32_t value);
uint16_t ws_ntohs(uint16_t value);
int32_t ws_recv(Socket s, char* buffer, int32_t length, int32_t flags);
int32_t ws_recvfrom(Socket s, char* buffer, int32_t length, int32_t flags, sockaddr* from,
                    int32_t* from_length);
int32_t ws_select(int32_t ignored, SocketSet* readable, SocketSet* writable, SocketSet* failed,
                  const timeval* timeout);
int32_t ws_send(Socket s, const char* buffer, int32_t length, int32_t flags);
int32_t ws_sendto(Socket s, const char* buffer, int32_t length, int32_t flags, const sockaddr* to,
                  int32_t to_length);
int32_t ws_setsockopt(Socket s, int32_t level, int32_t option, const char* value, int32_t length);
int32_t ws_shutdown(Socket s, int32_t how);
Socket ws_socket(int32_t family, int32_t type, int32_t protocol);
int32_t ws_get_last_error();
hostent* ws_gethostbyname(const char* name);  // per-thread result, IPv4 addresses

void ws_set_last_error(int32_t error);
// How many start-ups are not yet cleaned up.
int32_t ws_startup_count();
// The descriptor behind a handle, -1 for none (for callers that poll it).
int socket_descriptor(Socket s);

// The 28 names drivers look up, in their order, and the lookup the loader
// calls for "WSOCK32.DLL".
extern const char* const kSocketEntryNames[28];
void* socket_library_symbol(const char* name);

}  // namespace corvane::platform
