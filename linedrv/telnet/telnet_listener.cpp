// The telnet server's listener thread: accepts callers, gives each to the
// lowest free open node with a sender and a receiver, and tells callers
// that find every node busy so.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/linedrv_telnet.h"
#include "linedrv/line/module.h"
#include "linedrv/line/port_table.h"
#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/telnet_log.h"
#include "linedrv/telnet/telnet_startup.h"
#include "linedrv/telnet/busy_callers.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/node_rings.h"
#include "linedrv/telnet/node_service.h"
#include "linedrv/telnet/link_threads.h"
#include "linedrv/telnet/telnet_service.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/message_box.h"
#include "platform/never_destroyed.h"
#include "platform/socket_errors.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace corvane::linedrv {
namespace {

constexpr char kFailedToStartListen[] = "Failed to start listen thread!";
constexpr char kFailedBind[] = "    Failed Bind socket! %s\r\n";
constexpr char kFailedListen[] = "    Failed Listen socket! %s\r\n";
constexpr char kListenCrashed[] = "    Telnet Listen crashed!\r\n";
constexpr char kBadPortSetting[] = "    Not listening, bad setting Port=%.40s\r\n";
constexpr char kRingText[] = "\r\nRING\r\n";
constexpr char kCallerAddress[] = "Remote caller IP address: %3d.%3d.%3d.%3d\r\n";
constexpr char kAllNodesBusy[] = "    All nodes busy.\r\n";
constexpr char kBusySentence[] =
    "\r\nWe are sorry, all TELNET nodes are currently busy, please try again later.\r\n\r\n";

constexpr uint16_t kSocketVersion11 = 0x0101;
// The system's full listen queue, not the 5 of old socket libraries: there a
// sixth simultaneous caller was refused at once, but on Linux a caller that
// finds a short queue full can be left hanging on a connection that the
// system has silently dropped.
constexpr int kListenBacklog = SOMAXCONN;
// After an accept that failed for want of descriptors or memory, a pause
// before the next try, so that a waiting caller does not make us spin.
constexpr int kAcceptRetryPauseMs = 100;
constexpr int kStopWaitMs = 5000;

struct Listener {
  std::mutex mutex;
  std::unique_ptr<platform::Thread> thread;
  int stop_event = -1;  // readable once the listener is to end
  std::atomic<uint16_t> port{0};
  // What TELNET_LISTENER_STATUS answers: the port, or why there is none.
  std::atomic<int32_t> status{TELNET_LISTENER_NOT_STARTED};
};

// Never destroyed: the unload step stops the listener, and runs after the
// C++ exit steps when the process ends.
Listener& listener() {
  static platform::NeverDestroyed<Listener> instance;
  return *instance;
}

int last_socket_error() { return platform::socket_error_from_errno(errno); }

// Waits up to timeout_ms (-1: no limit) for the socket to be readable or the
// stop event. True when the listener is to end.
bool wait_or_stop(int socket, int stop_event, int timeout_ms) {
  pollfd fds[2] = {{stop_event, POLLIN, 0}, {socket, POLLIN, 0}};
  const nfds_t count = socket >= 0 ? 2 : 1;
  int n = timeout_ms < 0 ? ::poll(fds, count, -1) : platform::clock().wait(fds, count, timeout_ms);
  return n > 0 && (fds[0].revents & POLLIN) != 0;
}

std::string address_line(const sockaddr_in& address) {
  const uint32_t a = ntohl(address.sin_addr.s_addr);
  char text[80];
  std::snprintf(text, sizeof text, kCallerAddress, int(a >> 24), int((a >> 16) & 255), int((a >> 8) & 255),
                int(a & 255));
  return text;
}

// The caller's address line, empty when the socket cannot give it.
std::string caller_address_line(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  if (address.sin_family != AF_INET) return {};
  return address_line(address);
}

// Every open node is taken: the busy text and the log lines at once; the
// closer lets the caller go a second later, while the listener goes back to
// accepting.
void answer_busy(int caller) {
  // The zero linger that callers take over from the listening socket would
  // make the close a reset, which can discard the text before it arrives.
  const linger graceful{0, 0};
  ::setsockopt(caller, SOL_SOCKET, SO_LINGER, &graceful, sizeof graceful);
  // A fresh connection's send buffer takes the text whole; the listener
  // never waits on a caller.
  const std::string text = "\r\n" + telnet_signon() + kBusySentence;
  (void)::send(caller, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  const std::string line = caller_address_line(caller);
  if (!line.empty()) log_telnet_record(line, kAllNodesBusy);
  let_go_busy_caller(caller);
}

// The longest the listener waits for the threads of a call that is over to
// let their node go, before a caller who could have had it is told busy.
constexpr int kEndingCallWaitMs = 1000;

// Test switch (tests/support/linedrv_seams.h): called when the listener
// waits for a node whose call is over.
std::atomic<void (*)(int)> g_ending_call_hook{nullptr};

// The caller behind a node's socket has ended the connection (the socket
// is kept open by the node's caller record while this is asked).
bool caller_has_gone(int socket) {
  pollfd p{socket, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Gives the caller to the lowest node below the highest node that is open
// and has no socket. Returns its record; none when every node is taken.
// A node whose caller has gone is free, also while its caller's two
// threads are still on their way out (no socket, neither ringing nor
// connected) or have not yet read the end (the socket's far end has
// closed): when no other node is free, the listener waits for those threads
// (they end within moments) rather than turn the caller away. That node is
// then the one given, whether or not the host has noticed the last call's
// end: as on a modem line, the new caller rings, and the host's next
// carrier test tells it the last call is over.
std::shared_ptr<CallerRecord> give_to_node(int caller) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int ending = -1;
    const int highest = highest_node();
    for (int n = 0; n < highest; ++n) {
      NodeService& s = node_service(n);
      TelnetNode& node = telnet_node(n);
      std::lock_guard<std::mutex> lock(s.record_mutex);
      if (node.open.load() == 0) continue;
      const int socket = server_socket(n).load();
      if (socket != kNoSocket) {
        // The caller may have hung up a moment ago, before the node's
        // receiver has read the end: then the node is as good as free.
        if (ending < 0 && caller_has_gone(socket)) ending = n;
        continue;
      }
      if (s.record != nullptr) {
        if (ending < 0 && !call_up(n)) ending = n;
        continue;
      }
      auto record = std::make_shared<CallerRecord>(s, caller);
      record->sender_running = true;
      record->receiver_running = true;
      s.record = record;
      // RING waits in the ring before the node rings, so that a host that
      // sees the ring finds the text.
      receive_queue_unchecked(n, kRingText);
      node.ring_pending = 1;
      server_socket(n) = caller;
      return record;
    }
    if (ending < 0 || attempt > 0) return nullptr;
    if (auto hook = g_ending_call_hook.load()) hook(ending);
    // The listener alone starts and forgets a node's threads.
    join_link_threads(node_service(ending), kEndingCallWaitMs);
  }
  return nullptr;
}

// The [SETUP] Port value: a number 0 to 65535 (0: the system picks a free
// port), the default when the key is missing or empty; -1 for anything else,
// which is logged with its value. A mistyped port listens nowhere rather
// than somewhere the sysop did not ask for.
int configured_port() {
  std::string value =
      platform::read_profile_string(kSetupSection, kPortKey, "", platform::kWholeValue, telnet_config_path());
  const size_t first = value.find_first_not_of(" \t");
  value = first == std::string::npos ? std::string() : value.substr(first, value.find_last_not_of(" \t") - first + 1);
  if (value.empty()) return kDefaultTelnetPort;
  long port = 0;
  bool digits = value.size() <= 5;
  for (char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
    if (digits) port = port * 10 + (c - '0');
  }
  if (digits && port <= 65535) return int(port);
  char line[128];
  std::snprintf(line, sizeof line, kBadPortSetting, value.c_str());
  log_telnet_record(line);
  return -1;
}

// Records why the listener does not listen: the status below every
// failure's log line.
int failed(int32_t status) {
  listener().status = status;
  return -1;
}

// The listening socket on the configured port, or -1 after logging why not
// (and recording it in the listener's status).
int open_listening_socket() {
  const int port = configured_port();
  if (port < 0) return failed(TELNET_LISTENER_BAD_SETTING);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int error = last_socket_error();
    log_telnet_event(kFailedBind, error, false);
    listener_socket() = kNoSocket;
    return failed(-error);
  }
  listener_socket() = fd;
  // A restarted host binds again at once, whatever connections of the last
  // run still wait out their close.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(uint16_t(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = last_socket_error();
    log_telnet_event(kFailedBind, error, false);
    close_socket_entry(listener_socket());
    return failed(-error);
  }
  if (::listen(fd, kListenBacklog) != 0) {
    const int error = last_socket_error();
    log_telnet_event(kFailedListen, error, false);
    close_socket_entry(listener_socket());
    return failed(-error);
  }
  // Closing a socket drops its connection at once. Callers take this over:
  // a ringing caller is dropped at once; the answer and the busy answer
  // switch it off for a graceful end.
  const linger no_wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    listener().port = ntohs(address.sin_port);
  return fd;
}

