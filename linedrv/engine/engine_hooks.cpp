// The engine's process-wide hooks and settings, their defaults and setters.
#include "linedrv/engine/engine_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "linedrv/engine/transfer_job.h"
#include "platform/message_loop.h"

namespace corvane::linedrv {
namespace {

// The stream open of every transfer file: only a regular file is opened, and
// the open never waits. A FIFO opened for reading waits for a writer, one
// opened for writing for a reader, a device for its line: opened without
// waiting (O_NONBLOCK), such a file is seen for what it is (fstat) and
// closed again. A regular file is then emptied ("w", only now, so that
// nothing else is ever truncated) and read and written as usual. New files
// get 0666 less the process's umask, as every program's files do; the
// descriptor is closed in programs the launcher starts, so that no child
// keeps a transfer's file open. Modes: "r", "w", "a", each with "+", "b"
// (no effect), "x" (create only, never an existing file) and "e".
std::FILE* open_stream(const char* name, const char* mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  const char kind = mode[0];
  if (kind != 'r' && kind != 'w' && kind != 'a') {
    errno = EINVAL;
    return nullptr;
  }
  bool update = false, exclusive = false;
  for (const char* m = mode + 1; *m != '\0'; ++m) {
    if (*m == '+') update = true;
    else if (*m == 'x') exclusive = true;
    else if (*m != 'b' && *m != 'e') {
      errno = EINVAL;
      return nullptr;
    }
  }
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= update ? O_RDWR : (kind == 'r' ? O_RDONLY : O_WRONLY);
  if (kind != 'r') flags |= O_CREAT;
  if (kind == 'a') flags |= O_APPEND;
  if (exclusive && kind != 'r') flags |= O_EXCL;
  const int fd = ::open(name, flags, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    ::close(fd);
    errno = S_ISREG(st.st_mode) ? error : kNotRegularErrno;
    return nullptr;
  }
  const int status_flags = ::fcntl(fd, F_GETFL);
  const bool ready = status_flags >= 0 && ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) == 0 &&
                     (kind != 'w' || ::ftruncate(fd, 0) == 0);
  char stream_mode[3] = {kind, update ? '+' : '\0', '\0'};
  std::FILE* f = ready ? ::fdopen(fd, stream_mode) : nullptr;
  if (f == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return f;
}

std::FILE* default_file_open(const char* name, const char* mode) { return open_stream(name, mode); }

std::atomic<IdleHook> g_idle_hook{default_idle_hook};
std::atomic<UserAbortCheck> g_abort_check{default_user_abort_check};
std::atomic<FileOpenHook> g_file_open{default_file_open};
std::atomic<int32_t> g_abort_key{kDefaultAbortKey};
std::atomic<int32_t> g_zmodem_buffer_length{0};

}  // namespace

int32_t default_idle_hook(PortObject*) {
  platform::Message m;
  while (platform::peek_message(&m, true)) platform::dispatch_message(m);
  return 0;
}

IdleHook idle_hook() { return g_idle_hook.load(); }
void set_idle_hook(IdleHook hook) { g_idle_hook = hook != nullptr ? hook : default_idle_hook; }
uint8_t stop_requested(const PortObject* port) {
  if (port == nullptr || port->stop_request == nullptr) return kStopNone;
  return port->stop_request->load(std::memory_order_relaxed);
}

int32_t call_idle_hook(PortObject* port) {
  if (stop_requested(port) != kStopNone) return kAbortedByUser;
  return g_idle_hook.load()(port);
}

bool carrier_lost(PortObject* port) {
  if (port == nullptr) return false;
  const int32_t saved = port->status;
  const int32_t bits = port_call(port, &PortOperations::modem_status);
  port->status = saved;
  return bits == 0 || (bits > 0 && (bits & kModemCarrierBit) == 0);
}

int32_t default_user_abort_check(TransferJob* job) {
  if (job != nullptr && job->carrier_watch != 0 && carrier_lost(job->port)) return kCarrierLost;
  return 0;
}

UserAbortCheck user_abort_check() { return g_abort_check.load(); }
void set_user_abort_check(UserAbortCheck check) {
  g_abort_check = check != nullptr ? check : default_user_abort_check;
}

std::FILE* shared_file_open(const char* name, const char* mode) { return open_stream(name, mode); }

FileOpenHook file_open_hook() { return g_file_open.load(); }
void set_file_open_hook(FileOpenHook hook) { g_file_open = hook != nullptr ? hook : default_file_open; }

int32_t default_abort_key() { return g_abort_key.load(); }
void set_default_abort_key(int32_t key) { g_abort_key = key; }

int32_t zmodem_receive_buffer_length() { return g_zmodem_buffer_length.load(); }
void set_zmodem_receive_buffer_length(int32_t length) { g_zmodem_buffer_length = length; }

}  // namespace corvane::linedrv
