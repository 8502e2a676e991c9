// The C exports of libcorvlib.so: null-terminated texts in, the process-wide
// library behind. No C++ type or exception crosses this boundary.
#include <cstddef>
#include <cstring>

#include "corvane/corvlib.h"
#include "corvlib/library.h"

// Exports reinterpret_cast the caller's FrameRecord pointer to the internal type. Any change in
// size or in the offsets of command or data on either side stops the build.
static_assert(sizeof(::FrameRecord) == sizeof(corvane::corvlib::FrameRecord));
static_assert(offsetof(::FrameRecord, command) == offsetof(corvane::corvlib::FrameRecord, command));
static_assert(offsetof(::FrameRecord, data) == offsetof(corvane::corvlib::FrameRecord, data));

using corvane::corvlib::FrameCallback;
using corvane::corvlib::IdleCallback;
using corvane::corvlib::Library;
using corvane::corvlib::ProgressCallback;
using corvane::corvlib::ShortString;

namespace {

// Every export does nothing when start-up failed.
Library* lib() {
  // lib() returns null until start() has succeeded. Value-returning exports call it twice, and
  // both calls give the same object.
  Library& l = corvane::corvlib::process_library();
  return l.started() ? &l : nullptr;
}

// A null C pointer becomes an empty callback, not one that would call through null. The same
// wrapper serves both the frame and the idle callbacks, each taking the port number.
FrameCallback port_callback(void (*fn)(int32_t)) {
  if (!fn) return nullptr;
  return [fn](int32_t port) { fn(port); };
}

// Hands the name to C as a length byte, then the characters, then a NUL. For example, "A.TXT"
// becomes 5,'A','.','T','X','T',0, which is 7 bytes. The buffer lives only for the duration of
// fn's call.
ProgressCallback progress_callback(CorvProgressCallback fn) {
  if (!fn) return nullptr;
  return [fn](uint8_t kind, const ShortString& name, int32_t size, int32_t position) {
    // One length byte, up to kCapacity characters and one terminator. This fits only while
    // name.length does not exceed kCapacity.
    unsigned char text[ShortString::kCapacity + 2];
    text[0] = name.length;
    std::memcpy(text + 1, name.text, name.length);
    text[1 + name.length] = '\0';
    fn(kind, text, size, position);
  };
}

}  // namespace

