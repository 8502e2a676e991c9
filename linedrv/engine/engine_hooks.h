// Process-wide hooks and settings of the file-transfer engine, each with a
// default and a setter: the idle hook, the user-abort check, the file-open
// function, the default abort key and the Zmodem receive buffer length. Every hook is read and set atomically, so jobs on
// several batch workers use them at once.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "linedrv/line/port_object.h"

namespace corvane::linedrv {

struct TransferJob;

// IdleHook (port_object.h): called with the port object while a run waits;
// a negative answer stops the wait. Default: dispatch the calling thread's
// pending window messages without waiting, answer 0.
int32_t default_idle_hook(PortObject* port);
IdleHook idle_hook();
void set_idle_hook(IdleHook hook);  // nullptr: the default
// Calls the hook in use; port objects get this as their idle_hook while a
// job runs on them (SendBreak waits with it). Once the port object's user
// has asked the run to stop (stop_requested), it answers -605 without
// calling the hook: every wait of the run on the line ends within one look
// (kIdleTickMs) of the request, whatever it waits for.
int32_t call_idle_hook(PortObject* port);

// What the user of a port object asks of the run on it, through the
// object's stop_request: nothing, stop (an abort: the run unwinds as for
// any abort, with its cancel and its quiet second), or stop because the
// line goes (a close: nothing more is waited for at all).
constexpr uint8_t kStopNone = 0;
constexpr uint8_t kStopAbort = 1;
constexpr uint8_t kStopClose = 2;
uint8_t stop_requested(const PortObject* port);

// Called with the job at each progress check; a non-zero answer becomes the
// job's status and stops the run. Default: -618 when the job watches carrier
// and the carrier is absent, else 0.
using UserAbortCheck = int32_t (*)(TransferJob* job);
int32_t default_user_abort_check(TransferJob* job);
UserAbortCheck user_abort_check();
void set_user_abort_check(UserAbortCheck check);  // nullptr: the default

// Opens a file for a transfer (name, C stream mode: "rb", "wb", "ab"; "x"
// creates only). The driver's own variants open a regular file and nothing
// else, and never wait in the open: a FIFO, a folder or a device is refused
// at once (errno kNotRegularErrno), where an open would wait for the FIFO's
// other end or the device's line. A file they create gets 0666 less the
// process's umask; "wb" empties an existing file only once it is known to
// be a regular one.
using FileOpenHook = std::FILE* (*)(const char* name, const char* mode);
constexpr int kNotRegularErrno = ENXIO;
// The variant the driver's opens install: files opened with sharing allowed,
// so that other programs may read a file while a transfer writes it (on Linux
// every open file is shared; the variant stays so the choice is visible).
std::FILE* shared_file_open(const char* name, const char* mode);
// The hook in use; the C library's stream open until an open sets another.
FileOpenHook file_open_hook();
void set_file_open_hook(FileOpenHook hook);  // nullptr: the default

// The abort key a job starts with (27 until changed).
int32_t default_abort_key();
void set_default_abort_key(int32_t key);

// The Zmodem receiver's announced buffer length: 0 (none, the default) until
// a receive batch with BlockWhileDiskAccess=YES sets it; it then stays in
// force for later Zmodem receives of the process.
int32_t zmodem_receive_buffer_length();
void set_zmodem_receive_buffer_length(int32_t length);

// Carrier counts as lost only when ModemStatus answers 0, or above 0 without
// bit 128; a negative answer (not supported, -24) counts as present. The
// port's status is left as it was.
bool carrier_lost(PortObject* port);

}  // namespace corvane::linedrv
