// The socket library's table of sockets and its entry points for start-up,
// making, connecting, moving bytes, select and closing, over BSD sockets.
#include "platform/sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_errors.h"
#include "platform/sockets_internal.h"

namespace corvane::platform {
namespace socket_detail {
namespace {

// Each open handle's entry lives here under table_mutex(); every use of table() in this file holds
// that lock. Entries are shared, so a call that has looked one up keeps it alive after
// ws_closesocket erases it from the map.
struct Table {
  std::unordered_map<Socket, std::shared_ptr<SocketEntry>> entries;
  // Handles start at 0x100 and only ever increase, so a closed handle is never given out again and
  // a stale one finds no entry (WSAENOTSOCK).
  Socket next_handle = 0x100;
  int32_t started = 0;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: sockets may close during exit
  return *t;
}

}  // namespace

// Heap-made and never destroyed, like the table. It guards the map, the start-up count and the
// entry fields read here (closed, send_shut, phase); the socket_detail helpers ending in _locked
// are always called with it held.
std::mutex& table_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The caller holds table_mutex(). Returns null for a handle never made or already closed, since
// closing erases it from the map.
std::shared_ptr<SocketEntry> find_entry_locked(Socket s) {
  auto it = table().entries.find(s);
  return it == table().entries.end() ? nullptr : it->second;
}

}  // namespace socket_detail

using socket_detail::Phase;
using socket_detail::SocketEntry;
using socket_detail::table;
using socket_detail::table_mutex;

namespace {

// Per-thread last error, set only by fail() and ws_set_last_error(); a successful call leaves the
// previous value in place.
thread_local int32_t t_last_error = 0;

constexpr uint16_t kHighestVersion = 0x0202;  // 2.2, low byte major
constexpr char kDescription[] = "Corvane sockets over BSD sockets";
constexpr char kRunning[] = "Running";

// Records the reason and returns -1; entry points that return a Socket ignore the result and
// return kInvalidSocket instead.
int32_t fail(int32_t error) {
  t_last_error = error;
  return kSocketError;
}

// errno of a failed call, in the library's numbers. A send into a socket
// that was shut down here is WSAESHUTDOWN, one the peer broke WSAECONNRESET.
int32_t error_from(int err, const SocketEntry* e) {
  // With no entry (socket creation, select) EPIPE counts as a broken connection. EAGAIN is mapped
  // here so it gives WSAEWOULDBLOCK even if it differs from EWOULDBLOCK on the platform.
  if (err == EPIPE) return e && e->send_shut ? kWSAESHUTDOWN : kWSAECONNRESET;
  if (err == EAGAIN) return kWSAEWOULDBLOCK;
  return socket_error_from_errno(err);
}

// Only the lookup is locked; the returned reference keeps the entry for the whole call, and
// ws_closesocket counts such references through use_count() to decide whether to wake a blocked
// caller.
std::shared_ptr<SocketEntry> acquire(Socket s) {
  std::lock_guard<std::mutex> lock(table_mutex());
  return socket_detail::find_entry_locked(s);
}

// The entry is filled before the lock is taken, and only the handle and map insertion happen under
// it; `out` hands the caller the entry without a second lookup.
Socket add_entry(int fd, Phase phase, std::shared_ptr<SocketEntry>* out = nullptr) {
  auto e = std::make_shared<SocketEntry>();
  e->fd = fd;
  e->phase = phase;
  std::lock_guard<std::mutex> lock(table_mutex());
  e->handle = table().next_handle++;
  table().entries[e->handle] = e;
  if (out) *out = e;
  return e->handle;
}

// A call that failed because another thread closed its socket reports the
// cancelled blocking call.
int32_t fail_call(int err, const std::shared_ptr<SocketEntry>& e) {
  // ws_closesocket sets `closed` under this same lock, so a call woken by its shutdown reports
  // WSAEINTR instead of the errno the shutdown caused.
  std::lock_guard<std::mutex> lock(table_mutex());
  if (e->closed) return fail(kWSAEINTR);
  return fail(error_from(err, e.get()));
}

// Zero or negative lengths and null addresses make bind and connect fail with WSAEFAULT before the
// system is called.
bool valid_length(const void* address, int32_t length) { return address && length > 0; }

}  // namespace

// ---- start-up and clean-up ----------------------------------------------

int32_t ws_startup(uint16_t version, SocketLibraryData* data) {
  // Low byte major, high byte minor: 0x0101 is 1.1 and 0x0002 is 2.0. A request for 1.0 (0x0001)
  // or any 0.x is refused before the start-up count changes.
  const int major = version & 0xff;
  const int minor = (version >> 8) & 0xff;
  if (major < 1 || (major == 1 && minor < 1)) return kWsaVersionNotSupported;
  if (data) {
    *data = SocketLibraryData{};
    // A request newer than 2.2, such as 0x0303, gets 2.2; any other, such as 0x0101, gets exactly
    // what it asked for.
    const bool above = major > 2 || (major == 2 && minor > 2);
    data->version = above ? kHighestVersion : version;
    data->high_version = kHighestVersion;
    // The record was zeroed first, so copying at most size-1 bytes leaves a terminating NUL.
    std::strncpy(data->description, kDescription, sizeof data->description - 1);
    std::strncpy(data->system_status, kRunning, sizeof data->system_status - 1);
    data->max_sockets = 0xffff;
    data->max_udp_datagram = 65467;
  }
  // Counted even when `data` is null; each start-up needs its own ws_cleanup().
  std::lock_guard<std::mutex> lock(table_mutex());
  ++table().started;
  return 0;
}

int32_t ws_cleanup() {
  std::lock_guard<std::mutex> lock(table_mutex());
  // A clean-up without a matching start-up fails, so the count never drops below zero.
  if (table().started <= 0) return fail(kWSANOTINITIALISED);
  --table().started;
  return 0;
}

int32_t ws_startup_count() {
  std::lock_guard<std::mutex> lock(table_mutex());
  return table().started;
}

// ---- sockets -------------------------------------------------------------

Socket ws_socket(int32_t family, int32_t type, int32_t protocol) {
  // Only IPv4 streams and datagrams are made; other families or types fail before any descriptor
  // is created.
  if (family != AF_INET) {
    fail(kWSAEAFNOSUPPORT);
    return kInvalidSocket;
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    fail(kWSAESOCKTNOSUPPORT);
    return kInvalidSocket;
  }
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    fail(error_from(errno, nullptr));
    return kInvalidSocket;
  }
  return add_entry(fd, Phase::Fresh);
}

