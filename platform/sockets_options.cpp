// Socket options, ioctlsocket and the socket's own and peer addresses, with
// the library's option numbering translated to the system's.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/socket_errors.h"
#include "platform/sockets_internal.h"

namespace corvane::platform {

using socket_detail::SocketEntry;
using socket_detail::table_mutex;

namespace {

// How a value crosses between library and system: Flag as 0 or 1, Int unchanged, Linger through
// the two-field record, DontLinger as the inverse view of SO_LINGER, TimeoutMs as milliseconds
// against a timeval, Error only readable.
enum class Kind { Flag, Int, Linger, DontLinger, TimeoutMs, Error };

struct OptionMap {
  int32_t level;
  int32_t option;
  int system_level;
  int system_option;
  Kind kind;
};

// Options missing from this table fail with WSAENOPROTOOPT; SO_LINGER appears twice because the
// library exposes it both as linger and as don't-linger.
constexpr OptionMap kOptions[] = {
    {kSolSocket, kSoReuseAddr, SOL_SOCKET, SO_REUSEADDR, Kind::Flag},
    {kSolSocket, kSoKeepAlive, SOL_SOCKET, SO_KEEPALIVE, Kind::Flag},
    {kSolSocket, kSoBroadcast, SOL_SOCKET, SO_BROADCAST, Kind::Flag},
    {kSolSocket, kSoOobInline, SOL_SOCKET, SO_OOBINLINE, Kind::Flag},
    {kSolSocket, kSoLinger, SOL_SOCKET, SO_LINGER, Kind::Linger},
    {kSolSocket, kSoDontLinger, SOL_SOCKET, SO_LINGER, Kind::DontLinger},
    {kSolSocket, kSoSndBuf, SOL_SOCKET, SO_SNDBUF, Kind::Int},
    {kSolSocket, kSoRcvBuf, SOL_SOCKET, SO_RCVBUF, Kind::Int},
    {kSolSocket, kSoSndTimeo, SOL_SOCKET, SO_SNDTIMEO, Kind::TimeoutMs},
    {kSolSocket, kSoRcvTimeo, SOL_SOCKET, SO_RCVTIMEO, Kind::TimeoutMs},
    {kSolSocket, kSoError, SOL_SOCKET, SO_ERROR, Kind::Error},
    {kSolSocket, kSoType, SOL_SOCKET, SO_TYPE, Kind::Int},
    {kIpProtoTcp, kTcpNoDelay, IPPROTO_TCP, TCP_NODELAY, Kind::Flag},
};

const OptionMap* find_option(int32_t level, int32_t option) {
  for (const OptionMap& m : kOptions)
    if (m.level == level && m.option == option) return &m;
  return nullptr;
}

// Records the error for WSAGetLastError and returns the library's failure value, so callers can
// write return fail(code).
int32_t fail(int32_t error) {
  ws_set_last_error(error);
  return kSocketError;
}

// The table lock is held only for the lookup; the returned shared pointer keeps the descriptor
// open for the rest of the call even if the socket is closed meanwhile.
std::shared_ptr<SocketEntry> acquire(Socket s) {
  std::lock_guard<std::mutex> lock(table_mutex());
  return socket_detail::find_entry_locked(s);
}

// Option values come as 1, 2 or 4 bytes (the library takes a short BOOL).
bool read_value(const char* value, int32_t length, int32_t* out) {
  if (!value) return false;
  switch (length) {
    // A 1-byte value is sign-extended, so 0xFF reads as -1, which a Flag still takes as on.
    case 1: *out = int8_t(value[0]); return true;
    case 2: { int16_t v; std::memcpy(&v, value, 2); *out = v; return true; }
    default:
      // Lengths of 3 or less are refused; a longer buffer gives only its first 4 bytes.
      if (length < 4) return false;
      std::memcpy(out, value, 4);
      return true;
  }
}

// Writes at most 4 bytes of v in memory order and reports how many; a 2-byte buffer on a
// little-endian host receives the low half.
int32_t write_value(char* value, int32_t* length, int32_t v) {
  if (!value || !length || *length <= 0) return fail(kWSAEFAULT);
  const int32_t n = std::min<int32_t>(*length, 4);
  std::memcpy(value, &v, size_t(n));
  *length = n;
  return 0;
}

// The library's linger record: two 16-bit fields.
struct LibraryLinger {
  uint16_t on;
  uint16_t seconds;
};

}  // namespace

// The Error kind is read-only, so setting it is refused as an unknown option.
int32_t ws_setsockopt(Socket s, int32_t level, int32_t option, const char* value, int32_t length) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  const OptionMap* m = find_option(level, option);
  if (!m || m->kind == Kind::Error) return fail(kWSAENOPROTOOPT);
  int rc = 0;
  switch (m->kind) {
    case Kind::Flag:
    case Kind::Int: {
      int32_t v;
      if (!read_value(value, length, &v)) return fail(kWSAEFAULT);
      // Flags are normalised: a value of 5 turns the option on as 1.
      int system_value = m->kind == Kind::Flag ? (v != 0) : v;
      rc = ::setsockopt(e->fd, m->system_level, m->system_option, &system_value, sizeof system_value);
      break;
    }
    case Kind::Linger: {
      if (!value || length < int32_t(sizeof(LibraryLinger))) return fail(kWSAEFAULT);
      LibraryLinger l;
      std::memcpy(&l, value, sizeof l);
      // For example the record {1, 30} turns on a 30-second linger.
      linger system_linger{l.on != 0, l.seconds};
      rc = ::setsockopt(e->fd, SOL_SOCKET, SO_LINGER, &system_linger, sizeof system_linger);
      break;
    }
    case Kind::DontLinger: {
      // Either value leaves closing graceful and in the background: a close
      // that resets the connection or blocks the caller would lose data or
      // hang a window thread.
      int32_t v;
      if (!read_value(value, length, &v)) return fail(kWSAEFAULT);
      // Linger is switched off whatever value was given.
      linger system_linger{0, 0};
      rc = ::setsockopt(e->fd, SOL_SOCKET, SO_LINGER, &system_linger, sizeof system_linger);
      break;
    }
    case Kind::TimeoutMs: {
      int32_t ms;
      if (!read_value(value, length, &ms)) return fail(kWSAEFAULT);
      // For example 2500 ms becomes 2 seconds and 500000 microseconds; 0 leaves the socket with no
      // time-out.
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      rc = ::setsockopt(e->fd, SOL_SOCKET, m->system_option, &tv, sizeof tv);
      break;
    }
    case Kind::Error:
      break;
  }
  // errno still holds the failure of the setsockopt just made.
  return rc == 0 ? 0 : fail(socket_error_from_errno(errno));
}