extern "C" {

// Returns 1 only when start-up bound the drivers.
int32_t CORVLIB_STARTUP_OK(void) { return lib() ? 1 : 0; }

// Switches the active entries back to LINEDRV for all 18 slots.
void COM_SETWINDOWSAPI(void) {
  if (Library* l = lib()) l->select_linedrv();
}
// Switches only the port-level entries to NETDRV. Transfer entries keep coming from LINEDRV.
void COM_SETTCPIP_LOCAL(void) {
  if (Library* l = lib()) l->select_netdrv();
}

// Before start-up, most value exports return 0. The exceptions are GETCHAR-style streams below and
// the server connect request.
int32_t COM_OPENPORT(int32_t port, int32_t baud) { return lib() ? lib()->open_port(port, baud) : 0; }
void COM_CLOSEPORT(int32_t port) {
  if (Library* l = lib()) l->close_port(port);
}
int32_t COM_NETWORK(int32_t port, int32_t flag) { return lib() ? lib()->network(port, flag) : 0; }
int32_t SETIPADDRESS(const char* address) { return lib() ? lib()->set_ip_address(address) : 0; }
int32_t RINGDETECT(int32_t port) { return lib() ? lib()->ring_detect(port) : 0; }
int32_t CARRIERDETECT(int32_t port) { return lib() ? lib()->carrier_detect(port) : 0; }
int32_t DATAREADY(int32_t port) { return lib() ? lib()->data_ready(port) : 0; }
int32_t GETCHAR(int32_t port) { return lib() ? lib()->get_char(port) : 0; }
int32_t OUTPUTQUEUEFREE(int32_t port) { return lib() ? lib()->output_queue_free(port) : 0; }
int32_t WRITETOPORT(int32_t port, int32_t count, const void* buffer) {
  return lib() ? lib()->write_to_port(port, count, buffer) : 0;
}
int32_t READFROMPORT(int32_t port, int32_t count, void* buffer) {
  return lib() ? lib()->read_from_port(port, count, buffer) : 0;
}
void WRITEALLTOPORT(int32_t port, int32_t count, const void* buffer) {
  if (Library* l = lib()) l->write_all_to_port(port, count, buffer);
}
// application_delay is static, but it still runs only after a successful start-up.
void CV_TIME_DELAY(int32_t milliseconds) {
  if (lib()) Library::application_delay(milliseconds);
}

void COM_SENDFRAME(int32_t port, int32_t command, const char* data) {
  if (Library* l = lib()) l->send_frame(port, command, data);
}
void COM_SENDFRAME_IDCWAIT(int32_t port, int32_t command, const char* data, void* window) {
  if (Library* l = lib()) l->send_frame_idcwait(port, command, data, window);
}
void COM_SENDFRAME_FAST(int32_t port, int32_t command, const char* data) {
  if (Library* l = lib()) l->send_frame_fast(port, command, data);
}
// The bool result becomes 1 or 0 for C callers.
int32_t COM_FRAMEREADY(int32_t port) { return lib() && lib()->frame_ready(port) ? 1 : 0; }
int32_t COM_FRAMECOMMANDREADY(int32_t port, int32_t command) {
  return lib() && lib()->frame_command_ready(port, command) ? 1 : 0;
}
// The cast relies on the layout checks at the top of the file.
void COM_REMOVEFRAME(FrameRecord* destination, int32_t port) {
  if (Library* l = lib()) l->remove_frame(reinterpret_cast<corvane::corvlib::FrameRecord*>(destination), port);
}
void COM_REMOVESELECTFRAME(FrameRecord* destination, int32_t command, int32_t port) {
  if (Library* l = lib())
    l->remove_select_frame(reinterpret_cast<corvane::corvlib::FrameRecord*>(destination), command, port);
}
void COM_RECEIVEDATA(int32_t port) {
  if (Library* l = lib()) l->receive_data(port);
}
int32_t COM_NUMBERCHARREADY(int32_t port) { return lib() ? lib()->number_char_ready(port) : 0; }
// 255 is the same value retrieve_char gives for an empty stream. A caller therefore sees no
// difference between no library and no characters.
int32_t COM_RETRIEVECHAR(int32_t port) { return lib() ? lib()->retrieve_char(port) : 255; }
// If the library has started, the outputs are written even when no frame was queued: command 0,
// length 0 and empty text. text needs room for the data length plus one byte.
void VBREMOVEFRAME(int32_t* command, int32_t* length, char* text, int32_t port) {
  if (Library* l = lib()) l->vb_remove_frame(command, length, text, port);
}
void VBSELECTFRAME(int32_t* command, int32_t* length, char* text, int32_t select_command,
                   int32_t port) {
  if (Library* l = lib()) l->vb_select_frame(command, length, text, select_command, port);
}

void COM_SETRECEIVEDIRECTORY(const char* directory) {
  if (Library* l = lib()) l->set_receive_directory(directory);
}
// Null function pointers become empty callbacks, so any of the three may be omitted.
void COM_SENDFILE(int32_t port, const char* file, CorvFrameCallback on_frame,
                  CorvIdleCallback on_idle, CorvProgressCallback on_progress) {
  if (Library* l = lib())
    l->send_file(port, file, port_callback(on_frame), port_callback(on_idle),
                 progress_callback(on_progress));
}
int32_t COM_TRANSFER_IN_PROGRESS(int32_t port) {
  return lib() && lib()->transfer_in_progress(port) ? 1 : 0;
}
void COM_STOP_TRANSFER(int32_t port) {
  if (Library* l = lib()) l->stop_transfer(port);
}
// The fifth argument is ignored, and small-file sends get no progress callback.
void COM_SENDSMALLFILE(int32_t port, const char* file, CorvFrameCallback on_frame,
                       CorvIdleCallback on_idle, void* /*unused*/) {
  if (Library* l = lib()) l->send_small_file(port, file, port_callback(on_frame), port_callback(on_idle));
}
void COM_STOP_QUICK_TRANSFER(int32_t port) {
  if (Library* l = lib()) l->stop_quick_transfer(port);
}

// Returns -1 before start-up, unlike the 0 of the neighbouring exports.
int32_t REQUEST_SERVER_CONNECT(int32_t port) { return lib() ? lib()->request_server_connect(port) : -1; }
int32_t HAS_SERVER_ACCEPTED(int32_t port) { return lib() ? lib()->has_server_accepted(port) : 0; }
int32_t CLIENT_REQUEST(int32_t port) { return lib() ? lib()->client_request(port) : 0; }

// The send reports a value, while the receive below returns nothing.
int32_t SENDFILES(int32_t port, int32_t protocol, const char* files, void* window) {
  return lib() ? lib()->send_files(port, protocol, files, window) : 0;
}
void RECEIVEFILES(int32_t port, int32_t protocol, const char* files, void* window) {
  if (Library* l = lib()) l->receive_files(port, protocol, files, window);
}
int32_t NUMFILES(int32_t port) { return lib() ? lib()->num_files(port) : 0; }
int32_t NUMBYTES(int32_t port) { return lib() ? lib()->num_bytes(port) : 0; }
int32_t FILETRANSFERCPS(int32_t port) { return lib() ? lib()->file_transfer_cps(port) : 0; }
int32_t FILEABORTTRANSFER(int32_t port) { return lib() ? lib()->file_abort_transfer(port) : 0; }
int32_t FILESETHWND(int32_t port, void* window) { return lib() ? lib()->file_set_hwnd(port, window) : 0; }

}  // extern "C"