// The listening socket goes with the listener, unless unload took it first.
void close_listening_socket(int fd) {
  int expected = fd;
  if (fd >= 0 && listener_socket().compare_exchange_strong(expected, kNoSocket)) ::close(fd);
  listener().port = 0;
  listener().status = TELNET_LISTENER_ENDED;
}

bool accept_failure_is_lack(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int run_listener(int fd, int stop_event) {
  for (;;) {
    if (wait_or_stop(fd, stop_event, -1)) break;
    const int caller = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (caller < 0) {
      const int err = errno;
      if (listener_socket().load() != fd) break;  // the listening socket went away
      if (accept_failure_is_lack(err) && wait_or_stop(-1, stop_event, kAcceptRetryPauseMs)) break;
      continue;
    }
    // What the host writes goes out as the sender finds it: the sender
    // already sends the whole ring at once, and waiting for the caller's
    // acknowledgement would hold echoes back by the caller's delayed ACK.
    const int on = 1;
    ::setsockopt(caller, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::shared_ptr<CallerRecord> record = give_to_node(caller);
    if (record == nullptr) {
      answer_busy(caller);
      continue;
    }
    start_link_threads(record);
  }
  close_listening_socket(fd);
  return 0;
}

void listener_fault() {
  log_telnet_record(kListenCrashed);
  close_listening_socket(listener_socket().load());
}

// Ends one node's call, as the host's hang-up does, without a log line.
void end_call(int n) {
  NodeService& s = node_service(n);
  {
    std::lock_guard<std::mutex> lock(s.record_mutex);
    telnet_node(n).connected = 0;
    telnet_node(n).ring_pending = 0;
    take_node_socket_locked(n);
  }
  wake_node_threads(n);
}

}  // namespace

int start_telnet_listener() {
  Listener& l = listener();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.thread && l.thread->running()) return 0;
  l.thread.reset();
  if (l.stop_event >= 0) ::close(l.stop_event);
  l.stop_event = -1;
  l.status = TELNET_LISTENER_STARTING;
  // The socket is bound here, before the start-up returns, so that the
  // telnet open or INITINSTANCETEL that started the listener can tell
  // whether it listens.
  platform::SocketLibraryData data;
  if (platform::ws_startup(kSocketVersion11, &data) != 0) {
    l.status = TELNET_LISTENER_CANNOT_START;
    platform::message_box(nullptr, kFailedToStartListen, kDriverCaption);
    return 0;
  }
  const int fd = open_listening_socket();
  if (fd < 0) return 0;  // logged, and the status tells
  l.stop_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int stop_event = l.stop_event;
  int error = l.stop_event < 0 ? errno : 0;
  // Listening from here on: a thread that ends at once records that after.
  l.status = int32_t(l.port.load());
  if (l.stop_event >= 0) {
    l.thread = platform::Thread::start([fd, stop_event] { return run_listener(fd, stop_event); },
                                       platform::kSystemThreadStack, listener_fault, &error);
  }
  if (!l.thread) {
    if (l.stop_event >= 0) ::close(l.stop_event);
    l.stop_event = -1;
    close_listening_socket(fd);
    l.status = TELNET_LISTENER_CANNOT_START;
    return error != 0 ? error : EAGAIN;
  }
  return 0;
}

