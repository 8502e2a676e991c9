// The serial kind: constructors, close and hot close, line parameters, flow
// controls, DTR/RTS, break, modem status and line status.
#include "linedrv/line/serial_port.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <new>

#include "linedrv/line/module.h"
#include "platform/clock.h"

namespace corvane::linedrv {
namespace {

using platform::SerialError;
using platform::SerialSettings;

// Time-outs that make reads return at once with what is queued and writes
// never time out.
constexpr uint32_t kReadIntervalNoWait = 0xFFFFFFFFu;
constexpr uint16_t kXonLimit = 1500, kXoffLimit = 2000;
constexpr uint8_t kXonChar = 17, kXoffChar = 19;
// SendBreak sleeps in steps this long between calls of the idle hook.
constexpr int kBreakStepMs = 5;

// Descriptors kept open by hot closes, one per serial line, stored as the
// descriptor plus 1 so that the zeroed table means "none".
std::atomic<int> g_kept_descriptor[256];

std::atomic<int>& kept_slot(int32_t line) {
  return g_kept_descriptor[static_cast<uint32_t>(line) & 255u];
}

platform::SerialDevice* device_of(PortObject* p) {
  SerialDeviceRecord* r = serial_record(p);
  return r != nullptr ? r->device.get() : nullptr;
}

// Step 5 of both constructors: queues, event mask, device settings.
void prepare_device(SerialDeviceRecord* r) {
  platform::SerialDevice& d = *r->device;
  d.setup_queues(r->rx_queue_size, r->tx_queue_size);
  d.get_event_mask(&r->saved_event_mask);
  d.set_event_mask(0);
  d.get_settings(&r->settings);
  SerialSettings& s = r->settings;
  s.binary = true;
  s.parity_check = false;
  s.null_strip = false;
  s.xon_char = kXonChar;
  s.xoff_char = kXoffChar;
  s.xon_limit = kXonLimit;
  s.xoff_limit = kXoffLimit;
  s.eof_char = 0;
  s.event_char = 0;
  d.set_settings(s);
}

void set_no_wait_timeouts(SerialDeviceRecord* r) {
  r->device->get_timeouts(&r->timeouts);
  r->timeouts.read_interval = kReadIntervalNoWait;
  r->timeouts.read_total_multiplier = 0;
  r->timeouts.read_total_constant = 0;
  r->timeouts.write_total_multiplier = 0;
  r->timeouts.write_total_constant = 0;
  r->device->set_timeouts(r->timeouts);
}

// Steps 1 to 3 of both constructors; nullptr when memory runs out.
PortObject* new_serial_object(int32_t line_number) {
  if (!allocation_allowed()) return nullptr;
  auto* record = new (std::nothrow) SerialDeviceRecord;
  if (record == nullptr) return nullptr;
  PortObject* p = new_port_object(line_number);
  if (p == nullptr) {
    delete record;
    return nullptr;
  }
  p->device_data = record;
  return p;
}

// Frees the device record of an object that never got the serial operations.
int32_t destroy_unopened(PortObject* p) {
  delete serial_record(p);
  p->device_data = nullptr;
  free_port_object(p);
  return kPortOk;
}

int32_t serial_full_close(PortObject* p) {
  SerialDeviceRecord* r = serial_record(p);
  int32_t result = kPortOk;
  if (r != nullptr && r->device) {
    r->device->set_dtr(false);
    r->device->set_rts(false);
    if (!r->device->close()) result = status_from_serial_error(r->device->last_error());
  }
  delete r;
  p->device_data = nullptr;
  free_port_object(p);
  return result;
}

// ReadChar and PutChar are ReadBlock and WriteBlock of one byte. While a
// transfer's rings hold the byte (or the room for it), they take it there
// directly: protocols move most of their bytes one at a time.
int32_t serial_read_char(PortObject* p) {
  if (const int32_t byte = take_ring_input(p); byte >= 0) return byte;
  uint8_t byte = 0;
  int32_t r = port_call(p, &PortOperations::read_block, static_cast<void*>(&byte), int32_t{1});
  return r < 0 ? r : byte;
}

int32_t serial_put_char(PortObject* p, int32_t byte) {
  SoftRing& ring = p->tx_ring;
  if (ring.data != nullptr && ring.count < ring.size) {
    ring.data[ring.write_pos] = static_cast<uint8_t>(byte);
    ring.write_pos = ring.write_pos + 1 == ring.size ? 0 : ring.write_pos + 1;
    ++ring.count;
    p->last_count = 1;
    return kPortOk;
  }
  uint8_t b = static_cast<uint8_t>(byte);
  return port_call(p, &PortOperations::write_block, static_cast<const void*>(&b), int32_t{1});
}

// Applies changed flow settings: 0, or the mapped error as the status.
int32_t apply_flow(PortObject* p) {
  int32_t r = serial_apply_settings(p);
  return r < 0 ? fail(p, r) : kPortOk;
}

int32_t serial_xon_xoff_flow(PortObject* p, int32_t on) {
  SerialSettings& s = serial_record(p)->settings;
  s.out_x = s.in_x = on != 0;
  return apply_flow(p);
}

int32_t serial_rts_cts_flow(PortObject* p, int32_t on) {
  SerialSettings& s = serial_record(p)->settings;
  s.out_cts_flow = on != 0;
  s.rts_control = on ? platform::kControlHandshake : platform::kControlDisable;
  return apply_flow(p);
}

int32_t serial_dtr_dsr_flow(PortObject* p, int32_t on) {
  SerialSettings& s = serial_record(p)->settings;
  s.out_dsr_flow = on != 0;
  s.dtr_control = on ? platform::kControlHandshake : platform::kControlDisable;
  return apply_flow(p);
}

int32_t serial_set_dtr(PortObject* p, int32_t on) {
  serial_record(p)->settings.dtr_control = on ? platform::kControlEnable : platform::kControlDisable;
  serial_apply_settings(p);
  return kPortOk;
}

int32_t serial_set_rts(PortObject* p, int32_t on) {
  serial_record(p)->settings.rts_control = on ? platform::kControlEnable : platform::kControlDisable;
  serial_apply_settings(p);
  return kPortOk;
}

int32_t serial_send_break(PortObject* p, int32_t milliseconds) {
  platform::SerialDevice* d = device_of(p);
  if (d == nullptr) return kPortOk;
  d->set_break(true);
  platform::Timeout wait(static_cast<uint32_t>(std::max(milliseconds, 0)));
  while (!wait.expired()) {
    if (p->idle_hook != nullptr && p->idle_hook(p) < 0) break;
    platform::clock().sleep_ms(std::min(wait.remaining(), kBreakStepMs));
  }
  d->set_break(false);
  return kPortOk;
}

int32_t serial_modem_status(PortObject* p) {
  platform::SerialDevice* d = device_of(p);
  uint32_t bits = 0;
  if (d == nullptr) return fail(p, kInvalidDevice);
  if (!d->modem_status(&bits)) return fail(p, status_from_serial_error(d->last_error()));
  return static_cast<int32_t>(bits & 0xFFu);
}

int32_t serial_line_status(PortObject* p) {
  platform::SerialQueueState state;
  serial_query(p, &state);
  constexpr uint32_t kShown = kLineBreakBit | kLineFramingBit | kLineOverrunBit | kLineParityBit;
  return static_cast<int32_t>(serial_record(p)->accumulated_errors & kShown);
}

int32_t serial_clear_line_status(PortObject* p) {
  serial_record(p)->accumulated_errors = 0;
  return kPortOk;
}

}  // namespace

SerialDeviceRecord* serial_record(PortObject* port) {
  return static_cast<SerialDeviceRecord*>(port->device_data);
}

void keep_serial_settings(PortObject* port) {
  SerialDeviceRecord* r = port != nullptr ? serial_record(port) : nullptr;
  if (r != nullptr && r->device != nullptr) r->device->keep_settings();
}

std::string serial_device_name(int32_t line) {
  char name[32];
  std::snprintf(name, sizeof name, "\\\\.\\COM%d", static_cast<int>(line) + 1);
  return name;
}

int32_t serial_apply_settings(PortObject* p) {
  platform::SerialDevice* d = device_of(p);
  if (d == nullptr) return kInvalidDevice;
  if (!d->set_settings(serial_record(p)->settings)) return status_from_serial_error(d->last_error());
  return kPortOk;
}

int32_t serial_set_parameters(PortObject* p, int32_t baud, char parity, int32_t data_bits,
                              int32_t stop_bits) {
  SerialSettings& s = serial_record(p)->settings;
  const SerialSettings before = s;
  uint32_t rate;
  if (baud == 128000) {
    rate = platform::kRateCode128000;
  } else if (baud == 256000) {
    rate = platform::kRateCode256000;
  } else if (baud < 1 || static_cast<uint32_t>(baud) == platform::kRateCode128000 ||
             static_cast<uint32_t>(baud) == platform::kRateCode256000) {
    // 0 would hang the line up; the two rate codes as rates would be
    // taken for 128000 and 256000.
    return fail(p, kBadBaud);
  } else {
    // Any other rate goes to the device as it is: those of the kernel's
    // table (50 to 4000000) and any the device's driver can make.
    rate = static_cast<uint32_t>(baud);
  }
  s.baud_rate = rate;
  s.byte_size = (data_bits >= 0 && data_bits <= 255) ? static_cast<uint8_t>(data_bits) : 0;
  switch (std::toupper(static_cast<unsigned char>(parity))) {
    case 'E': s.parity = platform::kParityEven; break;
    case 'M': s.parity = platform::kParityMark; break;
    case 'N': s.parity = platform::kParityNone; break;
    case 'O': s.parity = platform::kParityOdd; break;
    case 'S': s.parity = platform::kParitySpace; break;
    default: return fail(p, kBadParity);
  }
  if (stop_bits == 1) {
    s.stop_bits = platform::kOneStopBit;
  } else if (stop_bits == 2) {
    s.stop_bits = platform::kTwoStopBits;
  } else {
    return fail(p, kBadStopBits);
  }
  // A rate the device cannot make fails the call (and so the open), and the
  // line keeps what it had: the stored settings go back to the last ones
  // the device took, so that no later apply asks for the rate again. Other
  // refusals here are not reported.
  if (serial_apply_settings(p) == kBadBaud) {
    s = before;
    return fail(p, kBadBaud);
  }
  return p->status;
}

void fill_serial_operations(PortObject* p, bool hot) {
  PortOperations& o = p->ops;
  o.read_char = serial_read_char;
  o.peek_char = serial_peek_char;
  o.put_char = serial_put_char;
  o.destroy = hot ? serial_hot_close : serial_full_close;
  o.set_parameters = serial_set_parameters;
  o.xon_xoff_flow = serial_xon_xoff_flow;
  o.rts_cts_flow = serial_rts_cts_flow;
  o.dtr_dsr_flow = serial_dtr_dsr_flow;
  o.set_dtr = serial_set_dtr;
  o.set_rts = serial_set_rts;
  o.tx_free = serial_tx_free;
  o.tx_used = serial_tx_used;
  o.rx_free = serial_rx_free;
  o.rx_used = serial_rx_used;
  o.clear_tx = serial_clear_tx;
  o.write_block = serial_write_block;
  o.read_block = serial_read_block;
  o.dump = serial_dump;
  o.send_break = serial_send_break;
  o.modem_status = serial_modem_status;
  o.line_status = serial_line_status;
  o.clear_line_status = serial_clear_line_status;
  // HoldInput stays not supported; ClearError stays the base one.
  // A waiting transfer sleeps on the device: readable with input, writable
  // with room.
  platform::SerialDevice* d = device_of(p);
  const int fd = d != nullptr ? d->descriptor() : -1;
  p->waitables = LineWaitables{fd, fd, false};
  p->input_in_rx_ring = true;
  p->output_in_tx_ring = true;
}

PortObject* make_serial_port(int32_t line, int32_t baud, char parity, int32_t data_bits,
                             int32_t stop_bits) {
  PortObject* p = new_serial_object(line);
  if (p == nullptr) return error_port_object();
  p->ops.destroy = destroy_unopened;
  SerialDeviceRecord* r = serial_record(p);

  SerialError error = SerialError::None;
  std::string path = platform::serial_device_path(serial_device_name(line),
                                                  config_directory() + kLinedrvIni);
  r->device = platform::open_serial_device(path, &error);
  if (!r->device) {
    p->status = status_from_serial_error(error);
    return p;
  }
  prepare_device(r);
  set_no_wait_timeouts(r);
  r->device->set_dtr(true);
  r->device->set_rts(true);
  serial_set_parameters(p, baud, parity, data_bits, stop_bits);
  fill_serial_operations(p, false);
  return p;
}

PortObject* make_hot_serial_port(int32_t line_number, int descriptor) {
  PortObject* p = new_serial_object(line_number);
  if (p == nullptr) return error_port_object();
  p->ops.destroy = destroy_unopened;
  SerialDeviceRecord* r = serial_record(p);
  r->taken_over = true;
  if (descriptor < 0) {
    p->status = kInvalidDevice;
    return p;
  }
  SerialError error = SerialError::None;
  r->device = platform::adopt_serial_device(descriptor, &error);
  if (!r->device) {
    p->status = status_from_serial_error(error);
    return p;
  }
  prepare_device(r);
  set_no_wait_timeouts(r);
  r->device->set_settings(r->settings);
  fill_serial_operations(p, true);
  return p;
}

int32_t serial_hot_close(PortObject* p) {
  SerialDeviceRecord* r = serial_record(p);
  if (r != nullptr && r->device && !r->taken_over) {
    // This driver opened the device: keep a descriptor of it open so that
    // releasing the device object neither closes the line nor drops DTR.
    int fd = r->device->descriptor();
    if (fd >= 0) {
      int kept = ::dup(fd);
      if (kept >= 0) {
        int old = kept_slot(p->line_number).exchange(kept + 1) - 1;
        if (old >= 0) ::close(old);
      }
    }
  }
  delete r;
  p->device_data = nullptr;
  free_port_object(p);
  return kPortOk;
}

int kept_descriptor(int32_t line) { return kept_slot(line).load() - 1; }

void release_kept_descriptor(int32_t line) {
  int fd = kept_slot(line).exchange(0) - 1;
  if (fd >= 0) ::close(fd);
}

int kept_open_device_count() {
  int n = 0;
  for (auto& d : g_kept_descriptor) n += d.load() > 0 ? 1 : 0;
  return n;
}

}  // namespace corvane::linedrv