// Erasing the handle makes every later call with it fail with WSAENOTSOCK, while `closed` tells
// calls already in flight that they were cancelled. The local reference accounts for one count, so
// a use_count above 1 means another call still holds the entry.
int32_t ws_closesocket(Socket s) {
  std::shared_ptr<SocketEntry> e;
  bool busy;
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    auto it = table().entries.find(s);
    if (it == table().entries.end()) return fail(kWSAENOTSOCK);
    e = std::move(it->second);
    table().entries.erase(it);
    e->closed = true;
    socket_detail::forget_selection_locked(*e);
    busy = e.use_count() > 1;
  }
  // A thread blocked on the socket wakes now; the descriptor itself is
  // closed when the last call using it returns.
  if (busy) ::shutdown(e->fd, SHUT_RDWR);
  return 0;
}

int32_t ws_bind(Socket s, const sockaddr* address, int32_t length) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  if (!valid_length(address, length)) return fail(kWSAEFAULT);
  if (::bind(e->fd, address, socklen_t(length)) != 0) return fail(error_from(errno, e.get()));
  return 0;
}

int32_t ws_listen(Socket s, int32_t backlog) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  // A backlog of 0 or below is raised to 1; the phase changes only after listen succeeds.
  if (::listen(e->fd, std::max(backlog, 1)) != 0) return fail(error_from(errno, e.get()));
  std::lock_guard<std::mutex> lock(table_mutex());
  socket_detail::set_phase_locked(*e, Phase::Listening);
  return 0;
}

Socket ws_accept(Socket s, sockaddr* address, int32_t* length) {
  auto e = acquire(s);
  if (!e) {
    fail(kWSAENOTSOCK);
    return kInvalidSocket;
  }
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  int fd = ::accept4(e->fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
  // errno is saved at once, before taking the lock and re-arming can change it.
  const int err = errno;
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    // The accept event is re-armed whether or not accept succeeded.
    socket_detail::rearm_locked(*e, kEventAccept);
  }
  if (fd < 0) {
    fail_call(err, e);
    return kInvalidSocket;
  }
  std::shared_ptr<SocketEntry> accepted;
  Socket handle = add_entry(fd, Phase::Connected, &accepted);
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    // The new socket takes on the listener's selection, under the lock, after it is in the table.
    socket_detail::inherit_selection_locked(*e, *accepted);
  }
  // The copy is cut to the caller's size but the full length is reported: a caller offering 8
  // bytes for a 16-byte IPv4 address gets 8 bytes copied and *length set to 16.
  if (address && length && *length > 0) {
    const int32_t n = std::min<int32_t>(*length, int32_t(peer_length));
    std::memcpy(address, &peer, size_t(n));
    *length = int32_t(peer_length);
  }
  return handle;
}

