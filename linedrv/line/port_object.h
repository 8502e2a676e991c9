// Port objects: LINEDRV's handle on one line, with its table of 24 operations,
// the base operations every object starts with, and the list of live objects.
//
// Two kinds fill the table: the serial kind (serial_port.h) and the telnet
// adaptor kind that a transfer batch makes for a telnet node (it arrives with
// the transfer batches and forwards to the telnet buffer operations).
#pragma once
#include <atomic>
#include <cstdint>

#include "linedrv/line/status_codes.h"

namespace corvane::linedrv {

struct PortObject;

// Receives the dump one line at a time.
using LineSink = void (*)(void* context, const char* line);
// Called while a port operation waits (SendBreak); a negative answer ends the
// wait early. The transfer engine supplies it.
using IdleHook = int32_t (*)(PortObject* port);

// The operations table, in slot order. An empty slot is "not provided".
struct PortOperations {
  int32_t (*read_char)(PortObject*);                                    // 1
  int32_t (*peek_char)(PortObject*);                                    // 2
  int32_t (*put_char)(PortObject*, int32_t byte);                       // 3
  int32_t (*destroy)(PortObject*);                                      // 4
  int32_t (*set_parameters)(PortObject*, int32_t baud, char parity,     // 5
                            int32_t data_bits, int32_t stop_bits);
  int32_t (*xon_xoff_flow)(PortObject*, int32_t on);                    // 6
  int32_t (*rts_cts_flow)(PortObject*, int32_t on);                     // 7
  int32_t (*dtr_dsr_flow)(PortObject*, int32_t on);                     // 8
  int32_t (*set_dtr)(PortObject*, int32_t on);                          // 9
  int32_t (*set_rts)(PortObject*, int32_t on);                          // 10
  int32_t (*tx_free)(PortObject*);                                      // 11
  int32_t (*tx_used)(PortObject*);                                      // 12
  int32_t (*rx_free)(PortObject*);                                      // 13
  int32_t (*rx_used)(PortObject*);                                      // 14
  int32_t (*clear_tx)(PortObject*);                                     // 15
  int32_t (*write_block)(PortObject*, const void* buffer, int32_t count);  // 16
  int32_t (*read_block)(PortObject*, void* buffer, int32_t count);      // 17
  int32_t (*dump)(PortObject*, LineSink sink, void* context);           // 18
  int32_t (*send_break)(PortObject*, int32_t milliseconds);             // 19
  int32_t (*modem_status)(PortObject*);                                 // 20
  int32_t (*line_status)(PortObject*);                                  // 21
  int32_t (*clear_line_status)(PortObject*);                            // 22
  int32_t (*hold_input)(PortObject*, int32_t on);                       // 23
  void (*clear_error)(PortObject*);                                     // 24
};
static_assert(sizeof(PortOperations) == 24 * sizeof(void*), "24 operation slots");

// What a waiting transfer sleeps on until the line may have moved: kept
// beside the operations table, not in a slot of it. A device gives its
// descriptor for both (readable with input, writable with room). A kind that
// moves bytes through buffers of its own gives counters (eventfds) that its
// buffer writers signal: `input` when bytes arrive for this side, `output`
// when the other side took bytes and room appeared. A waiter resets a counter
// (reads it) before it looks at the line, so a signal after that look ends
// its sleep. -1: nothing to wait on; the waiter sleeps a short tick.
struct LineWaitables {
  int input = -1;
  int output = -1;
  bool counters = false;  // eventfd counters rather than a device descriptor
};

// A software ring buffer a transfer batch attaches to a port object.
struct SoftRing {
  uint8_t* data = nullptr;  // absent while null
  uint32_t size = 0;
  uint32_t count = 0;
  uint32_t write_pos = 0;
  uint32_t read_pos = 0;
  uint32_t pushes = 0;      // transmit ring: pieces handed to the device so far
};

struct PortObject {
  void* device_data = nullptr;  // the kind's device record
  PortObject* next = nullptr;   // link in the list of live objects
  int32_t line_number = 0;      // serial line index, telnet node, -1 for the error object
  int32_t status = kPortOk;     // 0, or the last negative status
  uint32_t last_count = 0;      // bytes moved by the last ReadBlock or WriteBlock
  PortOperations ops{};
  void* batch = nullptr;        // the transfer batch using this object
  SoftRing rx_ring;
  SoftRing tx_ring;
  IdleHook idle_hook = nullptr; // set by the transfer engine; none: waits just sleep
  // Set by the user of a transfer on this object (a batch: its abort flag):
  // not 0 asks the run to stop, and the engine's waits end at once.
  const std::atomic<uint8_t>* stop_request = nullptr;
  LineWaitables waitables;      // what the engine sleeps on while it waits for the line
  // The kind keeps what it has received in rx_ring, first in line, while a
  // ring is attached (the serial kind): ReadChar and RxUsed answer from the
  // ring while it holds bytes, so such a byte may be taken without a call.
  bool input_in_rx_ring = false;
  // The kind gathers what is written in tx_ring while a ring is attached
  // (the serial kind), and counts in its `pushes` each piece it hands on
  // to the device: until that count moves, nothing written has left.
  bool output_in_tx_ring = false;
};

// Modem status bits (ModemStatus) and line status bits (LineStatus).
constexpr int32_t kModemCtsBit = 16, kModemDsrBit = 32, kModemRingBit = 64, kModemCarrierBit = 128;
constexpr int32_t kLineBreakBit = 16, kLineFramingBit = 8, kLineOverrunBit = 2, kLineParityBit = 4;

// Sets the status and returns it.
inline int32_t fail(PortObject* port, int32_t status) {
  port->status = status;
  return status;
}

// Calls a slot; an empty slot answers not supported (-24).
template <typename Slot, typename... Args>
int32_t port_call(PortObject* port, Slot PortOperations::*slot, Args... args) {
  auto fn = port->ops.*slot;
  if (fn == nullptr) return fail(port, kNotSupported);
  return fn(port, args...);
}
inline void port_clear_error(PortObject* port) {
  if (port->ops.clear_error != nullptr) port->ops.clear_error(port);
}

// Bytes waiting in the receive ring of a kind that keeps its input there;
// 0 when there are none or the kind keeps none there (RxUsed tells then).
inline uint32_t ring_input_waiting(const PortObject* port) {
  return port->input_in_rx_ring && port->rx_ring.data != nullptr ? port->rx_ring.count : 0;
}

// The next of those bytes, taken as ReadChar takes it (the count moved
// becomes 1, the status stays); -1 when there is none (ReadChar must be asked).
inline int32_t take_ring_input(PortObject* port) {
  if (ring_input_waiting(port) == 0) return -1;
  SoftRing& ring = port->rx_ring;
  const uint8_t byte = ring.data[ring.read_pos];
  ring.read_pos = ring.read_pos + 1 == ring.size ? 0 : ring.read_pos + 1;
  --ring.count;
  port->last_count = 1;
  return byte;
}

// Those bytes as far as they lie in one piece: their count, and *run
// pointing at the first. Taking `count` of them with take_ring_run is
// taking each with take_ring_input.
inline uint32_t ring_input_run(const PortObject* port, const uint8_t** run) {
  const uint32_t waiting = ring_input_waiting(port);
  if (waiting == 0) return 0;
  const SoftRing& ring = port->rx_ring;
  *run = ring.data + ring.read_pos;
  return waiting < ring.size - ring.read_pos ? waiting : ring.size - ring.read_pos;
}
inline void take_ring_run(PortObject* port, uint32_t count) {
  if (count == 0) return;
  SoftRing& ring = port->rx_ring;
  ring.read_pos = (ring.read_pos + count) % ring.size;
  ring.count -= count;
  port->last_count = 1;
}

// Tests built on ModemStatus: the status itself when below 1, else the bit.
int32_t carrier_test(PortObject* port);
int32_t ring_test(PortObject* port);
int32_t dsr_test(PortObject* port);
int32_t cts_test(PortObject* port);
// 1 when RxUsed is 0, 0 when above 0, the value itself when negative.
int32_t receive_empty_test(PortObject* port);

// Gives an object the base operations: every slot answers not supported,
// Dump writes its one line, Destroy unlinks and frees, ClearError clears.
void give_base_operations(PortObject* port);

// A new object with the base operations, linked at the head of the live
// list (the first one registers the exit clean-up); nullptr when memory
// runs out. Its device record is the caller's to attach.
PortObject* new_port_object(int32_t line_number);
// Unlinks and frees an object (and any rings still attached). The shared
// error object is never freed.
void free_port_object(PortObject* port);

// The shared error object: base operations, no device, line -1, status -5.
// Given out when a constructor runs out of memory; never listed, never freed.
PortObject* error_port_object();

// The live list.
PortObject* live_ports_head();
int live_port_count();
bool is_live_port(const PortObject* port);
bool port_exit_cleanup_registered();
// Destroys the list's head until the list is empty. The unload step runs it
// last, once the first construction has registered it.
void run_port_exit_cleanup();

// Whether an allocation of a port record, device record or ring block may
// go ahead. Always, unless a test has set a countdown of allocations that
// may (it consumes one).
bool allocation_allowed();

}  // namespace corvane::linedrv
