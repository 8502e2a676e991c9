// Port numbers and the per-index tables of the driver interface: owner
// thread, worker, serial open flag and port object for every index, the
// telnet nodes' records, the highest node, and the open test.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace corvane::platform {
class Thread;
}

namespace corvane::linedrv {

struct PortObject;

// Port number bits: 0-7 line, 8 telnet flag, 9 no-device flag, 10-31 ignored.
constexpr int32_t kTelnetFlag = 256;
constexpr int32_t kNoDeviceFlag = 512;
constexpr int kPortIndexes = 512;
constexpr int kSerialLines = 256;
constexpr int kTelnetNodes = 256;
constexpr uint32_t kTelnetRingSize = 4096;

inline bool has_no_device(int32_t port) { return (port & kNoDeviceFlag) != 0; }
inline bool is_telnet_port(int32_t port) { return (port & kTelnetFlag) != 0; }
// 0-255 serial line, 256-511 telnet node index - 256.
inline int port_index(int32_t port) { return (port & 255) + (port & kTelnetFlag); }
inline bool is_telnet_index(int index) { return index >= kSerialLines; }

// One telnet ring: the block and its positions (the telnet service keeps
// them under the caller's locks).
struct TelnetRing {
  uint8_t* block = nullptr;  // 4096 bytes, zero-filled
  uint32_t write_pos = 0;
  uint32_t read_pos = 0;
  uint32_t count = 0;
};

// A telnet node's record.
struct TelnetNode {
  std::atomic<int32_t> open{0};          // from a successful open to shutdown
  TelnetRing tx;
  TelnetRing rx;
  std::atomic<int32_t> connected{0};     // modem state of the node
  std::atomic<int32_t> ring_pending{0};
};

// What runs for a port: a transfer batch's worker thread or a program the
// launcher started, one at a time. A new occupant replaces the old one
// without waiting for it; a replaced program is still reaped once it ends.
class WorkerSlot {
 public:
  // Constant-initialised and trivially destroyed, like the rest of the
  // tables: the library's load and unload steps run outside the C++
  // run time's order of construction.
  constexpr WorkerSlot() = default;
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  void hold_thread(std::unique_ptr<platform::Thread> thread);
  void hold_process(pid_t pid);
  bool empty() const;
  // True while the thread runs or the process has not ended (asked with
  // waitpid(WNOHANG), which also reaps a process that has ended).
  bool running();
  // Empties the slot. A thread still running is left to finish on its own;
  // a process still running goes to the reaping list.
  void clear();
  // The unload's clear: a thread still running is waited for, since no
  // code of the library may run after it is gone.
  void clear_and_join();
  // Waits for the thread the slot holds and empties the slot; a launched
  // program stays. False when the slot held no thread.
  bool join_thread();
  // Takes the thread out of the slot, running or not: the caller owns it
  // (and waits for it) from now on. nullptr when the slot held no thread.
  std::unique_ptr<platform::Thread> take_thread();

 private:
  mutable std::mutex mutex_;
  platform::Thread* thread_ = nullptr;  // owned
  pid_t pid_ = 0;
};

// Reaps replaced programs that have ended since (never waits).
void reap_replaced_programs();

// The record every index has.
struct PortRecord {
  std::atomic<int32_t> owner_thread{0};  // thread that opened the port
  WorkerSlot worker;                     // running transfer or launched program
  std::atomic<uint8_t> serial_open{0};           // serial indexes
  std::atomic<PortObject*> port_object{nullptr}; // serial indexes
};

PortRecord& port_record(int index);
TelnetNode& telnet_node(int node);  // node 0..255

// Largest telnet node number plus 1 ever opened; never decreases.
int32_t highest_node();
void raise_highest_node(int32_t node_plus_one);

// The open test every operation but the two opens starts with.
bool passes_open_test(int32_t port);

// The calling thread's id as the owner thread record keeps it.
int32_t current_thread_id32();

// Back to the state at load: every record zeroed (telnet ring blocks still
// held are freed), highest node 0. Port objects are not touched.
void reset_port_tables();

}  // namespace corvane::linedrv
