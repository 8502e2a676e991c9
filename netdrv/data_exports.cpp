// The driver interface's data operations for network ports: carrier, ring,
// reading and writing through the slot's rings, on a socket link or a
// loop-back link.
//
// The operations do not give up the processor on entry. The kernel moves
// the socket's bytes whether or not the caller runs, so a yield would only
// hand the rest of the time slice to other programs: on a busy machine a
// link that makes a dozen calls per frame then waits behind all of them.
// Callers that have nothing to do wait for a message instead (CORVLIB's
// waits do).
#include <cstring>

#include "corvane/netdrv.h"
#include "netdrv/caller_watch.h"
#include "netdrv/link_service.h"
#include "netdrv/link_state.h"

namespace corvane::netdrv {
namespace {

// The ring a read of the slot takes from: its own receive ring on a socket
// link (after a service pass) and after a socket link ended with data still
// unread; the partner's receive ring on a loop-back link. None when unusable.
Ring* read_ring(int slot) {
  Slot& s = state().slots[slot];
  if (s.socket_link) {
    if (!s.receive.usable() || !s.usable()) return nullptr;
    // A socket found empty a moment ago is asked again only after a read
    // notification (see service_pass_unless_drained): a program that polls
    // for bytes between its messages makes no system call per poll.
    service_pass_unless_drained(slot);
    return &s.receive;
  }
  if (s.leftover && s.receive.usable() && s.receive.count > 0) return &s.receive;
  Slot& p = state().slots[s.partner];
  if (!p.receive.usable() || !p.usable()) return nullptr;
  return &p.receive;
}

// Puts while fewer than count are put and the ring holds fewer than 4999.
int32_t put_bytes(Ring& ring, int32_t count, const uint8_t* bytes) {
  return ring.put_block(bytes, count, kWriteLimit);
}

}  // namespace
}  // namespace corvane::netdrv

using namespace corvane::netdrv;

extern "C" {

int32_t DRVCOM_OPENPORT(int32_t port, int32_t) { return slot_of_port(port) >= 0 ? 1 : 0; }

int32_t DRVCOM_ASSIGN(int32_t, int32_t, int32_t port, int32_t) { return DRVCOM_OPENPORT(port, 0); }

int32_t DRVCOM_CARRIER(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot < 0) return 0;
  Slot& s = state().slots[slot];
  if (s.in_use) return 1;
  return carrier_held(s) ? 1 : 0;
}

int32_t DRVCOM_RING(int32_t) { return 0; }

int32_t DRVCOM_RECEIVE_READY(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot < 0) return 0;
  Ring* r = read_ring(slot);
  return r && r->count > 0 ? 1 : 0;
}

int32_t DRVCOM_READCHAR(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot < 0) return 0;
  Ring* r = read_ring(slot);
  return r ? r->get() : 0;
}

int32_t DRVCOM_READBLOCK(int32_t port, int32_t count, void* buffer) {
  const int slot = slot_of_port(port);
  if (slot < 0 || !buffer || count <= 0) return 0;
  Ring* r = read_ring(slot);
  if (!r) return 0;
  return r->get_block(static_cast<uint8_t*>(buffer), count);
}

int32_t DRVCOM_WRITEBLOCK(int32_t port, int32_t count, const void* buffer) {
  const int slot = slot_of_port(port);
  if (slot < 0 || !buffer || count <= 0) return 0;
  Slot& s = state().slots[slot];
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (s.socket_link) {
    if (!s.transmit.usable() || !s.usable()) return 0;
    // A freshly accepted caller gets nothing before the hold has passed,
    // but the write does not wait for it: the bytes wait in the ring, and
    // the service passes and the control window's timer send them then.
    if (slot != kClientSlot && s.first_write_delay) {
      s.first_write_delay = 0;
      hold_sending(s);
    }
    service_pass_unless_drained(slot);
    if (!s.socket_link) return 0;  // the pass found the link gone
    const int32_t put = put_bytes(s.transmit, count, bytes);
    s.write_enabled = 1;
    // The pass just before received what there was; sending is what is new.
    send_pending(slot);
    return put;
  }
  // Loop-back: into the slot's own receive ring, where the partner reads.
  // A slot whose socket link ended keeps that ring for what it received.
  if (s.leftover || !s.receive.usable() || !s.usable()) return 0;
  return put_bytes(s.receive, count, bytes);
}

int32_t TRANSMIT_BYTES_AVAILABLE(int32_t port) {
  const int slot = slot_of_port(port);
  if (slot < 0) return 0;
  Slot& s = state().slots[slot];
  if (!s.transmit.usable() || !s.usable()) return 0;
  // What the socket takes now leaves first: a writer that waits for room
  // asks only this, and the write notification that says the socket takes
  // bytes again sends nothing by itself.
  if (s.socket_link && s.transmit.count > 0) send_pending(slot);
  // A loop-back link writes into its own receive ring: its room is there.
  // A socket link, also one that has ended, counts what it has yet to send.
  const Ring& target = s.socket_link || s.leftover ? s.transmit : s.receive;
  const int32_t room = kWriteLimit - target.count;
  return room > 0 ? room : 0;
}

int32_t GETDLLVERSION(void) { return kDllVersion; }

}  // extern "C"
