// The socket table shared by the entry points (sockets.cpp) and the
// asynchronous-select notifications (sockets_select.cpp).
#pragma once
#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/sockets.h"

namespace corvane::platform::socket_detail {

enum class Phase { Fresh, Connecting, Connected, Listening, Failed };

// One socket of the table. The descriptor is closed when the last holder
// lets go, so a call still running on another thread never meets a reused
// descriptor number. Fields below the descriptor are guarded by table_mutex().
struct SocketEntry {
  Socket handle = kInvalidSocket;
  int fd = -1;
  bool closed = false;
  Phase phase = Phase::Fresh;
  bool send_shut = false;   // shut down for sending here
  bool nonblocking = false;
  // Asynchronous select.
  Hwnd window = nullptr;
  uint32_t message = 0;
  int32_t requested = 0;    // events asked for
  int32_t armed = 0;        // events that may be posted now
  bool watched = false;     // a descriptor watch exists on the window's queue
  bool waiting_recv = false;  // data waits but read is not armed: quiet until recv
  bool eof = false;         // the peer has closed and nothing is left to read

  ~SocketEntry() {
    if (fd >= 0) ::close(fd);
  }
};

std::mutex& table_mutex();
// The entry of a handle, or none (WSAENOTSOCK) for a closed or unknown one;
// with table_mutex() held.
std::shared_ptr<SocketEntry> find_entry_locked(Socket s);

// Asynchronous select, all with table_mutex() held.
int32_t select_locked(SocketEntry& e, Hwnd window, uint32_t message, int32_t events);
void forget_selection_locked(SocketEntry& e);
// Re-enables events after the calls that re-arm them (recv, send would
// block, accept, connect) and after phase changes.
void rearm_locked(SocketEntry& e, int32_t events);
void set_phase_locked(SocketEntry& e, Phase phase);
// An accepted socket takes the listening socket's selection.
void inherit_selection_locked(const SocketEntry& listener, SocketEntry& accepted);

}  // namespace corvane::platform::socket_detail
