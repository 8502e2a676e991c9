// Software ring buffers of a port object: attach and detach, and the buffered
// read, buffered write, flush and fill that the serial kind uses while a
// transfer runs.
#pragma once
#include <cstdint>

#include "linedrv/line/port_object.h"

namespace corvane::linedrv {

// The transmit ring is pushed to the device when a block would not fit, and
// when the line is asked for its transmit queue (TxUsed, TxFree), which a
// transfer does before it sleeps: bulk output goes in few large writes, and
// nothing waits in the ring while the transfer waits for the line.
// A flush gives up after the device has taken nothing for this long.
constexpr uint32_t kFlushStallLimitMs = 10000;

// Attaches empty rings (size 0: none on that side). False when memory runs
// out; nothing is attached then.
bool attach_rings(PortObject* port, uint32_t rx_size, uint32_t tx_size);
// Frees both rings; bytes still in the transmit ring are dropped (flush first).
void detach_rings(PortObject* port);

// WriteBlock with a transmit ring: 0, or -9 when the ring could not take
// everything because the device would take nothing now. Never waits.
int32_t ring_write(PortObject* port, const void* buffer, int32_t count);
// ReadBlock with a receive ring: 0, or -8 when fewer bytes were there.
int32_t ring_read(PortObject* port, void* buffer, int32_t count);
// Gives the device what it takes now of the transmit ring, without waiting;
// the status is kept as found. False when the device refused (is gone).
bool push_tx_ring(PortObject* port);
// Pushes the whole transmit ring to the device, waiting (on the device's
// descriptor) while it takes nothing, for at most kFlushStallLimitMs at a
// stretch; the status is kept as found. For the end of a transfer.
void flush_tx_ring(PortObject* port);
// Refills the receive ring from the device; the status is kept as found.
void fill_rx_ring(PortObject* port);

}  // namespace corvane::linedrv
