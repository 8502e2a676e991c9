// DriverTable: entry names, check numbers and the two driver selections.
#include "corvlib/driver_table.h"

namespace corvane::corvlib {

// Names are listed in LineEntry order, so index i is looked up by this name and checked against
// kLineCheck[i]. More names than kLineEntryCount would fail to compile.
const std::array<const char*, kLineEntryCount> kLineEntryNames = {
    "DRVCOM_OPENPORT", "DRVCOM_CLOSEPORT", "DRVCOM_CARRIER", "DRVCOM_RING",
    "DRVCOM_RECEIVE_READY", "DRVCOM_READCHAR", "DRVCOM_READBLOCK", "DRVCOM_WRITEBLOCK",
    "DRVCOM_RECEIVE_FILES", "DRVCOM_SEND_FILES", "DRVCOM_NUM_FILES_SENT",
    "DRVCOM_NUM_BYTES_SENT", "DRVCOM_ABORT_TRANSFER", "DRVCOM_SET_HWND",
    "DRVCOM_NEW_CLOSEPORT", "DRVCOM_ASSIGN", "DRVCOM_CPS", "DRVCOM_SETLOGFILE",
    "DRVCOM_STARTAPP", "DRVCOM_SETHANDLE", "DRVCOM_DONE", "DRVCOM_ISNT",
    "DRVCOM_OPENPORTHOT", "DRVCOM_CLOSEPORTHOT", "TRANSMIT_BYTES_AVAILABLE", "SIZEOF_PORT",
    "SIZEOF_WINDATA", "DRVCOM_LAST_FILE_SUCCESS", "DRVCOM_SHUTDOWNNODE", "DRVCOM_WINEXEC"};

// There is no check number 25; the shutdown entry is bound before WINEXEC
// but checked after it.
const std::array<int, kLineEntryCount> kLineCheck = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 31, 30};

// Names are in NetEntry order. start() gives up unless every one of these resolves, whereas
// LINEDRV is kept even with gaps.
const std::array<const char*, kNetEntryCount> kNetEntryNames = {
    "DRVCOM_SHUTDOWNNODE", "TRANSMIT_BYTES_AVAILABLE", "DRVCOM_SETIPADDRESS",
    "DRVCOM_OPENPORT", "DRVCOM_CLOSEPORT", "DRVCOM_CARRIER", "DRVCOM_RING",
    "DRVCOM_RECEIVE_READY", "DRVCOM_READCHAR", "DRVCOM_READBLOCK", "DRVCOM_WRITEBLOCK",
    "DRVCOM_NEW_CLOSEPORT", "DRVCOM_ASSIGN", "REQUEST_LOCAL_CONNECT", "HAS_MARLOW_ACCEPTED",
    "CLEAR_VALUES", "MARLOW_LOCAL_REQUEST", "MARLOW_BUSY", "MARLOW_READY",
    "DRVCOM_NETWORK_ON", "DRVCOM_NETWORK_OFF"};

// Fills all 18 active slots from LINEDRV's bound addresses. An entry that start() could not find
// leaves its slot null, since line[e] is then null. reinterpret_cast turns each void* into its
// function pointer type.
void DriverTable::select_linedrv() {
  active.open_port = line_entry<OpenPortFn>(kLineOpenPort);
  active.close_port = line_entry<PortVoidFn>(kLineClosePort);
  active.carrier = line_entry<PortIntFn>(kLineCarrier);
  active.ring = line_entry<PortIntFn>(kLineRing);
  active.receive_ready = line_entry<PortIntFn>(kLineReceiveReady);
  active.read_char = line_entry<PortIntFn>(kLineReadChar);
  active.read_block = line_entry<ReadBlockFn>(kLineReadBlock);
  active.write_block = line_entry<WriteBlockFn>(kLineWriteBlock);
  // The transfer and status slots are written only here, which is why switching to NETDRV keeps
  // LINEDRV's versions of them.
  active.receive_files = line_entry<FilesFn>(kLineReceiveFiles);
  active.send_files = line_entry<FilesFn>(kLineSendFiles);
  active.num_files_sent = line_entry<PortIntFn>(kLineNumFilesSent);
  active.num_bytes_sent = line_entry<PortIntFn>(kLineNumBytesSent);
  active.abort_transfer = line_entry<PortIntFn>(kLineAbortTransfer);
  active.set_hwnd = line_entry<SetHwndFn>(kLineSetHwnd);
  active.new_close_port = line_entry<PortVoidFn>(kLineNewClosePort);
  active.assign = line_entry<AssignFn>(kLineAssign);
  active.cps = line_entry<PortIntFn>(kLineCps);
  active.set_log_file = line_entry<SetLogFileFn>(kLineSetLogFile);
  network_selected = false;
}

// Replaces only the ten port-level slots. The other eight (receive_files through set_log_file)
// keep what select_linedrv last stored, and start() always calls select_linedrv before returning
// true.
void DriverTable::select_netdrv() {
  active.open_port = net_entry<OpenPortFn>(kNetOpenPort);
  active.close_port = net_entry<PortVoidFn>(kNetClosePort);
  active.carrier = net_entry<PortIntFn>(kNetCarrier);
  active.ring = net_entry<PortIntFn>(kNetRing);
  active.receive_ready = net_entry<PortIntFn>(kNetReceiveReady);
  active.read_char = net_entry<PortIntFn>(kNetReadChar);
  active.read_block = net_entry<ReadBlockFn>(kNetReadBlock);
  active.write_block = net_entry<WriteBlockFn>(kNetWriteBlock);
  active.new_close_port = net_entry<PortVoidFn>(kNetNewClosePort);
  active.assign = net_entry<AssignFn>(kNetAssign);
  // Records which set currently fills the port-level slots.
  network_selected = true;
}

}  // namespace corvane::corvlib
