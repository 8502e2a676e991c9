// The telnet client's connections: the table, connecting, the host's sends
// and receives through the rings, and the end of a connection.
#include "linedrv/telnet/telnet_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/client_options.h"
#include "linedrv/telnet/link_rings.h"
#include "linedrv/telnet/link_threads.h"
#include "linedrv/telnet/ring_access.h"
#include "linedrv/telnet/telnet_link.h"
#include "linedrv/telnet/telnet_log.h"
#include "linedrv/telnet/telnet_startup.h"
#include "platform/clock.h"
#include "platform/never_destroyed.h"
#include "platform/socket_errors.h"
#include "platform/sockets.h"

namespace corvane::linedrv {
namespace {

constexpr char kSendError[] = "    Error %s occured in TelnetOut Send\r\n";
constexpr char kReadError[] = "    Error %s occured in TelnetOut Read\r\n";
constexpr char kLingerError[] = "    Error %s occured in TelnetOut Connect (DONT_LINGER)\r\n";
constexpr char kOobInlineError[] = "    Error %s occured in TelnetOut Connect (OOBINLINE)\r\n";

constexpr uint16_t kSocketVersion11 = 0x0101;
// How long the end of a connection waits, beyond its 500 ms, for threads
// that have not ended yet (their socket is shut down: they end at once).
constexpr int kThreadEndWaitMs = 5000;

constexpr LinkTexts kClientTexts{kFailedSenderOut, kFailedReceiverOut, kSenderOutCrashed, kReceiverOutCrashed};

enum class Slot { Free, Connecting, Open };

struct ClientConnection : TelnetLink {
  TelnetRing tx_ring;
  TelnetRing rx_ring;
  // Set when the connection is made, cleared by its end (the disconnect).
  std::atomic<int32_t> connected{0};
  // Set by either thread when the link ends; cleared when a connection is made.
  std::atomic<int32_t> closed{0};
  // Set by the connect; the first receive clears it and wakes the sender.
  std::atomic<int32_t> kick{0};
  ClientCommands commands;  // used under rx_lock
  // One end of the connection at a time.
  std::mutex end_mutex;
  Slot slot = Slot::Free;  // under the table's mutex

  bool up() const override { return connected.load() != 0 && closed.load() == 0; }

  void drop(const CallerRecord& record) override {
    closed = 1;
    take_own_socket(record);
    wake_link_threads(*this);
  }

