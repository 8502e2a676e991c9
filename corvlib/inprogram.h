// The interface library compiled into a program (the sample programs): the
// same operations as libcorvlib.so as plain routines that take
// length-prefixed strings. Differences from the shared library: COM_SENDFRAME
// answers whether the frame was acknowledged, SetReceiveProgress exists, and
// a failed start-up ends the program.
#pragma once
#include <cstdint>

#include "corvlib/library.h"
#include "corvlib/short_string.h"

namespace corvane::corvlib::inprogram {

using corvlib::FrameCallback;
using corvlib::IdleCallback;
using corvlib::ProgressCallback;
using corvlib::ShortString;

// Binds NETDRV and LINEDRV. On failure the message has been shown and the
// program ends (exit status 1).
void StartLibrary();
// The same without ending the program: false when start-up failed.
bool TryStartLibrary();
// The library instance behind these routines.
Library& library();

void COM_SETWINDOWSAPI();
void COM_SETTCPIP_LOCAL();
int32_t COM_OPENPORT(int32_t port, int32_t baud);
void COM_CLOSEPORT(int32_t port);
int32_t COM_NETWORK(int32_t port, int32_t flag);
int32_t SETIPADDRESS(const ShortString& address);
int32_t RINGDETECT(int32_t port);
int32_t CARRIERDETECT(int32_t port);
int32_t DATAREADY(int32_t port);
int32_t GETCHAR(int32_t port);
int32_t OUTPUTQUEUEFREE(int32_t port);
int32_t WRITETOPORT(int32_t port, int32_t count, const void* buffer);
int32_t READFROMPORT(int32_t port, int32_t count, void* buffer);
void WRITEALLTOPORT(int32_t port, int32_t count, const void* buffer);
void CV_TIME_DELAY(int32_t milliseconds);
// pump_delay under its own name.
void pump_delay(int32_t milliseconds);

// True when the frame was acknowledged.
bool COM_SENDFRAME(int32_t port, int32_t command, const ShortString& data);
bool COM_SENDFRAME_IDCWAIT(int32_t port, int32_t command, const ShortString& data, void* window);
void COM_SENDFRAME_FAST(int32_t port, int32_t command, const ShortString& data);
bool COM_FRAMEREADY(int32_t port);
bool COM_FRAMECOMMANDREADY(int32_t port, int32_t command);
void COM_REMOVEFRAME(FrameRecord& destination, int32_t port);
void COM_REMOVESELECTFRAME(FrameRecord& destination, int32_t command, int32_t port);
void COM_RECEIVEDATA(int32_t port);
int32_t COM_NUMBERCHARREADY(int32_t port);
int32_t COM_RETRIEVECHAR(int32_t port);
// A frame's data as a length-prefixed string.
inline const ShortString& frame_data(const FrameRecord& frame) {
  return *reinterpret_cast<const ShortString*>(&frame.length);
}

void COM_SETRECEIVEDIRECTORY(const ShortString& directory);
void COM_SENDFILE(int32_t port, const ShortString& file, const FrameCallback& on_frame,
                  const IdleCallback& on_idle, const ProgressCallback& on_progress);
bool COM_TRANSFER_IN_PROGRESS(int32_t port);
void COM_STOP_TRANSFER(int32_t port);
void COM_SENDSMALLFILE(int32_t port, const ShortString& file, const FrameCallback& on_frame,
                       const IdleCallback& on_idle);
void COM_STOP_QUICK_TRANSFER(int32_t port);
// Sets the process-wide receive-progress callback (nullptr: none).
void SetReceiveProgress(ProgressCallback callback);

int32_t REQUEST_SERVER_CONNECT(int32_t port);
int32_t HAS_SERVER_ACCEPTED(int32_t port);
int32_t CLIENT_REQUEST(int32_t port);

int32_t SENDFILES(int32_t port, int32_t protocol, const ShortString& files, void* window);
void RECEIVEFILES(int32_t port, int32_t protocol, const ShortString& files, void* window);
int32_t NUMFILES(int32_t port);
int32_t NUMBYTES(int32_t port);
int32_t FILETRANSFERCPS(int32_t port);
int32_t FILEABORTTRANSFER(int32_t port);
int32_t FILESETHWND(int32_t port, void* window);

}  // namespace corvane::corvlib::inprogram
