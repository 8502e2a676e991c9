// The per-index tables of the driver interface and the open test.
#include "linedrv/core/port_table.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace corvane::linedrv {
namespace {

PortRecord g_records[kPortIndexes];
TelnetNode g_nodes[kTelnetNodes];
std::atomic<int32_t> g_highest_node{0};

}  // namespace

// The index is cast to unsigned and then taken modulo kPortIndexes, so any int, including a
// negative one, picks a slot inside the table; telnet_node below does the same with kTelnetNodes.
PortRecord& port_record(int index) { return g_records[static_cast<unsigned>(index) % kPortIndexes]; }

TelnetNode& telnet_node(int node) { return g_nodes[static_cast<unsigned>(node) % kTelnetNodes]; }

int32_t highest_node() { return g_highest_node.load(); }

// This only ever raises the value. When compare_exchange_weak fails, it reloads current, so the
// loop ends once this thread has stored node_plus_one or another thread has stored a value at
// least as high.
void raise_highest_node(int32_t node_plus_one) {
  int32_t current = g_highest_node.load();
  while (current < node_plus_one && !g_highest_node.compare_exchange_weak(current, node_plus_one)) {
  }
}

bool passes_open_test(int32_t port) {
  if (has_no_device(port)) return false;
  int index = port_index(port);
  // A telnet index counts as open by its node's flag alone, while a serial index also needs a port
  // object.
  if (is_telnet_index(index)) return telnet_node(index - kSerialLines).open.load() != 0;
  PortRecord& r = port_record(index);
  return r.serial_open.load() != 0 && r.port_object.load() != nullptr;
}

int32_t current_thread_id32() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

// The ring blocks are freed and then replaced by empty rings, so their pointers are null, which
// makes the next telnet_open_node allocate fresh blocks.
void reset_port_tables() {
  for (PortRecord& r : g_records) {
    r.owner_thread = 0;
    r.worker = nullptr;
    r.serial_open = 0;
    r.port_object = nullptr;
  }
  for (TelnetNode& n : g_nodes) {
    delete[] n.tx.block;
    delete[] n.rx.block;
    n.tx = TelnetRing{};
    n.rx = TelnetRing{};
    n.open = 0;
    n.connected = 0;
    n.ring_pending = 0;
  }
  g_highest_node = 0;
}

}  // namespace corvane::linedrv