  // A failure after the host ended the connection is the end's own, not logged.
  void send_failed(const CallerRecord& record, int error) override {
    if (up() && error != platform::kWSAECONNABORTED) log_telnet_event(kSendError, error, false);
    drop(record);
  }
  void receive_failed(const CallerRecord& record, int error) override {
    if (up() && error != platform::kWSAECONNABORTED) log_telnet_event(kReadError, error, false);
    drop(record);
  }
  void far_end_closed(const CallerRecord& record) override { drop(record); }
};

struct ClientTable {
  ClientTable() {
    for (int k = 0; k < kClientConnections; ++k)
      connections[k].bind(k, &connections[k].tx_ring, &connections[k].rx_ring, &client_socket(k), &kClientTexts);
  }
  std::mutex mutex;  // guards every connection's slot
  std::array<ClientConnection, kClientConnections> connections;
};

// Never destroyed: the connections' threads use their locks until the
// unload step has ended them, which runs after the C++ exit steps when the
// process ends. The ring blocks are the unload step's to free.
ClientTable& table() {
  static platform::NeverDestroyed<ClientTable> instance;
  return *instance;
}

bool valid(int32_t index) { return index >= 0 && index < kClientConnections; }

ClientConnection& connection(int32_t index) { return table().connections[size_t(index)]; }

// The lowest free index, now taken for a connect; -1 when none is free.
int claim_index() {
  ClientTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (int k = 0; k < kClientConnections; ++k) {
    if (t.connections[k].slot != Slot::Free) continue;
    t.connections[k].slot = Slot::Connecting;
    return k;
  }
  return -1;
}

void set_slot(ClientConnection& c, Slot slot) {
  std::lock_guard<std::mutex> lock(table().mutex);
  c.slot = slot;
}

Slot slot_of(ClientConnection& c) {
  std::lock_guard<std::mutex> lock(table().mutex);
  return c.slot;
}

// The dotted address after any leading blanks (the form RESOLVENAMETOIP
// gives, which may keep the name's blanks); false for anything else.
bool dotted_address(const char* text, in_addr* address) {
  if (text == nullptr) return false;
  while (*text == ' ') ++text;
  return inet_aton(text, address) != 0;
}

// Connects the blocking socket, waiting as long as the system takes; 0 or errno.
int connect_and_wait(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINTR) return errno;
  // Interrupted by a signal: the connection goes on being made.
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

// Frees both ring blocks, under both ring locks.
void free_rings(ClientConnection& c) {
  std::lock_guard<std::mutex> rx_lock(c.rx_lock);
  std::lock_guard<std::mutex> tx_lock(c.tx_lock);
  empty_ring_positions(c.tx_ring);
  empty_ring_positions(c.rx_ring);
  delete[] ring_block(c.tx_ring);
  delete[] ring_block(c.rx_ring);
  set_ring_block(c.tx_ring, nullptr);
  set_ring_block(c.rx_ring, nullptr);
  c.rx_room.notify_all();
}

// The connection's options as the client wants them: lingering off, urgent
// data inline (failures are logged and change nothing), and no Nagle delay,
// since the sender sends all that waits at once.
void set_connection_options(int fd) {
  const linger no_linger{0, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger) != 0)
    log_telnet_event(kLingerError, platform::socket_error_from_errno(errno), false);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0)
    log_telnet_event(kOobInlineError, platform::socket_error_from_errno(errno), false);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Makes the connection on a claimed index: its index, or a negative code
// (with everything it took given back).
int32_t open_connection(ClientConnection& c, const char* address_text, int32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  if (!dotted_address(address_text, &address.sin_addr)) return kClientNotDotted;

  uint8_t* tx = new_ring_block();
  uint8_t* rx = tx != nullptr ? new_ring_block() : nullptr;
  if (rx == nullptr) {
    delete[] tx;
    return kClientNoMemory;
  }
  platform::SocketLibraryData data;
  platform::ws_startup(kSocketVersion11, &data);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  c.closed = 0;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  int32_t failure = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) failure = kClientNoSocket;
  else if (connect_and_wait(fd, address) != 0) failure = kClientConnectFailed;
  if (failure != 0) {
    if (fd >= 0) ::close(fd);
    delete[] tx;
    delete[] rx;
    platform::ws_cleanup();
    return failure;
  }
  set_connection_options(fd);

  {
    std::lock_guard<std::mutex> rx_lock(c.rx_lock);
    std::lock_guard<std::mutex> tx_lock(c.tx_lock);
    set_ring_block(c.tx_ring, tx);
    set_ring_block(c.rx_ring, rx);
    empty_ring_positions(c.tx_ring);
    empty_ring_positions(c.rx_ring);
    c.commands.start();
  }
  c.kick = 1;
  link_write(c, kClientFirstCommand, sizeof kClientFirstCommand, true);

  auto record = std::make_shared<CallerRecord>(c, fd);
  record->sender_running = true;
  record->receiver_running = true;
  {
    std::lock_guard<std::mutex> lock(c.record_mutex);
    c.record = record;
    *c.socket = fd;
    c.connected = 1;
  }
  // A thread that cannot start drops the connection: the host then finds
  // it not connected, which frees the index.
  start_link_threads(record);
  record->wake.release(1);  // the first command goes out
  return c.index;
}

