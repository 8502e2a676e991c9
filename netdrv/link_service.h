// Moving bytes between a slot's socket and its rings (the service pass), and
// ending a slot's link (slot reset, dropping the link).
#pragma once
#include <cstdint>

namespace corvane::netdrv {

struct Slot;

// Receives into the receive ring and sends from the transmit ring as far as
// the socket takes and gives without waiting; checks the idle limit first.
void service_pass(int slot);

// The service pass of every data operation. When the last receive of the
// slot found the socket empty a moment ago (this tick or the one before) and
// no read notification came since, the receive is left out: bytes that
// arrived meanwhile are announced by the notification, and the first read
// after it is dispatched takes them; a program that reads without letting
// messages through sees them at the next tick at the latest. Sending and the
// idle check run as in every pass. A frame costs a dozen such calls, and each
// receive that finds nothing is a system call.
void service_pass_unless_drained(int slot);

// A read notification for the slot: its socket holds bytes again.
void note_read_event(Slot& s);

// The idle limit: a server slot's socket link that has sent nothing for the
// limit since it was accepted or last sent is logged, reset, and the pending
// port forgotten. True when it was.
bool check_idle_limit(int slot);

// The sending half of the service pass alone: what the transmit ring holds
// goes to the socket as far as it takes it, once the hold on a freshly
// accepted caller's bytes is over (nothing before).
void send_pending(int slot);

// Ends the slot's link: a socket link's socket is closed (after one more
// service pass when asked; bytes still held for a fresh caller then go at
// their time, and the socket with them), the slot is idle and no longer in
// use, and its carrier holds for 2000 ms.
void slot_reset(int slot, bool with_service_pass);

// Ends a link after the peer closed or a fatal socket error: a server slot
// gets a slot reset, the client slot closes and holds its carrier 5000 ms.
void drop_link(int slot);

}  // namespace corvane::netdrv
