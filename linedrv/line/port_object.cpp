// Port objects: base operations, the shared error object, the live list and
// its exit clean-up, and the modem-status tests built on the operations.
#include "linedrv/line/port_object.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace corvane::linedrv {
namespace {

constexpr char kDumpNotSupported[] = "\nPort dump not supported for this driver\n";

// The live list is changed by constructors and closes, which may run on the
// threads of different lines at once. Like the error object, plain data that
// no exit step of the C++ run time destroys: the exit clean-up is run by the
// library's unload step, which comes after those steps when the process ends.
std::mutex g_list_mutex;
PortObject* g_head = nullptr;
bool g_cleanup_registered = false;

PortObject g_error_object;
std::atomic<int> g_allocations_left{-1};

// The base operations record their answer as the object's status, except
// on the shared error object: it may be in the hands of several lines'
// threads at once, and its status stays the out-of-memory it was given out with.
int32_t base_fail(PortObject* p, int32_t status) {
  return p == &g_error_object ? status : fail(p, status);
}

int32_t not_supported(PortObject* p) { return base_fail(p, kNotSupported); }
int32_t not_supported_1(PortObject* p, int32_t) { return base_fail(p, kNotSupported); }
int32_t base_set_parameters(PortObject* p, int32_t, char, int32_t, int32_t) {
  return base_fail(p, kNotSupported);
}
int32_t base_write_block(PortObject* p, const void*, int32_t) { return base_fail(p, kNotSupported); }
int32_t base_read_block(PortObject* p, void*, int32_t) { return base_fail(p, kNotSupported); }
int32_t base_dump(PortObject* p, LineSink sink, void* context) {
  if (sink != nullptr) sink(context, kDumpNotSupported);
  return base_fail(p, kNotSupported);
}
int32_t base_destroy(PortObject* p) {
  free_port_object(p);
  return kPortOk;
}
void base_clear_error(PortObject* p) {
  if (p != &g_error_object) p->status = kPortOk;
}

void unlink_locked(PortObject* port) {
  for (PortObject** link = &g_head; *link != nullptr; link = &(*link)->next) {
    if (*link == port) {
      *link = port->next;
      port->next = nullptr;
      return;
    }
  }
}

}  // namespace

void give_base_operations(PortObject* p) {
  PortOperations& o = p->ops;
  o.read_char = not_supported;
  o.peek_char = not_supported;
  o.put_char = not_supported_1;
  o.destroy = base_destroy;
  o.set_parameters = base_set_parameters;
  o.xon_xoff_flow = not_supported_1;
  o.rts_cts_flow = not_supported_1;
  o.dtr_dsr_flow = not_supported_1;
  o.set_dtr = not_supported_1;
  o.set_rts = not_supported_1;
  o.tx_free = not_supported;
  o.tx_used = not_supported;
  o.rx_free = not_supported;
  o.rx_used = not_supported;
  o.clear_tx = not_supported;
  o.write_block = base_write_block;
  o.read_block = base_read_block;
  o.dump = base_dump;
  o.send_break = not_supported_1;
  o.modem_status = not_supported;
  o.line_status = not_supported;
  o.clear_line_status = not_supported;
  o.hold_input = not_supported_1;
  o.clear_error = base_clear_error;
}

bool allocation_allowed() {
  int left = g_allocations_left.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (g_allocations_left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

void fail_allocation_after(int count) { g_allocations_left.store(count); }

PortObject* new_port_object(int32_t line_number) {
  if (!allocation_allowed()) return nullptr;
  auto* p = new (std::nothrow) PortObject;
  if (p == nullptr) return nullptr;
  give_base_operations(p);
  p->line_number = line_number;
  p->status = kPortOk;
  std::lock_guard<std::mutex> lock(g_list_mutex);
  g_cleanup_registered = true;
  p->next = g_head;
  g_head = p;
  return p;
}

void free_port_object(PortObject* port) {
  if (port == nullptr || port == &g_error_object) return;
  {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    unlink_locked(port);
  }
  delete[] port->rx_ring.data;
  delete[] port->tx_ring.data;
  delete port;
}

PortObject* error_port_object() {
  // Set up once and never written again: every line whose open runs out of
  // memory gets the same object, possibly while another line's thread is
  // using it.
  static PortObject* const error = [] {
    PortObject& e = g_error_object;
    give_base_operations(&e);
    e.line_number = -1;
    e.status = kOutOfMemory;
    return &e;
  }();
  return error;
}

PortObject* live_ports_head() {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  return g_head;
}

int live_port_count() {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  int n = 0;
  for (PortObject* p = g_head; p != nullptr; p = p->next) ++n;
  return n;
}

bool is_live_port(const PortObject* port) {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  for (PortObject* p = g_head; p != nullptr; p = p->next)
    if (p == port) return true;
  return false;
}

bool port_exit_cleanup_registered() {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  return g_cleanup_registered;
}

void run_port_exit_cleanup() {
  for (PortObject* head = live_ports_head(); head != nullptr; head = live_ports_head()) {
    port_call(head, &PortOperations::destroy);
    // A Destroy that left its object listed must not hold the clean-up forever.
    if (live_ports_head() == head) free_port_object(head);
  }
}

int32_t carrier_test(PortObject* port) {
  int32_t s = port_call(port, &PortOperations::modem_status);
  return s < 1 ? s : (s & kModemCarrierBit);
}
int32_t ring_test(PortObject* port) {
  int32_t s = port_call(port, &PortOperations::modem_status);
  return s < 1 ? s : (s & kModemRingBit);
}
int32_t dsr_test(PortObject* port) {
  int32_t s = port_call(port, &PortOperations::modem_status);
  return s < 1 ? s : (s & kModemDsrBit);
}
int32_t cts_test(PortObject* port) {
  int32_t s = port_call(port, &PortOperations::modem_status);
  return s < 1 ? s : (s & kModemCtsBit);
}
int32_t receive_empty_test(PortObject* port) {
  int32_t used = port_call(port, &PortOperations::rx_used);
  if (used < 0) return used;
  return used == 0 ? 1 : 0;
}

}  // namespace corvane::linedrv
