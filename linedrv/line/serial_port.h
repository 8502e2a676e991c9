// The serial kind of port object: constructors, the device record and the
// operations behind the 24 slots for a serial communications device.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "linedrv/line/port_object.h"
#include "platform/serial_device.h"

namespace corvane::linedrv {

constexpr uint32_t kSerialQueueSize = 3000;  // asked of the device for each queue

// The serial kind's device record.
struct SerialDeviceRecord {
  uint32_t rx_queue_size = kSerialQueueSize;
  uint32_t tx_queue_size = kSerialQueueSize;
  platform::SerialSettings settings;
  uint32_t accumulated_errors = 0;  // OR of every error bit since the last clear
  uint32_t saved_event_mask = 0;    // the device's event mask as found at open
  std::unique_ptr<platform::SerialDevice> device;
  platform::SerialTimeouts timeouts;
  bool taken_over = false;          // made by the hot constructor
};

SerialDeviceRecord* serial_record(PortObject* port);

// "\\.\COMn" for serial line index `line` (n = line + 1).
std::string serial_device_name(int32_t line);

// Opens serial line `line` (its device "\\.\COMn", mapped to a Linux device
// with LINEDRV.INI [Ports] beside the library or CORVANE_COMn) and sets the
// line parameters. Always returns an object: a negative status means the
// open failed (the object is still listed); out of memory gives the error
// object.
PortObject* make_serial_port(int32_t line, int32_t baud, char parity, int32_t data_bits,
                             int32_t stop_bits);

// Takes over a device that is already open, named by its descriptor (-1:
// none, status -2). DTR, RTS and the line parameters stay as they are; its
// Destroy is the hot close, which leaves the device open.
PortObject* make_hot_serial_port(int32_t line_number, int descriptor);

// Closes without touching the device, DTR or RTS: frees the object only.
// A device the object opened itself stays open (kept by the driver), so that
// the next program can take it over.
int32_t serial_hot_close(PortObject* port);

// Puts back the line settings this port set when something else has
// changed them since (a pty's other end can: see SerialDevice's
// keep_settings). A transfer does this as each file begins.
void keep_serial_settings(PortObject* port);

// Free room in the device's transmit queue (3000 minus what is queued, never
// below 0), whatever software ring is attached.
int32_t serial_device_tx_free(PortObject* port);

// Devices left open by hot closes of lines this driver had opened: the
// descriptor kept for a serial line (-1: none), and how many are kept.
int kept_descriptor(int32_t line);
int kept_open_device_count();
// Closes the descriptor kept for a line, before the line is opened afresh.
void release_kept_descriptor(int32_t line);

// Operations shared by the serial files.
int32_t serial_device_read(PortObject* port, void* buffer, int32_t count);
// A write is held to the room left in the 3000-byte transmit queue; with
// `whole`, a device that keeps no count of its queue (a pty) is given the
// whole block and takes what fits (the transmit ring's pushes).
int32_t serial_device_write(PortObject* port, const void* buffer, int32_t count, bool* refused,
                            bool whole = false);
// Reads the device's error and queue state and accumulates its error bits;
// false when the device refused.
bool serial_query(PortObject* port, platform::SerialQueueState* state);
// Applies the stored settings; 0 or the mapped error (the status is not set).
int32_t serial_apply_settings(PortObject* port);
void fill_serial_operations(PortObject* port, bool hot);

// Slots filled by the ring and dump files.
int32_t serial_read_block(PortObject* port, void* buffer, int32_t count);
int32_t serial_write_block(PortObject* port, const void* buffer, int32_t count);
int32_t serial_peek_char(PortObject* port);
int32_t serial_tx_free(PortObject* port);
int32_t serial_tx_used(PortObject* port);
int32_t serial_rx_free(PortObject* port);
int32_t serial_rx_used(PortObject* port);
int32_t serial_clear_tx(PortObject* port);
int32_t serial_dump(PortObject* port, LineSink sink, void* context);
int32_t serial_set_parameters(PortObject* port, int32_t baud, char parity, int32_t data_bits,
                              int32_t stop_bits);

}  // namespace corvane::linedrv