int32_t ws_connect(Socket s, const sockaddr* address, int32_t length) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  if (!valid_length(address, length)) return fail(kWSAEFAULT);
  int rc = ::connect(e->fd, address, socklen_t(length));
  const int err = errno;
  std::lock_guard<std::mutex> lock(table_mutex());
  if (rc == 0) {
    // A selected socket still tells its connect event, as it would had the
    // connection taken its time.
    socket_detail::set_phase_locked(*e, e->requested ? Phase::Connecting : Phase::Connected);
    return 0;
  }
  // A non-blocking connect still under way reports WSAEWOULDBLOCK and is marked Connecting.
  if (err == EINPROGRESS) {
    socket_detail::set_phase_locked(*e, Phase::Connecting);
    return fail(kWSAEWOULDBLOCK);
  }
  // A blocking connect cut short by ws_closesocket on another thread reports WSAEINTR.
  if (e->closed) return fail(kWSAEINTR);
  return fail(error_from(err, e.get()));
}

int32_t ws_shutdown(Socket s, int32_t how) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  // The library's 0, 1, 2 are passed straight through; they equal SHUT_RD, SHUT_WR and SHUT_RDWR.
  // send_shut later turns EPIPE into WSAESHUTDOWN.
  if (how < kShutReceive || how > kShutBoth) return fail(kWSAEINVAL);
  if (::shutdown(e->fd, how) != 0) return fail(error_from(errno, e.get()));
  if (how != kShutReceive) {
    std::lock_guard<std::mutex> lock(table_mutex());
    e->send_shut = true;
  }
  return 0;
}

// ---- moving bytes ---------------------------------------------------------

int32_t ws_recv(Socket s, char* buffer, int32_t length, int32_t flags) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  // A zero length with a null buffer is allowed; a negative length, or a positive one without a
  // buffer, is WSAEFAULT.
  if (length < 0 || (length > 0 && !buffer)) return fail(kWSAEFAULT);
  ssize_t n = ::recv(e->fd, buffer, size_t(length), flags);
  const int err = errno;
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    socket_detail::rearm_locked(*e, kEventRead);
    // A receive returning 0 because ws_closesocket shut the socket down is reported as WSAEINTR,
    // not as the peer's orderly close; any other 0 is returned as end of stream.
    if (n <= 0 && e->closed) return fail(kWSAEINTR);
    if (n < 0) return fail(error_from(err, e.get()));
  }
  return int32_t(n);
}

int32_t ws_recvfrom(Socket s, char* buffer, int32_t length, int32_t flags, sockaddr* from,
                    int32_t* from_length) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  if (length < 0 || (length > 0 && !buffer)) return fail(kWSAEFAULT);
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  ssize_t n = ::recvfrom(e->fd, buffer, size_t(length), flags, reinterpret_cast<sockaddr*>(&peer),
                         &peer_length);
  const int err = errno;
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    socket_detail::rearm_locked(*e, kEventRead);
    if (n <= 0 && e->closed) return fail(kWSAEINTR);
    if (n < 0) return fail(error_from(err, e.get()));
  }
  // Same truncation rule as ws_accept: at most *from_length bytes copied, the full length written
  // back.
  if (from && from_length && *from_length > 0) {
    std::memcpy(from, &peer, size_t(std::min<int32_t>(*from_length, int32_t(peer_length))));
    *from_length = int32_t(peer_length);
  }
  return int32_t(n);
}

int32_t ws_send(Socket s, const char* buffer, int32_t length, int32_t flags) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  if (length < 0 || (length > 0 && !buffer)) return fail(kWSAEFAULT);
  // MSG_NOSIGNAL turns a broken pipe into EPIPE instead of SIGPIPE, and error_from then classes
  // it.
  ssize_t n = ::send(e->fd, buffer, size_t(length), flags | MSG_NOSIGNAL);
  const int err = errno;
  if (n >= 0) return int32_t(n);
  // Only a send that would block re-arms the write event.
  if (err == EAGAIN) {
    std::lock_guard<std::mutex> lock(table_mutex());
    socket_detail::rearm_locked(*e, kEventWrite);
    return fail(kWSAEWOULDBLOCK);
  }
  return fail_call(err, e);
}

