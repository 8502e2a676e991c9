// The link driver's records: port numbers and slots, the slot table with its
// rings, the process-wide state and the fixed numbers of the link.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/netdrv.h"
#include "netdrv/ring.h"
#include "netdrv/socket_binding.h"
#include "platform/message_loop.h"
#include "platform/sockets.h"

namespace corvane::netdrv {

using platform::Socket;
using platform::kInvalidSocket;

constexpr int kSlotCount = 200;
constexpr int kClientSlot = 99;
constexpr int kFirstNetworkSlot = 100;
constexpr int kNoPort = -1;

// Link states; ARRIVED is the client slot's number, so a loop-back server
// slot finds its partner in the low 8 bits of its state.
constexpr int32_t kIdle = -5;
constexpr int32_t kArrived = 99;
constexpr int32_t kAccepted = -100;

constexpr uint16_t kDefaultTcpPort = 4895;
constexpr uint16_t kSocketVersion = 0x0101;  // 1.1
constexpr uint32_t kServerMessage = platform::kMsgUser + 500;  // 1524
constexpr uint32_t kClientMessage = platform::kMsgUser + 501;  // 1525
constexpr int32_t kListenBacklog = 5;
constexpr int32_t kChameleonBacklog = 1;
// A server connection that sends nothing for this long (from its acceptance
// or its last bytes) is closed; LOCALTCP.INI's IdleLimit (seconds) changes it.
constexpr uint32_t kIdleLimitMs = 240000;
constexpr uint32_t kLongestIdleLimitS = 86400;
constexpr uint32_t kServerCarrierHoldMs = 2000;
constexpr uint32_t kClientCarrierHoldMs = 5000;
// What is written to a freshly accepted caller leaves once this long has
// passed since the first write, not sooner: the caller may not listen at once. The bytes wait
// in the transmit ring meanwhile; nothing waits in place for them.
constexpr uint32_t kFirstWriteDelayMs = 1750;
// A busy caller is let go this long after its busy reply, while the driver
// goes on serving its links; at most kMostBusyCallers wait at once, the
// ones beyond are let go at once.
constexpr uint32_t kBusyWaitMs = 1000;
constexpr size_t kMostBusyCallers = 64;
// Callers hung up on while their bytes were held wait for the hold's end;
// beyond this many, a caller gets its bytes at once and is let go.
constexpr size_t kMostLeavingCallers = 64;
constexpr char kBusyReply[] = "BUSY\r\n";
// The control window's one timer: busy callers to let go, idle limits due,
// held bytes to send.
constexpr uintptr_t kWatchTimer = 1;
constexpr int kAddressTextSize = 80;  // 79 characters and the terminator
constexpr int32_t kDllVersion = 4;

struct Slot {
  int32_t in_use = 0;
  int32_t link_state = 0;
  int32_t socket_link = 0;
  Socket socket = 0;
  uint32_t last_read = 0;         // 0: no idle check
  int32_t library_started = 0;
  int32_t read_enabled = 0;
  int32_t network_on = 0;
  uint32_t carrier_hold = 0;
  bool carrier_hold_set = false;  // the hold time is meaningful
  int32_t write_enabled = 0;
  int32_t ready = 0;
  int32_t first_write_delay = 0;  // set at acceptance: the first write starts the hold
  // The transmit ring's bytes are held for the caller until send_from (the
  // first write's tick plus kFirstWriteDelayMs and one): all sending waits.
  bool send_held = false;
  uint32_t send_from = 0;
  uint8_t partner = 0;
  uint8_t active = 0;
  uint8_t skip_request = 0;
  // Set when a socket link ends: what it received stays readable from the
  // slot's own receive ring until the rings are reset for the next link.
  bool leftover = false;
  // The socket's last receive found nothing more waiting, at this tick, and
  // no read notification has come since: a receive now would find nothing
  // but what arrived in between (see link_service.h).
  bool socket_drained = false;
  uint32_t drained_at = 0;
  Ring transmit;
  Ring receive;

  bool usable() const { return transmit.usable() && receive.usable(); }
  void reset_rings() {
    receive.reset();
    transmit.reset();
    send_held = false;
    leftover = false;
    socket_drained = false;
  }
};

// A caller sent away busy, waiting to be let go.
struct BusyCaller {
  Socket socket;
  uint32_t due;  // tick
};

// A caller the program hung up on while what it wrote was still held: the
// bytes go at the hold's end, and the caller is then let go.
struct LeavingCaller {
  Socket socket;
  uint32_t due;  // tick: the end of the hold
  std::vector<uint8_t> held;
};

struct NetState {
  bool initialised = false;
  bool startup_needed = true;
  bool library_available = false;
  SocketLibrary library;
  platform::Hwnd control_window = nullptr;
  Socket listener = kInvalidSocket;
  int pending_port = kNoPort;  // a slot number
  bool chameleon = false;
  bool listener_needed = true;
  char address[kAddressTextSize] = {};
  std::string log_path;
  uint16_t tcp_port = kDefaultTcpPort;
  bool tcp_port_bad = false;  // LOCALTCP.INI's Port is no TCP port: no listener, no connection
  uint32_t idle_limit_ms = kIdleLimitMs;
  // What NETWORK_LISTENER_STATUS answers: the listener's port, or why none.
  int32_t listener_status = NETWORK_LISTENER_NOT_LISTENING;
  std::vector<BusyCaller> busy;
  std::vector<LeavingCaller> leaving;
  bool watch_timer = false;  // the control window's timer is set
  Slot slots[kSlotCount];
};

// The process-wide state, made on first use (by any thread) and kept until
// the unload step frees it.
NetState& state();
bool state_exists();
// Frees the state and its ring blocks when the library is unloaded.
void release_state();

// Slot of a port number: 0..99 themselves, 512 + n (and every further block
// of 256) slot 100 + n for n below 100; -1 for every other number.
int slot_of_port(int32_t port);

// The tick now, and whether a carrier hold still runs.
uint32_t now_ms();
void hold_carrier(Slot& s, uint32_t ms);
bool carrier_held(Slot& s);

// The zero-length sleep before a slot reset closes its socket.
void yield();

// The address text as a string.
std::string address_text();
void clear_address_text();

}  // namespace corvane::netdrv
