// The telnet buffer exports: each finds the node, maps the caller's buffer,
// calls the ring operation and answers; nothing is thrown across.
#include "corvane/linedrv_telnet.h"

#include "linedrv/line/bridge.h"
#include "linedrv/front/guarded.h"
#include "linedrv/line/port_table.h"
#include "linedrv/telnet/telnet_startup.h"
#include "linedrv/telnet/telnet_service.h"
#include "linedrv/telnet/node_rings.h"
#include "linedrv/telnet/ring_access.h"
#include "platform/sockets.h"

namespace {

using namespace corvane::linedrv;

constexpr uint16_t kSocketVersion11 = 0x0101;

// The node is the argument's low 8 bits: 258 names node 2. Every node number therefore falls in
// 0..255, whatever higher bits the caller sets.
int node_of(int32_t argument) { return argument & 255; }

}  // namespace

extern "C" {

int32_t INITINSTANCETEL(void) {
  return guarded(0, [] {
    // The telnet startup runs first on every call; a nonzero answer from ws_startup is passed back
    // unchanged, ahead of any listener status.
    run_telnet_startup();
    corvane::platform::SocketLibraryData data;
    const int32_t started = corvane::platform::ws_startup(kSocketVersion11, &data);
    if (started != 0) return started;
    // A listener that failed is no success: its status (negative) says why.
    return telnet_listener_failed() ? telnet_listener_status() : 0;
  });
}

int32_t TELNET_LISTENER_STATUS(void) {
  // A refused load reports the listener as not started.
  return guarded(TELNET_LISTENER_NOT_STARTED, [] { return telnet_listener_status(); });
}

void FREEINSTANCETEL(void) {
  guarded(0, [] {
    // In compatibility mode no cleanup is done here; the unload's loop later undoes every start
    // still counted.
    if (!telnet_compatibility()) corvane::platform::ws_cleanup();
    return 0;
  });
}

int32_t TELNET_ON_LINE(int32_t node) {
  return guarded(0, [&] {
    const TelnetNode& n = telnet_node(node_of(node));
    // On line only when the node is both open and connected; either flag alone answers 0.
    return n.open.load() != 0 && n.connected.load() != 0 ? 1 : 0;
  });
}

int32_t TELNET_READ_CHAR(int32_t node) {
  return guarded(-1, [&] {
    const int n = node_of(node);
    // A closed node answers -1 without reading, and so does a read that gets no byte; -1 thus
    // stays apart from the byte values 0..255.
    if (telnet_node(n).open.load() == 0) return -1;
    uint8_t byte = 0;
    return telnet_read_all(n, &byte, 1) == 1 ? int32_t(byte) : -1;
  });
}

int32_t TELNET_PEEK_CHAR(int32_t node) {
  return guarded(-1, [&] { return peek_receive_ring(node_of(node)); });
}

int32_t TELNET_WRITE_CHAR(int32_t node, int32_t byte) {
  return guarded(0, [&] {
    // Only the low 8 bits are sent: 0x141 writes 0x41.
    const uint8_t value = uint8_t(byte & 255);
    // The answer is 1 only when the one byte was taken; otherwise 0.
    return telnet_write_all(node_of(node), &value, 1, false) == 1 ? 1 : 0;
  });
}

int32_t TELNET_WRITE_BUFFER(int32_t node, const void* buffer, int32_t count) {
  return guarded(0, [&] {
    // A count of zero or below answers 0 before mapping, so a negative count never turns into a
    // huge unsigned map size.
    if (count <= 0) return 0;
    MappedBuffer mapped(buffer, uint32_t(count));
    if (!mapped) return 0;
    return telnet_write_all(node_of(node), static_cast<const uint8_t*>(mapped.get()), count, false);
  });
}

int32_t TELNET_READ_BUFFER(int32_t node, void* buffer, int32_t count) {
  return guarded(0, [&] {
    if (count <= 0) return 0;
    MappedBuffer mapped(buffer, uint32_t(count));
    if (!mapped) return 0;
    // The answer is the number of bytes telnet_read_all placed in the caller's buffer.
    return telnet_read_all(node_of(node), static_cast<uint8_t*>(mapped.get()), count);
  });
}

int32_t TELNET_SPACE_USED_IN_TX_BUFFER(int32_t node) {
  // The four counters read the node's rings directly; node_of keeps the index within 0..255.
  return guarded(0, [&] { return ring_space_used(telnet_node(node_of(node)).tx); });
}

int32_t TELNET_SPACE_FREE_IN_TX_BUFFER(int32_t node) {
  return guarded(0, [&] { return ring_space_free(telnet_node(node_of(node)).tx); });
}

int32_t TELNET_SPACE_USED_IN_RX_BUFFER(int32_t node) {
  return guarded(0, [&] { return ring_space_used(telnet_node(node_of(node)).rx); });
}

int32_t TELNET_SPACE_FREE_IN_RX_BUFFER(int32_t node) {
  return guarded(0, [&] { return ring_space_free(telnet_node(node_of(node)).rx); });
}

int32_t TELNET_CLEAR_TX_BUFFER(int32_t node) {
  return guarded(0, [&] {
    // Always answers 0; the caller gets no count of what was cleared.
    clear_transmit_ring(node_of(node));
    return 0;
  });
}

}  // extern "C"