int32_t ws_sendto(Socket s, const char* buffer, int32_t length, int32_t flags, const sockaddr* to,
                  int32_t to_length) {
  auto e = acquire(s);
  if (!e) return fail(kWSAENOTSOCK);
  if (length < 0 || (length > 0 && !buffer)) return fail(kWSAEFAULT);
  ssize_t n = ::sendto(e->fd, buffer, size_t(length), flags | MSG_NOSIGNAL, to,
                       to ? socklen_t(to_length) : 0);
  const int err = errno;
  if (n >= 0) return int32_t(n);
  if (err == EAGAIN) {
    std::lock_guard<std::mutex> lock(table_mutex());
    socket_detail::rearm_locked(*e, kEventWrite);
    return fail(kWSAEWOULDBLOCK);
  }
  return fail_call(err, e);
}

// ---- notifications and select --------------------------------------------

int32_t ws_async_select(Socket s, Hwnd window, uint32_t message, int32_t events) {
  // Lookup and selection happen under one lock, so the socket cannot be closed between them;
  // select_locked returns 0 or a library error number.
  std::lock_guard<std::mutex> lock(table_mutex());
  auto e = socket_detail::find_entry_locked(s);
  if (!e) return fail(kWSAENOTSOCK);
  int32_t err = socket_detail::select_locked(*e, window, message, events);
  return err ? fail(err) : 0;
}

bool socket_set_contains(const SocketSet& set, Socket s) {
  // The count is capped at kSocketSetSize, so a count above 64 never reads past the array.
  for (uint32_t i = 0; i < set.count && i < uint32_t(kSocketSetSize); ++i)
    if (set.sockets[i] == s) return true;
  return false;
}

void socket_set_add(SocketSet& set, Socket s) {
  // Duplicates are ignored and a full set silently drops the socket.
  if (socket_set_contains(set, s) || set.count >= uint32_t(kSocketSetSize)) return;
  set.sockets[set.count++] = s;
}

int32_t ws_select(int32_t, SocketSet* readable, SocketSet* writable, SocketSet* failed,
                  const timeval* timeout) {
  struct Item {
    Socket socket;
    std::shared_ptr<SocketEntry> entry;
    short events;
  };
  std::vector<Item> items;
  auto gather = [&](SocketSet* set, short events) -> bool {
    if (!set) return true;
    for (uint32_t i = 0; i < std::min<uint32_t>(set->count, kSocketSetSize); ++i) {
      auto e = acquire(set->sockets[i]);
      if (!e) return false;
      items.push_back(Item{set->sockets[i], e, events});
    }
    return true;
  };
  // Any unknown handle in any set fails the whole call before waiting; a socket in several sets
  // gets one pollfd per set.
  if (!gather(readable, POLLIN) || !gather(writable, POLLOUT) || !gather(failed, POLLPRI))
    return fail(kWSAENOTSOCK);
  // All sets null or empty is WSAEINVAL, not an endless wait.
  if (items.empty()) return fail(kWSAEINVAL);
  std::vector<pollfd> fds;
  for (const Item& item : items) fds.push_back(pollfd{item.entry->fd, item.events, 0});
  int wait_ms = -1;
  if (timeout) {
    // Microseconds round up: 1 s and 1500 µs wait 1002 ms. No timeout waits forever (-1); negative
    // times clamp to 0.
    const long long ms = (long long)timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000;
    wait_ms = int(std::clamp<long long>(ms, 0, INT32_MAX));
  }
  if (clock().wait(fds.data(), nfds_t(fds.size()), wait_ms) < 0)
    return fail(errno == EINTR ? kWSAEINTR : error_from(errno, nullptr));
  SocketSet r, w, f;
  for (size_t i = 0; i < items.size(); ++i) {
    const short got = fds[i].revents;
    // Hang-ups and errors mark a socket readable and writable, so its next recv or send reports
    // them; only POLLPRI or POLLERR marks it failed.
    if (items[i].events == POLLIN && (got & (POLLIN | POLLHUP | POLLERR))) socket_set_add(r, items[i].socket);
    if (items[i].events == POLLOUT && (got & (POLLOUT | POLLERR | POLLHUP))) socket_set_add(w, items[i].socket);
    if (items[i].events == POLLPRI && (got & (POLLPRI | POLLERR))) socket_set_add(f, items[i].socket);
  }
  // Only the sets passed in are overwritten, each rebuilt from scratch; a socket ready in two sets
  // counts twice in the result.
  if (readable) *readable = r;
  if (writable) *writable = w;
  if (failed) *failed = f;
  return int32_t(r.count + w.count + f.count);
}

// ---- errors and descriptors -----------------------------------------------

int32_t ws_get_last_error() { return t_last_error; }

void ws_set_last_error(int32_t error) { t_last_error = error; }

// The entry reference is dropped on return, so the descriptor stays meaningful only while the
// handle remains open.
int socket_descriptor(Socket s) {
  auto e = acquire(s);
  return e ? e->fd : -1;
}

}  // namespace corvane::platform
