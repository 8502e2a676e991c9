// The port operations by port number: opens and closes of serial lines and
// telnet nodes, and the polling and data operations on an open port. A
// serial line goes to its port object, a telnet node to the modem it plays
// (linedrv/telnet/modem_ports.h).
#include "linedrv/ports/driver_ports.h"

#include "linedrv/line/bridge.h"
#include "linedrv/line/port_object.h"
#include "linedrv/line/port_table.h"
#include "linedrv/line/serial_port.h"
#include "linedrv/telnet/modem_ports.h"
#include "platform/clock.h"
#include "platform/serial_device.h"

namespace corvane::linedrv {
namespace {

constexpr char kParityNone = 'N';
constexpr int32_t kDataBits = 8;
constexpr int32_t kStopBits = 1;

// The telnet node of a telnet index.
int node_of(int index) { return index - kSerialLines; }

// The serial line's object when the port passes the open test, else null.
PortObject* open_serial_object(int32_t port) {
  if (!passes_open_test(port) || is_telnet_port(port)) return nullptr;
  return port_record(port_index(port)).port_object.load();
}

// Before a new open: a line already open keeps its open (the device cannot
// be opened twice); an object left by a refused open is destroyed, so that
// its device (opened before its parameters were refused) is free again.
bool make_room_for_open(PortRecord& record) {
  if (record.serial_open.load() != 0 && record.port_object.load() != nullptr) return false;
  if (PortObject* old = record.port_object.exchange(nullptr)) port_call(old, &PortOperations::destroy);
  return true;
}

// Steps shared by both opens once the object stands: flow controls, open
// flag.
void finish_open(PortRecord& record, PortObject* p) {
  port_call(p, &PortOperations::dtr_dsr_flow, int32_t{0});
  port_call(p, &PortOperations::rts_cts_flow, int32_t{1});
  port_call(p, &PortOperations::xon_xoff_flow, int32_t{0});
  record.serial_open = 1;
}

}  // namespace

int32_t open_port(int32_t port, int32_t baud) {
  if (has_no_device(port)) return 1;
  const int index = port_index(port);
  PortRecord& record = port_record(index);
  record.owner_thread = current_thread_id32();
  if (is_telnet_index(index)) return modem_open_node(node_of(index));

  if (!make_room_for_open(record)) return 0;
  // A line left open by an earlier hot close is let go: the host asks for a
  // fresh open, which the kept descriptor would otherwise lock out.
  release_kept_descriptor(index);
  PortObject* p = make_serial_port(index, baud, kParityNone, kDataBits, kStopBits);
  record.port_object = p;
  if (p->status < 0) return 0;
  finish_open(record, p);
  static const uint8_t kBackspaces[kOpenBackspaces] = {kBackspace, kBackspace, kBackspace, kBackspace,
                                                       kBackspace, kBackspace, kBackspace, kBackspace,
                                                       kBackspace, kBackspace};
  port_write_block(port, kOpenBackspaces, kBackspaces);
  return 1;
}

int32_t open_port_hot(int32_t port, int32_t line_value) {
  if (has_no_device(port)) return 1;
  const int index = port_index(port);
  if (is_telnet_index(index)) return 0;
  PortRecord& record = port_record(index);
  if (!make_room_for_open(record)) return 0;
  // The device handed down by the parent, else one this driver kept open at
  // an earlier hot close of the line.
  int descriptor = platform::hot_device_descriptor(index);
  if (descriptor < 0) descriptor = kept_descriptor(index);
  PortObject* p = make_hot_serial_port(line_value, descriptor);
  record.port_object = p;
  if (p->status < 0) return 0;
  finish_open(record, p);
  return 1;
}

PortObject* take_serial_object(int32_t port) {
  PortObject* p = open_serial_object(port);
  if (p == nullptr) return nullptr;
  PortRecord& record = port_record(port_index(port));
  record.port_object = nullptr;
  record.serial_open = 0;
  return p;
}

void close_port_object(PortObject* p) {
  if (p != nullptr) port_call(p, &PortOperations::destroy);
}

void close_port_object_hot(PortObject* p) {
  if (p != nullptr) serial_hot_close(p);
}

void close_port(int32_t port) { close_port_object(take_serial_object(port)); }

void close_port_hot(int32_t port) { close_port_object_hot(take_serial_object(port)); }

void shutdown_node(int32_t port) {
  if (!passes_open_test(port)) return;
  const int index = port_index(port);
  port_record(index).owner_thread = 0;
  if (is_telnet_index(index)) modem_shutdown_node(node_of(index));
}

int32_t port_carrier(int32_t port) {
  if (!passes_open_test(port)) return 0;
  const int index = port_index(port);
  if (is_telnet_index(index)) return modem_carrier(node_of(index));
  return carrier_test(port_record(index).port_object.load()) > 0 ? 1 : 0;
}

int32_t port_ring(int32_t port) {
  if (!passes_open_test(port)) return 0;
  const int index = port_index(port);
  if (is_telnet_index(index)) return modem_ring(node_of(index));
  return ring_test(port_record(index).port_object.load()) > 0 ? 1 : 0;
}

int32_t port_receive_ready(int32_t port) {
  if (!passes_open_test(port)) return 0;
  const int index = port_index(port);
  if (is_telnet_index(index)) return modem_receive_ready(node_of(index));
  return receive_empty_test(port_record(index).port_object.load()) == 0 ? 1 : 0;
}

int32_t port_read_char(int32_t port) {
  if (!passes_open_test(port)) return 0;
  const int index = port_index(port);
  if (is_telnet_index(index)) return modem_read_char(node_of(index));
  return port_call(port_record(index).port_object.load(), &PortOperations::read_char);
}

int32_t port_read_block(int32_t port, int32_t count, void* buffer) {
  if (!passes_open_test(port)) return 0;
  const int index = port_index(port);
  if (is_telnet_index(index)) return modem_read_block(node_of(index), count, buffer);
  if (count <= 0) return 0;
  MappedBuffer mapped(buffer, static_cast<uint32_t>(count));
  if (!mapped) return 0;
  PortObject* p = port_record(index).port_object.load();
  p->last_count = 0;
  port_call(p, &PortOperations::read_block, mapped.get(), count);
  return static_cast<int32_t>(p->last_count);
}

int32_t port_write_block(int32_t port, int32_t count, const void* buffer) {
  if (!passes_open_test(port)) return 0;
  const int index = port_index(port);
  if (is_telnet_index(index)) return modem_write_block(node_of(index), count, buffer);
  if (count <= 0) return 0;
  MappedBuffer mapped(buffer, static_cast<uint32_t>(count));
  if (!mapped) return 0;
  PortObject* p = port_record(index).port_object.load();
  p->last_count = 0;
  port_call(p, &PortOperations::write_block, static_cast<const void*>(mapped.get()), count);
  return static_cast<int32_t>(p->last_count);
}

int32_t port_transmit_bytes_available(int32_t port) {
  if (!passes_open_test(port)) return 0;
  const int index = port_index(port);
  if (is_telnet_index(index)) return modem_transmit_bytes_available(node_of(index));
  return serial_device_tx_free(port_record(index).port_object.load());
}

int32_t time_secs() { return platform::seconds_since_midnight(platform::clock().local_time()); }

}  // namespace corvane::linedrv