// One client ring read: the kick, then the link's read with the client's answers.
int32_t read_once(ClientConnection& c, uint8_t* destination, int32_t length) {
  if (c.kick.exchange(0) != 0) wake_link_sender(c);
  const LinkRead read = link_read(c, destination, length, c.commands);
  // Outside the receive lock: waking looks the record up.
  if (read.answered) wake_link_sender(c);
  if (read.overlong) {
    // A subnegotiation without end: the far side is not speaking telnet
    // that can be read, and nothing after it could be told from data.
    {
      std::lock_guard<std::mutex> lock(c.record_mutex);
      c.closed = 1;
      take_link_socket_locked(c);
    }
    wake_link_threads(c);
  }
  return read.delivered;
}

// Ends an open connection: the socket shut down under its threads, the
// threads waited for, the rings freed, the index free again. With the
// connection's end mutex held.
void end_connection(ClientConnection& c, bool give_threads_time) {
  if (c.connected.exchange(0) != 0) {
    {
      std::lock_guard<std::mutex> lock(c.record_mutex);
      take_link_socket_locked(c);
    }
    wake_link_threads(c);
    if (give_threads_time) platform::clock().sleep_ms(kClientDisconnectWaitMs);
  }
  join_link_threads(c, kThreadEndWaitMs);
  free_rings(c);
  set_slot(c, Slot::Free);
}

}  // namespace

int32_t client_connect(const char* address, int32_t port) {
  run_telnet_startup();
  const int k = claim_index();
  if (k < 0) return kClientAllTaken;
  ClientConnection& c = connection(k);
  const int32_t result = open_connection(c, address, port);
  set_slot(c, result >= 0 ? Slot::Open : Slot::Free);
  return result;
}

int32_t client_is_connected(int32_t index) {
  if (!valid(index)) return 0;
  ClientConnection& c = connection(index);
  if (c.closed.load() != 0) client_disconnect(index);
  return c.connected.load() != 0 ? 1 : 0;
}

int32_t client_option(int32_t index) {
  if (!valid(index)) return 0;
  return int32_t(connection(index).commands.ours.load());
}

int32_t client_send(int32_t index, const uint8_t* data, int32_t count) {
  if (!valid(index)) return -1;
  ClientConnection& c = connection(index);
  if (c.connected.load() == 0) return -1;
  int32_t total = 0;
  while (total < count) {
    const int32_t taken = link_write(c, data + total, count - total, false);
    // A write that took nothing found the ring full: the sender is already
    // woken for what fills it, and waking it again would only slow it down.
    if (taken <= 0) break;
    wake_link_sender(c);
    total += taken;
  }
  return total;
}

int32_t client_receive(int32_t index, uint8_t* destination, int32_t count) {
  if (!valid(index)) return -1;
  ClientConnection& c = connection(index);
  if (c.connected.load() == 0) return -1;
  int32_t total = 0;
  while (total < count) {
    const int32_t got = read_once(c, destination + total, count - total);
    if (got <= 0) break;
    total += got;
  }
  return total;
}

int32_t client_disconnect(int32_t index) {
  if (!valid(index)) return 0;
  ClientConnection& c = connection(index);
  std::lock_guard<std::mutex> lock(c.end_mutex);
  // A free index, or one still being connected, is not this call's to end.
  if (slot_of(c) != Slot::Open) return 1;
  end_connection(c, true);
  platform::ws_cleanup();
  return 1;
}

int client_ring_blocks_held() {
  int held = 0;
  for (ClientConnection& c : table().connections) {
    std::lock_guard<std::mutex> lock(c.rx_lock);
    held += (ring_block(c.tx_ring) != nullptr ? 1 : 0) + (ring_block(c.rx_ring) != nullptr ? 1 : 0);
  }
  return held;
}

void stop_telnet_clients() {
  for (int k = 0; k < kClientConnections; ++k) {
    ClientConnection& c = connection(k);
    std::lock_guard<std::mutex> lock(c.end_mutex);
    if (slot_of(c) == Slot::Open) end_connection(c, false);
    c.closed = 0;
    c.kick = 0;
  }
}

}  // namespace corvane::linedrv
