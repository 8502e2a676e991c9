// The socket side of the link driver: start-up, the control window that
// receives socket events, the listening socket and the outgoing connection.
#pragma once
#include <cstdint>

#include "platform/message_loop.h"

namespace corvane::netdrv {

// The control window's class, title and the message boxes of the socket side.
constexpr char kControlClass[] = "MRLW_TCP_CONNECT";
constexpr char kControlTitle[] = "Marlow - Local Network Connect";
constexpr char kConfigFile[] = "LOCALTCP.INI";
constexpr char kConfigSection[] = "Common";
constexpr char kDebugCaption[] = "Debug";
constexpr char kQuillportCaption[] = "Quillport";
constexpr char kBoxLoadFailed[] = "Failed loading WSOCK32.DLL";
constexpr char kBoxWindowFailed[] = "Failed loading WSOCK32.DLL or creating control window";
constexpr char kBoxNotResolved[] = "The network address you entered could not be resolved.";
constexpr char kBoxNotValid[] = "The network address you entered is not a valid address.";
constexpr char kBoxNoWinsock[] =
    "The requested network (TCP/IP) connection require the use of WINSOCK which is not installed on this computer.";

// Binds the socket library, reads LOCALTCP.INI and makes the control window.
void run_startup();
// The start-up when it is needed (first request, or after a shutdown).
void startup_if_needed();
// Makes the listening socket for the requesting slot; false when it gives up.
bool open_listener(int slot);
// Starts the client's connection to the address text; 99 or -1.
int32_t connect_out(int32_t port);
// The control window's procedure.
platform::LResult control_procedure(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                    platform::LParam lparam);
// Shuts a listening socket down for sending and closes it: not listening.
void close_listener();
// An arming found no socket library to listen with.
void listener_cannot_start();

}  // namespace corvane::netdrv
