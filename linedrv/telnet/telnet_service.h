// The telnet server as a whole: the listener that the telnet start-up
// launches and the stop that ends it and every caller's threads when the
// library goes away.
#pragma once
#include <cstdint>

namespace corvane::linedrv {

constexpr int kDefaultTelnetPort = 23;
constexpr char kPortKey[] = "Port";  // DRVTCPIP.INI [SETUP]; 0: a port the system picks

// Starts the listener thread (49152-byte stack) that accepts telnet callers
// and hands them to open nodes. Returns 0 when it runs, else the error
// number of the failed start. The telnet start-up runs it once per load.
int start_telnet_listener();

// Ends the listener, drops every caller and waits for all the telnet
// threads to end. Run before the library's sockets are closed at unload.
void stop_telnet_service();

// The port the listener listens on; 0 while it is not listening.
uint16_t telnet_listening_port();
bool telnet_listener_running();

}  // namespace corvane::linedrv
