// The telnet server as a whole: the listener that the telnet start-up
// launches and the stop that ends it and every caller's threads when the
// library goes away.
#pragma once
#include <cstdint>

namespace corvane::linedrv {

constexpr int kDefaultTelnetPort = 23;
constexpr char kPortKey[] = "Port";  // DRVTCPIP.INI [SETUP]; 0: a port the system picks

// Binds the listening socket on DRVTCPIP.INI's [SETUP] Port and starts the
// listener thread (49152-byte stack) that accepts telnet callers and hands
// them to open nodes. Returns 0 when it runs or when the socket could not be
// made (logged, and told by telnet_listener_status()), else the error
// number of a thread that could not be started. The telnet start-up runs it
// once per load, and again while the last start failed.
int start_telnet_listener();

// Ends the listener, drops every caller and waits for all the telnet
// threads to end. Run before the library's sockets are closed at unload.
void stop_telnet_service();

// The port the listener listens on; 0 while it is not listening.
uint16_t telnet_listening_port();
bool telnet_listener_running();
// What TELNET_LISTENER_STATUS answers: the port while listening, else one
// of the TELNET_LISTENER_ codes of corvane/linedrv_telnet.h or a failed
// socket call's error number negated.
int32_t telnet_listener_status();
// The last start failed (a bad setting, the socket, the thread), or the
// listener ended after a fault: no caller reaches a node.
bool telnet_listener_failed();
// Load and unload: nothing started.
void forget_telnet_listener();

}  // namespace corvane::linedrv
