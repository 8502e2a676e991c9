// The driver's socket tables: the telnet nodes' caller sockets, the telnet
// client's sockets and the listening socket, as plain descriptors.
#pragma once
#include <atomic>

namespace corvane::linedrv {

constexpr int kNoSocket = -1;
constexpr int kSocketSlots = 256;

std::atomic<int>& server_socket(int node);  // telnet node 0..255 (the node socket)
std::atomic<int>& client_socket(int slot);  // telnet client connection 0..255
std::atomic<int>& listener_socket();

// Load: every table entry is no socket.
void mark_all_sockets_none();
// Unload: closes every open socket and marks it no socket.
void close_all_sockets();
// Closes one socket entry if open and marks it no socket.
void close_socket_entry(std::atomic<int>& entry);

}  // namespace corvane::linedrv
