// The engine's process-wide hooks and settings, their defaults and setters.
#include "linedrv/engine/engine_hooks.h"

#include <atomic>

#include "linedrv/engine/transfer_job.h"
#include "platform/message_loop.h"

namespace corvane::linedrv {
namespace {

// The C library's stream open, with the descriptor closed in programs the
// launcher starts ("e"), so that no child keeps a transfer's file open.
std::FILE* open_stream(const char* name, const char* mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  char with_close[8];
  if (std::snprintf(with_close, sizeof with_close, "%se", mode) >= static_cast<int>(sizeof with_close)) return nullptr;
  return std::fopen(name, with_close);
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
int32_t call_idle_hook(PortObject* port) { return g_idle_hook.load()(port); }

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
