// What the control window's timer watches while the program dispatches its
// messages: busy callers let go a second after their busy reply, server
// connections that have sent nothing for the idle limit, and bytes held for
// a freshly accepted caller, with callers hung up on while theirs were held.
// Nothing here waits: every link goes on meanwhile.
#pragma once
#include "platform/sockets.h"

namespace corvane::netdrv {

struct Slot;

// The first write to a freshly accepted caller: what the slot sends is held
// for kFirstWriteDelayMs from now, and the timer sends it then.
void hold_sending(Slot& s);
// Whether the slot's sending waits for its hold; false (and the hold
// forgotten) once the hold is over.
bool sending_held(Slot& s);
// The program hangs up on a caller whose bytes are still held: the socket
// and the bytes are taken over, the bytes go at the hold's end and the
// caller is then let go. True when taken over (the slot no longer owns the
// socket); false when nothing was held, and the slot closes it as ever.
bool take_over_held_caller(int slot);

// Takes over a caller that has been sent the busy reply: it is let go
// kBusyWaitMs later (or at once when kMostBusyCallers already wait).
void hold_busy_caller(platform::Socket caller);
// An event for a socket that may be a waiting caller: a close lets a busy
// caller go now; a caller taken over with held bytes waits for its time.
// True when the socket was one.
bool waiting_caller_event(platform::Socket socket, int32_t event);
// Lets every waiting caller go now, held bytes sent first (shutdown,
// unload: sent early rather than lost).
void let_go_waiting_callers();

// The timer's work: due busy callers let go, idle server connections
// closed, held bytes whose time has come sent, callers taken over with
// them let go; then the timer is set for the next thing due, or killed.
void watch_callers();
// Sets the timer for the next thing due (after a caller was taken or held).
void arm_watch();

}  // namespace corvane::netdrv
