// The telnet server's listener thread: accepts callers, gives each to the
// lowest free open node with a sender and a receiver, and tells callers
// that find every node busy so.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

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

// Gives the caller to the lowest node below the highest node that is open,
// has no socket and no caller threads still ending. Returns its record.
std::shared_ptr<CallerRecord> give_to_node(int caller) {
  const int highest = highest_node();
  for (int n = 0; n < highest; ++n) {
    NodeService& s = node_service(n);
    TelnetNode& node = telnet_node(n);
    std::lock_guard<std::mutex> lock(s.record_mutex);
    if (node.open.load() == 0 || server_socket(n).load() != kNoSocket || s.record != nullptr) continue;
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
  return nullptr;
}

// The listening socket on the configured port, or -1 after logging why not.
int open_listening_socket() {
  const int port = platform::read_profile_int(kSetupSection, kPortKey, kDefaultTelnetPort, telnet_config_path());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_telnet_event(kFailedBind, last_socket_error(), false);
    listener_socket() = kNoSocket;
    return -1;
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
  int error = 0;
  if (port < 0 || port > 65535) error = platform::kWSAEADDRNOTAVAIL;
  else if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error = last_socket_error();
  if (error != 0) {
    log_telnet_event(kFailedBind, error, false);
    close_socket_entry(listener_socket());
    return -1;
  }
  if (::listen(fd, kListenBacklog) != 0) {
    log_telnet_event(kFailedListen, last_socket_error(), false);
    close_socket_entry(listener_socket());
    return -1;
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
}

bool accept_failure_is_lack(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int run_listener(int stop_event) {
  platform::SocketLibraryData data;
  if (platform::ws_startup(kSocketVersion11, &data) != 0) {
    platform::message_box(nullptr, kFailedToStartListen, kDriverCaption);
    return 0;
  }
  const int fd = open_listening_socket();
  if (fd < 0) return 0;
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
  l.stop_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l.stop_event < 0) return errno;
  const int stop_event = l.stop_event;
  int error = 0;
  l.thread = platform::Thread::start([stop_event] { return run_listener(stop_event); },
                                     platform::kSystemThreadStack, listener_fault, &error);
  if (!l.thread) {
    ::close(l.stop_event);
    l.stop_event = -1;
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

bool telnet_listener_running() {
  Listener& l = listener();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.thread && l.thread->running();
}

}  // namespace corvane::linedrv
