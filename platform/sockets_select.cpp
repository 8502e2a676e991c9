// The asynchronous select: socket readiness turned into read, write, accept,
// connect and close messages on the selecting window's thread, re-armed the
// way the socket library does it.
//
// Every event is posted at most once until the call that re-enables it:
// read after a receive, write after a send that would block, accept after an
// accept. Connect and close are posted once. Close follows a graceful end
// only when nothing is left to read, so a receiver that reads on its read
// messages loses nothing; a reset carries WSAECONNRESET in the high word.
// A socket whose enabled events cannot fire leaves the poll set, so a socket
// that stays readable while nobody receives costs no CPU.
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <fcntl.h>

#include <cerrno>

#include "platform/socket_errors.h"
#include "platform/sockets_internal.h"

namespace corvane::platform::socket_detail {
namespace {

uint32_t interest(const SocketEntry& e) {
  if (!e.requested || e.closed) return 0;
  switch (e.phase) {
    case Phase::Listening:
      return (e.armed & kEventAccept) ? uint32_t(EPOLLIN) : 0u;
    case Phase::Connecting:
      return EPOLLOUT;  // completion is watched even when connect was not asked for
    case Phase::Connected: {
      uint32_t events = 0;
      if (!e.eof && !e.waiting_recv && (e.armed & (kEventRead | kEventClose)))
        events |= EPOLLIN | EPOLLRDHUP;
      if (e.armed & kEventWrite) events |= EPOLLOUT;
      return events;
    }
    case Phase::Fresh:
    case Phase::Failed:
      return 0;
  }
  return 0;
}

void update_watch_locked(SocketEntry& e) {
  if (e.watched) set_watch_events(e.window, e.handle, interest(e));
}

int pending_error(int fd) {
  int err = 0;
  socklen_t length = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
  return err;
}

int bytes_waiting(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

void post_locked(SocketEntry& e, int32_t event, int32_t error) {
  if (!post_message(e.window, e.message, WParam(e.handle), select_lparam(event, error)))
    forget_selection_locked(e);  // the window is gone: nobody to tell any more
}

void connected_events_locked(SocketEntry& e, uint32_t ready) {
  if ((ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !e.eof &&
      (e.armed & (kEventRead | kEventClose))) {
    if (bytes_waiting(e.fd) > 0) {
      if (e.armed & kEventRead) {
        e.armed &= ~kEventRead;
        post_locked(e, kEventRead, 0);
      } else {
        e.waiting_recv = true;  // close must wait for the data to be read
      }
    } else if (ready & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      e.eof = true;
      if (e.armed & kEventClose) {
        e.armed &= ~kEventClose;
        const int err = pending_error(e.fd);
        post_locked(e, kEventClose, err ? socket_error_from_errno(err) : 0);
      }
    }
  }
  if ((ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && (e.armed & kEventWrite) && e.requested) {
    e.armed &= ~kEventWrite;
    post_locked(e, kEventWrite, 0);
  }
}

void connecting_events_locked(SocketEntry& e, uint32_t ready) {
  if (!(ready & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
  const int err = pending_error(e.fd);
  if (err != 0) {
    e.phase = Phase::Failed;
    if (e.armed & kEventConnect) post_locked(e, kEventConnect, socket_error_from_errno(err));
    e.armed = 0;
    return;
  }
  e.phase = Phase::Connected;
  if (e.armed & kEventConnect) {
    e.armed &= ~kEventConnect;
    post_locked(e, kEventConnect, 0);
  }
  if (e.requested) connected_events_locked(e, ready & ~uint32_t(EPOLLHUP | EPOLLERR));
}

// Runs on the window's thread while its queue collects readiness.
void on_ready(uint64_t key, uint32_t ready, void*) {
  std::lock_guard<std::mutex> lock(table_mutex());
  std::shared_ptr<SocketEntry> e = find_entry_locked(Socket(key));
  if (!e || !e->requested) return;
  switch (e->phase) {
    case Phase::Listening:
      if ((ready & EPOLLIN) && (e->armed & kEventAccept)) {
        e->armed &= ~kEventAccept;
        post_locked(*e, kEventAccept, 0);
      }
      break;
    case Phase::Connecting:
      connecting_events_locked(*e, ready);
      break;
    case Phase::Connected:
      connected_events_locked(*e, ready);
      break;
    case Phase::Fresh:
    case Phase::Failed:
      break;
  }
  update_watch_locked(*e);
}

}  // namespace

int32_t select_locked(SocketEntry& e, Hwnd window, uint32_t message, int32_t events) {
  if (events == 0) {
    forget_selection_locked(e);
    return 0;
  }
  if (!is_window(window)) return kWSAEINVAL;
  const int flags = fcntl(e.fd, F_GETFL);
  if (flags < 0 || fcntl(e.fd, F_SETFL, flags | O_NONBLOCK) != 0) return socket_error_from_errno(errno);
  e.nonblocking = true;
  if (e.watched && e.window != window) {
    unwatch_descriptor(e.window, e.handle);
    e.watched = false;
  }
  e.window = window;
  e.message = message;
  e.requested = events;
  e.armed = events;  // what already holds is told at once
  e.waiting_recv = false;
  e.eof = false;
  if (e.watched) {
    if (set_watch_events(e.window, e.handle, interest(e))) return 0;
  } else {
    e.watched = watch_descriptor(window, e.fd, e.handle, interest(e), &on_ready, nullptr);
    if (e.watched) return 0;
  }
  // Nothing would ever tell the window of this socket: no selection at all,
  // rather than one that stays silent.
  const int why = errno;
  forget_selection_locked(e);
  return why == EINVAL ? kWSAEINVAL : kWSAENOBUFS;
}

void forget_selection_locked(SocketEntry& e) {
  if (e.watched) unwatch_descriptor(e.window, e.handle);
  e.watched = false;
  e.window = nullptr;
  e.message = 0;
  e.requested = 0;
  e.armed = 0;
}

void rearm_locked(SocketEntry& e, int32_t events) {
  if (!e.requested) return;
  e.armed |= events & e.requested;
  if (events & kEventRead) e.waiting_recv = false;
  update_watch_locked(e);
}

void set_phase_locked(SocketEntry& e, Phase phase) {
  e.phase = phase;
  if (phase == Phase::Connecting) e.armed |= e.requested & kEventConnect;
  update_watch_locked(e);
}

void inherit_selection_locked(const SocketEntry& listener, SocketEntry& accepted) {
  if (listener.requested) select_locked(accepted, listener.window, listener.message, listener.requested);
}

}  // namespace corvane::platform::socket_detail