int32_t ws_getsockopt(Socket s, int32_t level, int32_t option, char* value, int32_t* length) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  const OptionMap* m = find_option(level, option);
  if (!m) return fail(kWSAENOPROTOOPT);
  switch (m->kind) {
    case Kind::Flag:
    case Kind::Int:
    case Kind::Error: {
      int v = 0;
      socklen_t n = sizeof v;
      if (::getsockopt(e->fd, m->system_level, m->system_option, &v, &n) != 0)
        return fail(socket_error_from_errno(errno));
      if (m->kind == Kind::Flag) v = v != 0;
      // The system's pending error comes back in the library's numbering; reading SO_ERROR also
      // clears it.
      if (m->kind == Kind::Error) v = v ? socket_error_from_errno(v) : 0;
      return write_value(value, length, v);
    }
    case Kind::Linger:
    case Kind::DontLinger: {
      linger l{};
      socklen_t n = sizeof l;
      if (::getsockopt(e->fd, SOL_SOCKET, SO_LINGER, &l, &n) != 0)
        return fail(socket_error_from_errno(errno));
      // Don't-linger reads as the inverse: 1 when linger is off, 0 when it is on.
      if (m->kind == Kind::DontLinger) return write_value(value, length, l.l_onoff ? 0 : 1);
      if (!value || !length || *length < int32_t(sizeof(LibraryLinger))) return fail(kWSAEFAULT);
      // The system's linger time is cut to the record's 16-bit field.
      LibraryLinger out{uint16_t(l.l_onoff != 0), uint16_t(l.l_linger)};
      std::memcpy(value, &out, sizeof out);
      *length = sizeof out;
      return 0;
    }
    case Kind::TimeoutMs: {
      timeval tv{};
      socklen_t n = sizeof tv;
      if (::getsockopt(e->fd, SOL_SOCKET, m->system_option, &tv, &n) != 0)
        return fail(socket_error_from_errno(errno));
      // Read back in milliseconds: 2 seconds and 500000 microseconds give 2500.
      return write_value(value, length, int32_t(tv.tv_sec * 1000 + tv.tv_usec / 1000));
    }
  }
  // Every kind returns above, so only a value outside the enumeration reaches this.
  return fail(kWSAENOPROTOOPT);
}

