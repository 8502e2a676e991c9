// Serial kind data path: device read and write, block and character I/O
// through the rings when attached, queue queries, ClearTx and PeekChar.
#include "linedrv/line/serial_port.h"

#include <algorithm>

#include "linedrv/line/port_rings.h"
#include "platform/clock.h"

namespace corvane::linedrv {
namespace {

platform::SerialDevice* device_of(PortObject* p) {
  SerialDeviceRecord* r = serial_record(p);
  return r != nullptr ? r->device.get() : nullptr;
}

int32_t free_of(uint32_t size, uint32_t used) {
  return used >= size ? 0 : static_cast<int32_t>(size - used);
}

int32_t query_failure(PortObject* p) {
  platform::SerialDevice* d = device_of(p);
  return fail(p, d != nullptr ? status_from_serial_error(d->last_error()) : kInvalidDevice);
}

// Receive queries with a ring refill an empty receive ring. (They leave the
// transmit ring alone: a transfer looks for input between every two pieces
// it sends; it hands its output on before it sleeps, through TxUsed.)
void refill_if_empty(PortObject* p) {
  if (p->rx_ring.count == 0) fill_rx_ring(p);
}

// The data path's look at the device: its error bits (accumulated) and,
// for writes, its transmit queue; false when the device refused.
bool data_query(PortObject* p, platform::SerialQueueState* state, bool out_queue) {
  *state = platform::SerialQueueState{};
  platform::SerialDevice* d = device_of(p);
  if (d == nullptr || !d->clear_error_for_data(state, out_queue)) {
    *state = platform::SerialQueueState{};
    return false;
  }
  serial_record(p)->accumulated_errors |= state->errors;
  return true;
}

}  // namespace

bool serial_query(PortObject* p, platform::SerialQueueState* state) {
  *state = platform::SerialQueueState{};
  platform::SerialDevice* d = device_of(p);
  if (d == nullptr || !d->clear_error(state)) {
    *state = platform::SerialQueueState{};
    return false;
  }
  serial_record(p)->accumulated_errors |= state->errors;
  return true;
}

// A read takes what the device holds, up to the count: the device never
// waits, so it is asked for the bytes at once rather than for its receive
// queue first.
int32_t serial_device_read(PortObject* p, void* buffer, int32_t count) {
  platform::SerialQueueState state;
  const bool answered = data_query(p, &state, false);
  uint32_t wanted = static_cast<uint32_t>(std::max(count, 0));
  if (!answered || wanted == 0) {
    p->last_count = 0;
    return wanted == 0 ? kPortOk : fail(p, kReadShort);
  }
  int got = device_of(p)->read(buffer, wanted);
  if (got < 0) {
    serial_query(p, &state);
    got = 0;
  }
  p->last_count = static_cast<uint32_t>(got);
  return p->last_count < wanted ? fail(p, kReadShort) : kPortOk;
}

int32_t serial_device_write(PortObject* p, const void* buffer, int32_t count, bool* refused) {
  if (refused != nullptr) *refused = false;
  platform::SerialQueueState state;
  bool answered = data_query(p, &state, true);
  uint32_t wanted = static_cast<uint32_t>(std::max(count, 0));
  uint32_t room = static_cast<uint32_t>(free_of(serial_record(p)->tx_queue_size, state.out_queue));
  uint32_t give = std::min(wanted, room);
  int put = 0;
  if (give > 0 && answered) {
    put = device_of(p)->write(buffer, give);
    if (put < 0) {
      serial_query(p, &state);
      put = 0;
      if (refused != nullptr) *refused = true;
    }
  } else if (!answered && refused != nullptr) {
    *refused = true;
  }
  p->last_count = static_cast<uint32_t>(put);
  return p->last_count < wanted ? fail(p, kWriteShort) : kPortOk;
}

int32_t serial_read_block(PortObject* p, void* buffer, int32_t count) {
  if (p->rx_ring.data != nullptr) return ring_read(p, buffer, count);
  return serial_device_read(p, buffer, count);
}

int32_t serial_write_block(PortObject* p, const void* buffer, int32_t count) {
  if (p->tx_ring.data != nullptr) return ring_write(p, buffer, count);
  return serial_device_write(p, buffer, count, nullptr);
}

int32_t serial_peek_char(PortObject* p) {
  SoftRing& ring = p->rx_ring;
  // Without a receive ring there is nothing to look at without taking it.
  if (ring.data == nullptr) return fail(p, kNotSupported);
  if (ring.count == 0) return fail(p, kReadShort);
  return ring.data[ring.read_pos];
}

int32_t serial_tx_free(PortObject* p) {
  SoftRing& ring = p->tx_ring;
  if (ring.data != nullptr) {
    if (ring.count > 0) push_tx_ring(p);
    return static_cast<int32_t>(ring.size - ring.count);
  }
  return serial_device_tx_free(p);
}

int32_t serial_tx_used(PortObject* p) {
  SoftRing& ring = p->tx_ring;
  if (ring.data != nullptr) {
    if (ring.count > 0) push_tx_ring(p);
    return static_cast<int32_t>(ring.count);
  }
  platform::SerialQueueState state;
  if (!serial_query(p, &state)) return query_failure(p);
  return static_cast<int32_t>(std::min<uint32_t>(state.out_queue, 0x7FFFFFFF));
}

int32_t serial_rx_free(PortObject* p) {
  SoftRing& ring = p->rx_ring;
  if (ring.data != nullptr) {
    refill_if_empty(p);
    return static_cast<int32_t>(ring.size - ring.count);
  }
  platform::SerialQueueState state;
  if (!serial_query(p, &state)) return query_failure(p);
  return free_of(serial_record(p)->rx_queue_size, state.in_queue);
}

int32_t serial_rx_used(PortObject* p) {
  SoftRing& ring = p->rx_ring;
  if (ring.data != nullptr) {
    refill_if_empty(p);
    return static_cast<int32_t>(ring.count);
  }
  platform::SerialQueueState state;
  if (!serial_query(p, &state)) return query_failure(p);
  return static_cast<int32_t>(std::min<uint32_t>(state.in_queue, 0x7FFFFFFF));
}

int32_t serial_clear_tx(PortObject* p) {
  SoftRing& ring = p->tx_ring;
  ring.count = ring.write_pos = ring.read_pos = 0;
  platform::SerialDevice* d = device_of(p);
  if (d == nullptr) return fail(p, kInvalidDevice);
  if (!d->purge_tx()) return fail(p, status_from_serial_error(d->last_error()));
  return kPortOk;
}

int32_t serial_device_tx_free(PortObject* p) {
  platform::SerialQueueState state;
  if (serial_record(p) == nullptr || !serial_query(p, &state)) return 0;
  return free_of(serial_record(p)->tx_queue_size, state.out_queue);
}

}  // namespace corvane::linedrv
