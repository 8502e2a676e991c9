// Software rings of a port object: buffered read and write, push, flush and fill.
#include "linedrv/line/port_rings.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "linedrv/line/serial_port.h"
#include "platform/clock.h"

namespace corvane::linedrv {
namespace {

// Longest sleep of a flush between two attempts to give bytes to a device
// that took none.
constexpr int kFlushRetryMs = 10;

uint8_t* new_block(uint32_t size) {
  if (size == 0) return nullptr;
  if (!allocation_allowed()) return nullptr;
  return new (std::nothrow) uint8_t[size]();
}

}  // namespace

bool attach_rings(PortObject* port, uint32_t rx_size, uint32_t tx_size) {
  uint8_t* rx = new_block(rx_size);
  uint8_t* tx = new_block(tx_size);
  if ((rx_size != 0 && rx == nullptr) || (tx_size != 0 && tx == nullptr)) {
    delete[] rx;
    delete[] tx;
    return false;
  }
  detach_rings(port);
  port->rx_ring = SoftRing{rx, rx_size, 0, 0, 0};
  port->tx_ring = SoftRing{tx, tx_size, 0, 0, 0};
  return true;
}

void detach_rings(PortObject* port) {
  delete[] port->rx_ring.data;
  delete[] port->tx_ring.data;
  port->rx_ring = SoftRing{};
  port->tx_ring = SoftRing{};
}

bool push_tx_ring(PortObject* port) {
  SoftRing& ring = port->tx_ring;
  const int32_t saved_status = port->status;
  const uint32_t saved_count = port->last_count;
  bool refused = false;
  while (ring.count > 0 && !refused) {
    const uint32_t piece = std::min(ring.count, ring.size - ring.read_pos);
    serial_device_write(port, ring.data + ring.read_pos, static_cast<int32_t>(piece), &refused, true);
    const uint32_t took = port->last_count;
    if (took > 0) ++ring.pushes;
    ring.read_pos = (ring.read_pos + took) % ring.size;
    ring.count -= took;
    if (took < piece) break;  // the device is full for now
  }
  // An emptied ring starts over at its beginning, so that what gathers next
  // lies in one piece and leaves in one write rather than two.
  if (ring.count == 0) ring.read_pos = ring.write_pos = 0;
  port->status = saved_status;
  port->last_count = saved_count;
  return !refused;
}

void flush_tx_ring(PortObject* port) {
  SoftRing& ring = port->tx_ring;
  platform::Timeout stall(kFlushStallLimitMs);
  bool polled_ready = false;
  for (;;) {
    const uint32_t before = ring.count;
    // A device that refuses (gone) or has taken nothing for too long (held
    // by flow control) keeps the rest in the ring.
    if (!push_tx_ring(port) || ring.count == 0) return;
    if (ring.count < before) {
      stall = platform::Timeout(kFlushStallLimitMs);
      polled_ready = false;
    } else if (stall.expired()) {
      return;
    }
    // Sleep until the device may take more. One that polled writable and
    // then took nothing (its queue counted against a smaller size than the
    // kernel's) gets a plain sleep before it is asked again.
    pollfd p{port->waitables.output, POLLOUT, 0};
    if (p.fd < 0 || polled_ready) {
      polled_ready = false;
      platform::clock().sleep_ms(kFlushRetryMs);
      continue;
    }
    polled_ready = platform::clock().wait(&p, 1, kFlushRetryMs) > 0;
  }
}

void fill_rx_ring(PortObject* port) {
  SoftRing& ring = port->rx_ring;
  if (ring.count == ring.size) return;
  // An empty ring starts over at its beginning: the whole of it is one
  // piece, taken in one read of the device rather than two.
  if (ring.count == 0) ring.read_pos = ring.write_pos = 0;
  const int32_t saved_status = port->status;
  const uint32_t saved_count = port->last_count;
  uint32_t asked, got;
  do {
    asked = std::min(ring.size - ring.count, ring.size - ring.write_pos);
    serial_device_read(port, ring.data + ring.write_pos, static_cast<int32_t>(asked));
    got = port->last_count;
    ring.write_pos = (ring.write_pos + got) % ring.size;
    ring.count += got;
  } while (ring.count < ring.size && got == asked);
  port->status = saved_status;
  port->last_count = saved_count;
}

int32_t ring_write(PortObject* port, const void* buffer, int32_t count) {
  SoftRing& ring = port->tx_ring;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const uint32_t n = static_cast<uint32_t>(std::max(count, 0));
  if (n > ring.size) {
    // A block larger than the ring goes to the device itself, after what
    // the ring holds; while the ring cannot be emptied, nothing is taken.
    push_tx_ring(port);
    if (ring.count == 0) {
      const int32_t r = serial_device_write(port, buffer, count, nullptr);
      if (port->last_count > 0) ++ring.pushes;
      return r;
    }
    port->last_count = 0;
    return fail(port, kWriteShort);
  }
  if (ring.count + n > ring.size) push_tx_ring(port);
  // A device that would not take the ring's bytes leaves less room than
  // asked: take what fits and report a short write, never overrun the ring.
  const uint32_t take = std::min(n, ring.size - ring.count);
  uint32_t done = 0;
  while (done < take) {
    const uint32_t piece = std::min(take - done, ring.size - ring.write_pos);
    std::memcpy(ring.data + ring.write_pos, bytes + done, piece);
    ring.write_pos = (ring.write_pos + piece) % ring.size;
    ring.count += piece;
    done += piece;
  }
  port->last_count = take;
  return take < n ? fail(port, kWriteShort) : kPortOk;
}

int32_t ring_read(PortObject* port, void* buffer, int32_t count) {
  SoftRing& ring = port->rx_ring;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t n = static_cast<uint32_t>(std::max(count, 0));
  if (ring.count == 0) fill_rx_ring(port);
  int32_t result = kPortOk;
  if (n > ring.count) {
    n = ring.count;
    result = fail(port, kReadShort);
  }
  port->last_count = n;
  uint32_t done = 0;
  while (done < n) {
    uint32_t piece = std::min(n - done, ring.size - ring.read_pos);
    std::memcpy(bytes + done, ring.data + ring.read_pos, piece);
    ring.read_pos = (ring.read_pos + piece) % ring.size;
    ring.count -= piece;
    done += piece;
  }
  return result;
}

}  // namespace corvane::linedrv