int32_t ws_ioctlsocket(Socket s, int32_t command, uint32_t* argument) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  if (!argument) return fail(kWSAEFAULT);
  if (command == kFionbio) {
    // The lock makes the check of the selection and the change of mode one step against a
    // concurrent WSAAsyncSelect.
    std::lock_guard<std::mutex> lock(table_mutex());
    // A socket selected for notifications stays non-blocking.
    if (*argument == 0 && e->requested) return fail(kWSAEINVAL);
    const int flags = fcntl(e->fd, F_GETFL);
    const int wanted = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // On failure neither the descriptor's mode nor the nonblocking field changes.
    if (flags < 0 || fcntl(e->fd, F_SETFL, wanted) != 0) return fail(socket_error_from_errno(errno));
    e->nonblocking = *argument != 0;
    return 0;
  }
  if (command == kFionread) {
    int n = 0;
    if (ioctl(e->fd, FIONREAD, &n) != 0) return fail(socket_error_from_errno(errno));
    *argument = uint32_t(n);
    return 0;
  }
  if (command == kSiocAtMark) {
    int at_mark = 0;
    if (ioctl(e->fd, SIOCATMARK, &at_mark) != 0) return fail(socket_error_from_errno(errno));
    *argument = at_mark ? 0 : 1;  // true: no urgent data waits to be read
    return 0;
  }
  // Any other command is refused with WSAEINVAL.
  return fail(kWSAEINVAL);
}

namespace {

using NameCall = int (*)(int, sockaddr*, socklen_t*);

// Shared body of getpeername and getsockname. The system fills a sockaddr_storage first, so the
// caller's buffer is checked against the real size: a 16-byte IPv4 address fits a 16-byte buffer,
// while an 8-byte one fails with WSAEFAULT and nothing is copied.
int32_t address_of(Socket s, sockaddr* address, int32_t* length, NameCall call) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  if (!address || !length || *length <= 0) return fail(kWSAEFAULT);
  sockaddr_storage got{};
  socklen_t n = sizeof got;
  if (call(e->fd, reinterpret_cast<sockaddr*>(&got), &n) != 0)
    return fail(socket_error_from_errno(errno));
  if (*length < int32_t(n)) return fail(kWSAEFAULT);
  std::memcpy(address, &got, n);
  *length = int32_t(n);
  return 0;
}

}  // namespace

// An unconnected socket fails here with the system's error translated into the library's
// numbering.
int32_t ws_getpeername(Socket s, sockaddr* address, int32_t* length) {
  return address_of(s, address, length, &::getpeername);
}

int32_t ws_getsockname(Socket s, sockaddr* address, int32_t* length) {
  return address_of(s, address, length, &::getsockname);
}

}  // namespace corvane::platform
