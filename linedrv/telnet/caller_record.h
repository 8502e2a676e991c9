// The caller record shared by a telnet caller's sender and receiver threads,
// and the node's hold on it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/sync.h"

namespace corvane::linedrv {

constexpr int32_t kCallerSemaphoreMax = 20;

// Shared ownership: the node, both threads and any port operation that is
// using the record hold it, so a hang-up or an answer being queued never
// touches a record that the ending threads have let go. The caller's socket
// belongs to the record and is closed when the last holder lets go; until
// then its number cannot be handed to another caller by the system.
struct CallerRecord {
  CallerRecord(int node, int socket);
  ~CallerRecord();
  CallerRecord(const CallerRecord&) = delete;
  CallerRecord& operator=(const CallerRecord&) = delete;

  platform::Semaphore wake{0, kCallerSemaphoreMax};  // the sender waits on it
  // Never waited on: present while the receiver runs.
  platform::Semaphore receiver_mark{0, kCallerSemaphoreMax};
  const int node;
  const int socket;

  // Set while the sender holds bytes it took out of the transmit ring and
  // has not finished sending.
  std::atomic<bool> sending{false};

  // Which of the two threads still runs ("semaphore recorded"), under exit_mutex.
  std::mutex exit_mutex;
  bool sender_running = false;
  bool receiver_running = false;
};

enum class CallerThread { Sender, Receiver };

// The node's current record, or none.
std::shared_ptr<CallerRecord> caller_record(int node);
bool has_caller_record(int node);

// Records one thread as ended (or never started). The second of the two
// lets the node go: the node's caller record becomes none. Returns whether
// the other thread still runs.
bool caller_thread_ended(const std::shared_ptr<CallerRecord>& record, CallerThread which);

// One release of the node's wake-up semaphore, when the node has a caller.
void wake_sender(int node);

// Taking a node's socket: the entry is set to none and the connection shut
// down in both directions, so that the caller's blocked sends and receives
// return. The descriptor itself is closed by its caller record when the
// last holder lets go, so its number is never given to another connection
// while somebody may still use it. Every taker therefore holds the record:
// the caller's own threads hold theirs; the host's operations take the
// socket under the node's record mutex, which keeps the node's record (the
// socket's owner) alive.

// The caller's threads: takes the node socket when it is still theirs.
bool take_own_socket(const CallerRecord& record);
// With the node's record mutex held: takes whatever socket the node has.
bool take_node_socket_locked(int node);

// Wakes both of the node's threads: the sender through its semaphore, the
// receiver where it waits for room. Not to be called under a service lock.
void wake_node_threads(int node);

// The caller's threads drop their call: connected and ringing cleared and
// the socket taken, at once with respect to the host's answer, then both
// threads woken.
void drop_call(const CallerRecord& record);
// The host ends the node's call (the flags are the caller's to clear first):
// takes the socket and wakes the threads.
void end_node_call(int node);

}  // namespace corvane::linedrv
