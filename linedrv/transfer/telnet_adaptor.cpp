// The telnet adaptor's operations: reads and writes through the telnet
// buffers of the node, modem and line status fixed, flow controls without
// effect; the node's sender woken as output gathers, and the node's
// counters offered to the engine to sleep on.
#include "linedrv/transfer/telnet_adaptor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "linedrv/line/serial_port.h"
#include "linedrv/telnet/node_rings.h"
#include "linedrv/telnet/transfer_signals.h"
#include "linedrv/transfer/batch.h"
#include "platform/message_loop.h"

namespace corvane::linedrv {
namespace {

// The adaptor's device record: the queue sizes and no errors.
struct AdaptorRecord {
  uint32_t rx_queue_size = kSerialQueueSize;
  uint32_t tx_queue_size = kSerialQueueSize;
  uint32_t accumulated_errors = 0;
};

// Output gathered in the transmit ring is handed to the node's sender once
// this much waits, or before the transfer looks for input or waits for
// room, whichever comes first.
constexpr uint32_t kPushBytes = 1024;

const TelnetOperations& ops(PortObject* p) { return static_cast<TransferBatch*>(p->batch)->telnet; }

// The transfer's output goes out now rather than at the host's next poll.
void push(PortObject* p) { push_transfer_output(p->line_number); }

// With a receive ring attached (a batch attaches one), the node's input is
// taken a ringful at a time: every call into the node takes its receive
// lock, which the node's receiver thread takes for every piece it stores,
// and a transfer that asked for its input a byte at a time spent its time
// handing the lock back and forth. What the ring holds is always older
// than what still waits in the node. An emptied ring starts over at its
// beginning, so what it holds lies in one piece.
void refill_if_empty(PortObject* p) {
  SoftRing& ring = p->rx_ring;
  if (ring.data == nullptr || ring.count > 0) return;
  ring.read_pos = ring.write_pos = 0;
  const int32_t got = ops(p).read_buffer(p->line_number, ring.data, static_cast<int32_t>(ring.size));
  if (got <= 0) return;
  ring.count = static_cast<uint32_t>(got);
  ring.write_pos = ring.count % ring.size;
}

int32_t adaptor_read_block(PortObject* p, void* buffer, int32_t count) {
  push(p);
  p->last_count = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  SoftRing& ring = p->rx_ring;
  int32_t taken = 0;
  if (count > 0 && ring.data != nullptr) {
    refill_if_empty(p);
    const uint8_t* run = nullptr;
    taken = static_cast<int32_t>(std::min<uint32_t>(ring_input_run(p, &run), static_cast<uint32_t>(count)));
    if (taken > 0) std::memcpy(bytes, run, static_cast<size_t>(taken));
    take_ring_run(p, static_cast<uint32_t>(taken));
  }
  int32_t got = taken < count ? ops(p).read_buffer(p->line_number, bytes + taken, count - taken) : 0;
  p->last_count = static_cast<uint32_t>(taken + std::max(got, 0));
  return static_cast<int32_t>(p->last_count) < count ? kReadShort : kPortOk;
}

int32_t adaptor_write_block(PortObject* p, const void* buffer, int32_t count) {
  p->last_count = 0;
  int32_t took = ops(p).write_buffer(p->line_number, buffer, count);
  if (took > 0) p->last_count = static_cast<uint32_t>(took);
  if (static_cast<int32_t>(p->last_count) < count) {
    push(p);  // the ring is full: only the sender makes room
    return fail(p, kWriteShort);
  }
  if (transmit_count(p->line_number) >= kPushBytes) push(p);
  // Keep the worker thread's own windows (if any) answering while it sends.
  platform::Message m;
  while (platform::peek_message(&m, true)) platform::dispatch_message(m);
  return kPortOk;
}

int32_t adaptor_read_char(PortObject* p) {
  if (const int32_t c = take_ring_input(p); c >= 0) return c;
  uint8_t byte = 0;
  int32_t r = port_call(p, &PortOperations::read_block, static_cast<void*>(&byte), int32_t{1});
  return r < 0 ? r : byte;
}

int32_t adaptor_put_char(PortObject* p, int32_t byte) {
  uint8_t b = static_cast<uint8_t>(byte);
  return port_call(p, &PortOperations::write_block, static_cast<const void*>(&b), int32_t{1});
}

int32_t adaptor_peek_char(PortObject* p) {
  if (ring_input_waiting(p) > 0) return p->rx_ring.data[p->rx_ring.read_pos];
  push(p);
  int32_t r = ops(p).peek_char(p->line_number);
  return r < 0 ? kReadShort : (r & 255);
}

int32_t adaptor_tx_free(PortObject* p) {
  push(p);
  return ops(p).tx_free(p->line_number);
}
int32_t adaptor_tx_used(PortObject* p) {
  push(p);
  return ops(p).tx_used(p->line_number);
}
int32_t adaptor_rx_free(PortObject* p) {
  push(p);
  return ops(p).rx_free(p->line_number);
}
int32_t adaptor_rx_used(PortObject* p) {
  push(p);
  refill_if_empty(p);
  if (ring_input_waiting(p) > 0) return static_cast<int32_t>(p->rx_ring.count);
  // Bytes that give no character yet (a telnet command still incomplete).
  return ops(p).rx_used(p->line_number);
}
int32_t adaptor_clear_tx(PortObject* p) { return ops(p).clear_tx(p->line_number); }
int32_t no_effect(PortObject*, int32_t) { return kPortOk; }
int32_t no_effect_0(PortObject*) { return kPortOk; }
int32_t modem_status(PortObject*) { return kAdaptorModemStatus; }
int32_t line_status(PortObject*) { return kAdaptorLineStatus; }

int32_t adaptor_destroy(PortObject* p) {
  close_transfer_signals(p->line_number);
  delete static_cast<AdaptorRecord*>(p->device_data);
  p->device_data = nullptr;
  free_port_object(p);
  return kPortOk;
}

}  // namespace

PortObject* make_telnet_adaptor(int32_t node, TransferBatch* batch) {
  if (!allocation_allowed()) return nullptr;
  auto* record = new (std::nothrow) AdaptorRecord;
  if (record == nullptr) return nullptr;
  PortObject* p = new_port_object(node);
  if (p == nullptr) {
    delete record;
    return nullptr;
  }
  p->device_data = record;
  p->batch = batch;
  PortOperations& o = p->ops;
  o.read_char = adaptor_read_char;
  o.peek_char = adaptor_peek_char;
  o.put_char = adaptor_put_char;
  o.destroy = adaptor_destroy;
  o.set_parameters = nullptr;  // not provided
  o.xon_xoff_flow = no_effect;
  o.rts_cts_flow = no_effect;
  o.dtr_dsr_flow = no_effect;
  o.set_dtr = no_effect;
  o.set_rts = no_effect;
  o.tx_free = adaptor_tx_free;
  o.tx_used = adaptor_tx_used;
  o.rx_free = adaptor_rx_free;
  o.rx_used = adaptor_rx_used;
  o.clear_tx = adaptor_clear_tx;
  o.write_block = adaptor_write_block;
  o.read_block = adaptor_read_block;
  o.dump = nullptr;            // not provided
  o.send_break = no_effect;
  o.modem_status = modem_status;
  o.line_status = line_status;
  o.clear_line_status = no_effect_0;
  // HoldInput stays not supported and ClearError the base one.
  NodeSignals signals;
  if (open_transfer_signals(node, &signals)) p->waitables = LineWaitables{signals.input, signals.output, true};
  p->input_in_rx_ring = true;
  return p;
}

}  // namespace corvane::linedrv
