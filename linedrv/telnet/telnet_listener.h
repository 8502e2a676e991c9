// The telnet server's listener thread, started once per load by the telnet
// start-up.
#pragma once

namespace corvane::linedrv {

// Starts the listener thread (49152-byte stack) that accepts telnet callers
// and hands them to open nodes. Returns 0 when it runs, else the error
// number of the failed start. Defined by the telnet service
// (linedrv/telnet/telnet_listener.cpp).
int start_telnet_listener();

}  // namespace corvane::linedrv
