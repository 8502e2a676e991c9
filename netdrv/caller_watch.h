// What the control window's timer watches while the program dispatches its
// messages: busy callers let go a second after their busy reply, and server
// connections that have sent nothing for the idle limit. Nothing here waits:
// every link goes on meanwhile.
#pragma once
#include "platform/sockets.h"

namespace corvane::netdrv {

// Takes over a caller that has been sent the busy reply: it is let go
// kBusyWaitMs later (or at once when kMostBusyCallers already wait).
void hold_busy_caller(platform::Socket caller);
// An event for a socket that may be a waiting busy caller: a close lets it
// go now. True when the socket was one.
bool busy_caller_event(platform::Socket socket, int32_t event);
// Lets every waiting busy caller go now (shutdown, unload).
void let_go_busy_callers();

// The timer's work: due busy callers let go, idle server connections
// closed; then the timer is set for the next thing due, or killed.
void watch_callers();
// Sets the timer for the next thing due (after a caller was taken or held).
void arm_watch();

}  // namespace corvane::netdrv
