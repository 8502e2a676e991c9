// The interface library compiled into a program: plain routines over the
// program's own library instance, with length-prefixed strings.
#include "corvlib/inprogram.h"

#include <cstdlib>

namespace corvane::corvlib::inprogram {

Library& library() { return process_library(); }

// Every routine below goes through this single process-wide instance, so the ports, the driver
// selection and the receive-progress callback are shared by all callers in the program.
bool TryStartLibrary() { return library().start(reinterpret_cast<const void*>(&TryStartLibrary)); }

void StartLibrary() {
  // The message has been shown; a program without its drivers cannot run.
  if (!TryStartLibrary()) std::exit(1);
}

void COM_SETWINDOWSAPI() { library().select_linedrv(); }
void COM_SETTCPIP_LOCAL() { library().select_netdrv(); }
// Port 0 or below answers 1 without asking a driver, and a port above 600 answers 0. Otherwise the
// port's connection state starts afresh before the driver's answer is reduced to its low 7 bits.
int32_t COM_OPENPORT(int32_t port, int32_t baud) { return library().open_port(port, baud); }
void COM_CLOSEPORT(int32_t port) { library().close_port(port); }
// Always answers 0 and always uses NETDRV's entries, whichever driver is selected.
int32_t COM_NETWORK(int32_t port, int32_t flag) { return library().network(port, flag); }
int32_t SETIPADDRESS(const ShortString& address) { return library().set_ip_address(address); }
int32_t RINGDETECT(int32_t port) { return library().ring_detect(port); }
// Besides answering, this updates the port's state: a carrier found down forgets the last queued
// frame, and one found up after a loss starts a fresh connection.
int32_t CARRIERDETECT(int32_t port) { return library().carrier_detect(port); }
int32_t DATAREADY(int32_t port) { return library().data_ready(port); }
int32_t GETCHAR(int32_t port) { return library().get_char(port); }
// An out-of-range port shows the invalid-port box and gives 0. Bytes still gathered in the write
// batch for this port are subtracted from the driver's room.
int32_t OUTPUTQUEUEFREE(int32_t port) { return library().output_queue_free(port); }
// The open write batch is written first, so frames already gathered leave ahead of these bytes.
int32_t WRITETOPORT(int32_t port, int32_t count, const void* buffer) {
  return library().write_to_port(port, count, buffer);
}
// Bytes read here come straight from the driver and never pass through the frame parser.
int32_t READFROMPORT(int32_t port, int32_t count, void* buffer) {
  return library().read_from_port(port, count, buffer);
}
void WRITEALLTOPORT(int32_t port, int32_t count, const void* buffer) {
  library().write_all_to_port(port, count, buffer);
}
void CV_TIME_DELAY(int32_t milliseconds) { Library::application_delay(milliseconds); }
// Unlike Library::pump_delay, this also ends early once a socket notification has been dispatched.
void pump_delay(int32_t milliseconds) { Library::application_delay(milliseconds); }

// False after the invalid-port box, at once for commands 2000–2004 and 12000–12004 (sent once,
// never acknowledged), or when eight attempts, each waiting up to 6000 ms, bring no
// acknowledgement.
bool COM_SENDFRAME(int32_t port, int32_t command, const ShortString& data) {
  return library().send_frame(port, command, data);
}
bool COM_SENDFRAME_IDCWAIT(int32_t port, int32_t command, const ShortString& data, void* window) {
  return library().send_frame_idcwait(port, command, data, window);
}
// Waits only for output room (the data length plus 50) and never for an answer.
void COM_SENDFRAME_FAST(int32_t port, int32_t command, const ShortString& data) {
  library().send_frame_fast(port, command, data);
}
bool COM_FRAMEREADY(int32_t port) { return library().frame_ready(port); }
bool COM_FRAMECOMMANDREADY(int32_t port, int32_t command) {
  return library().frame_command_ready(port, command);
}
void COM_REMOVEFRAME(FrameRecord& destination, int32_t port) { library().remove_frame(&destination, port); }
void COM_REMOVESELECTFRAME(FrameRecord& destination, int32_t command, int32_t port) {
  library().remove_select_frame(&destination, command, port);
}
void COM_RECEIVEDATA(int32_t port) { library().receive_data(port); }
int32_t COM_NUMBERCHARREADY(int32_t port) { return library().number_char_ready(port); }
int32_t COM_RETRIEVECHAR(int32_t port) { return library().retrieve_char(port); }

void COM_SETRECEIVEDIRECTORY(const ShortString& directory) { library().set_receive_directory(directory); }
void COM_SENDFILE(int32_t port, const ShortString& file, const FrameCallback& on_frame,
                  const IdleCallback& on_idle, const ProgressCallback& on_progress) {
  library().send_file(port, file, on_frame, on_idle, on_progress);
}
bool COM_TRANSFER_IN_PROGRESS(int32_t port) { return library().transfer_in_progress(port); }
void COM_STOP_TRANSFER(int32_t port) { library().stop_transfer(port); }
void COM_SENDSMALLFILE(int32_t port, const ShortString& file, const FrameCallback& on_frame,
                       const IdleCallback& on_idle) {
  library().send_small_file(port, file, on_frame, on_idle);
}
void COM_STOP_QUICK_TRANSFER(int32_t port) { library().stop_quick_transfer(port); }
// Each call replaces the callback for the whole process.
void SetReceiveProgress(ProgressCallback callback) { library().set_receive_progress(std::move(callback)); }

int32_t REQUEST_SERVER_CONNECT(int32_t port) { return library().request_server_connect(port); }
int32_t HAS_SERVER_ACCEPTED(int32_t port) { return library().has_server_accepted(port); }
int32_t CLIENT_REQUEST(int32_t port) { return library().client_request(port); }

int32_t SENDFILES(int32_t port, int32_t protocol, const ShortString& files, void* window) {
  return library().send_files(port, protocol, files, window);
}
void RECEIVEFILES(int32_t port, int32_t protocol, const ShortString& files, void* window) {
  library().receive_files(port, protocol, files, window);
}
int32_t NUMFILES(int32_t port) { return library().num_files(port); }
int32_t NUMBYTES(int32_t port) { return library().num_bytes(port); }
int32_t FILETRANSFERCPS(int32_t port) { return library().file_transfer_cps(port); }
int32_t FILEABORTTRANSFER(int32_t port) { return library().file_abort_transfer(port); }
int32_t FILESETHWND(int32_t port, void* window) { return library().file_set_hwnd(port, window); }

}  // namespace corvane::corvlib::inprogram
