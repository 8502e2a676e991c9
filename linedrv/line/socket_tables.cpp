// The driver's socket tables and their clean-up at load and unload.
#include "linedrv/line/socket_tables.h"

#include <unistd.h>

namespace corvane::linedrv {
namespace {

// Static storage starts every entry at 0, not kNoSocket, so mark_all_sockets_none must run at load
// before any close, or descriptor 0 would be closed.
std::atomic<int> g_server[kSocketSlots];
std::atomic<int> g_client[kSocketSlots];
std::atomic<int> g_listener{kNoSocket};

}  // namespace

// The cast to unsigned and the modulo keep any int inside the table: node 257 gives slot 1, and
// node -1 gives 4294967295 % 256 = 255.
std::atomic<int>& server_socket(int node) { return g_server[static_cast<unsigned>(node) % kSocketSlots]; }
std::atomic<int>& client_socket(int slot) { return g_client[static_cast<unsigned>(slot) % kSocketSlots]; }
std::atomic<int>& listener_socket() { return g_listener; }

void close_socket_entry(std::atomic<int>& entry) {
  // The exchange marks the entry and takes the descriptor in one step, so two closers never both
  // close it.
  int fd = entry.exchange(kNoSocket);
  if (fd >= 0) ::close(fd);
}

void mark_all_sockets_none() {
  for (auto& s : g_server) s = kNoSocket;
  for (auto& s : g_client) s = kNoSocket;
  g_listener = kNoSocket;
}

void close_all_sockets() {
  for (auto& s : g_server) close_socket_entry(s);
  for (auto& s : g_client) close_socket_entry(s);
  close_socket_entry(g_listener);
}

}  // namespace corvane::linedrv