void stop_telnet_service() {
  std::unique_ptr<platform::Thread> thread;
  int stop_event;
  {
    Listener& l = listener();
    std::lock_guard<std::mutex> lock(l.mutex);
    thread = std::move(l.thread);
    stop_event = l.stop_event;
    l.stop_event = -1;
  }
  if (stop_event >= 0) {
    const uint64_t one = 1;
    (void)::write(stop_event, &one, sizeof one);
  }
  if (thread) thread->join(kStopWaitMs);
  thread.reset();
  if (stop_event >= 0) ::close(stop_event);
  stop_busy_callers();

  for (int n = 0; n < kTelnetNodes; ++n) end_call(n);
  for (int n = 0; n < kTelnetNodes; ++n) {
    NodeService& s = node_service(n);
    join_link_threads(s, kStopWaitMs);
    s.sender_thread.reset();
    s.receiver_thread.reset();
  }
}

uint16_t telnet_listening_port() { return listener().port.load(); }

int32_t telnet_listener_status() { return listener().status.load(); }

bool telnet_listener_failed() {
  const int32_t status = telnet_listener_status();
  return status != TELNET_LISTENER_NOT_STARTED && status != TELNET_LISTENER_STARTING && status <= 0;
}

void forget_telnet_listener() { listener().status = TELNET_LISTENER_NOT_STARTED; }

void on_wait_for_ending_call(void (*hook)(int node)) { g_ending_call_hook = hook; }

bool telnet_listener_running() {
  Listener& l = listener();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.thread && l.thread->running();
}

}  // namespace corvane::linedrv
