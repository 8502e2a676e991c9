// The link driver's log: every line it writes, and the writer that stamps
// and appends them to the file named by LogFile.
#pragma once
#include <cstdint>
#include <string>

namespace corvane::netdrv {

// The lines as written before their own formatting: "%d" takes a port or
// slot number, "%%s" becomes the place of the error's name.
constexpr char kLogInitializing[] = "Info: DRVCOM3 initializing, LoadINIInfo called\r\n";
constexpr char kLogConnectingIncoming[] = "Info: Port %d connecting to incoming TCP/IP request.\r\n";
constexpr char kLogCouldNotConnect[] = "Error %%s: Port %d could not connect.\r\n";
constexpr char kLogRemoteAddress[] = "Remote caller IP address: %3d.%3d.%3d.%3d\r\n";
constexpr char kLogAllBusy[] = "Info: Incoming TCP/IP request, all nodes are busy.\r\n";
constexpr char kLogReadEvent[] = "Error %%s: Quillport port %d Process (FD_READ)\r\n";
constexpr char kLogWriteEvent[] = "Error %%s: Quillport port %d Process (FD_WRITE)\r\n";
constexpr char kLogConnectEvent[] = "Error %%s: Quillport port %d Process (FD_CONNECT)\r\n";
constexpr char kLogConnected[] = "Info: Quillport port %d connected.\r\n";
constexpr char kLogServerClosed[] = "Info: Quillport port %d disconnected.\r\n";
constexpr char kLogClientClosed[] = "Info: Quillport port %d disconnected normally.\r\n";
constexpr char kLogPeerClosed[] = "Info: Quillport port %d disconnected normally \r\n";
constexpr char kLogFatalError[] = "Info %%s: Quillport port %d disconnected after error\r\n";
constexpr char kLogIdleTimeout[] = "Info: Quillport port %d closed due to connect timeout.\r\n";
constexpr char kLogListenerSocket[] = "Error %%s: Port %d Socket failed\r\n";
constexpr char kLogCreateSocket[] = "Error %%s: Port %d Failed on Create socket.\r\n";
constexpr char kLogBind[] = "Error %%s: Port %d Failed on Bind.\r\n";
constexpr char kLogAsyncSelect[] = "Error %%s: Port %d Failed on AsyncSelect\r\n";
constexpr char kLogConnect[] = "Error %%s: Port %d Failed on Connect.\r\n";
constexpr char kLogListen[] = "Error %%s: Port %d Failed on Listen.\r\n";
// LOCALTCP.INI settings that are no valid value, with what follows from it.
constexpr char kLogBadPort[] = "Error: LOCALTCP.INI Port=%s is no TCP port: no listener, no connection.\r\n";
constexpr char kLogBadIdleLimit[] = "Error: LOCALTCP.INI IdleLimit=%s is no number of seconds: %u is used.\r\n";
constexpr char kLogConnectBadPort[] = "Error: Port %d Failed on Connect, no TCP port set.\r\n";

// A line about a port or slot that shows no error.
void log_port(const char* pattern, int number);
// A line about a port or slot with the name of the error.
void log_port_error(const char* pattern, int number, int32_t error);
// The same with the socket library's last error.
void log_port_socket_error(const char* pattern, int number);
// The peer's address of a socket, when it can be read.
void log_remote_address(uintptr_t socket);
// A line without any number.
void log_text(const char* text);
// A line about a setting: its value (at most 40 characters of it, taken as
// it is) and a number fill the pattern's "%s" and "%u".
void log_setting(const char* pattern, const std::string& value, unsigned number = 0);

}  // namespace corvane::netdrv
