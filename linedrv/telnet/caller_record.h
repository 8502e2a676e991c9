// The caller record shared by the sender and receiver threads of a telnet
// connection (a caller on a node or an outgoing connection), and the
// connection's hold on it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "linedrv/telnet/telnet_link.h"
#include "platform/sync.h"

namespace corvane::linedrv {

constexpr int32_t kCallerSemaphoreMax = 20;

// Shared ownership: the link, both threads and any host operation that is
// using the record hold it, so a hang-up or an answer being queued never
// touches a record that the ending threads have let go. The connection's
// socket belongs to the record and is closed when the last holder lets go;
// until then its number cannot be handed to another connection by the system.
struct CallerRecord {
  CallerRecord(TelnetLink& owner, int connection_socket);
  ~CallerRecord();
  CallerRecord(const CallerRecord&) = delete;
  CallerRecord& operator=(const CallerRecord&) = delete;

  platform::Semaphore wake{0, kCallerSemaphoreMax};  // the sender waits on it
  // Never waited on: present while the receiver runs.
  platform::Semaphore receiver_mark{0, kCallerSemaphoreMax};
  TelnetLink& link;
  const int socket;

  // Set while the sender holds bytes it took out of the transmit ring and
  // has not finished sending.
  std::atomic<bool> sending{false};

  // Which of the two threads still runs ("semaphore recorded"), under exit_mutex.
  std::mutex exit_mutex;
  bool sender_running = false;
  bool receiver_running = false;
};

// The link's current record, or none.
std::shared_ptr<CallerRecord> link_record(TelnetLink& link);
// The same for a telnet node.
std::shared_ptr<CallerRecord> caller_record(int node);
bool has_caller_record(int node);

// Records one thread as ended (or never started). The second of the two
// lets the link go: its record becomes none. Returns whether the other
// thread still runs.
bool caller_thread_ended(const std::shared_ptr<CallerRecord>& record, CallerThread which);

// One release of the wake-up semaphore, when the link (node) has a record.
void wake_link_sender(TelnetLink& link);
void wake_sender(int node);

// Taking a connection's socket: the entry is set to none and the connection
// shut down in both directions, so that blocked sends and receives return.
// The descriptor itself is closed by its caller record when the last holder
// lets go, so its number is never given to another connection while
// somebody may still use it. Every taker therefore holds the record: the
// connection's own threads hold theirs; the host's operations take the
// socket under the link's record mutex, which keeps the link's record (the
// socket's owner) alive.

// The connection's threads: takes the socket when it is still theirs.
bool take_own_socket(const CallerRecord& record);
// With the link's (node's) record mutex held: takes whatever socket it has.
bool take_link_socket_locked(TelnetLink& link);
bool take_node_socket_locked(int node);

// Wakes both of the link's threads: the sender through its semaphore, the
// receiver where it waits for room. Not to be called under a ring lock.
void wake_link_threads(TelnetLink& link);
void wake_node_threads(int node);

}  // namespace corvane::linedrv
