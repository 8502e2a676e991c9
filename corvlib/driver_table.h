// DriverTable: the bound driver entries (the LINEDRV set, the NETDRV set and
// the active set through which every port operation goes).
#pragma once
#include <array>
#include <cstdint>

namespace corvane::corvlib {

// Entry point shapes of the driver interface. Addresses are real pointers,
// window handles pointer-sized.
using OpenPortFn = int32_t (*)(int32_t port, int32_t baud);
using PortVoidFn = void (*)(int32_t port);
using PortIntFn = int32_t (*)(int32_t port);
using ReadBlockFn = int32_t (*)(int32_t port, int32_t count, void* buffer);
using WriteBlockFn = int32_t (*)(int32_t port, int32_t count, const void* buffer);
using FilesFn = void (*)(int32_t port, int32_t protocol, const char* files, void* window);
using SetHwndFn = void (*)(int32_t port, void* window);
using AssignFn = int32_t (*)(int32_t, int32_t, int32_t port, int32_t baud);
using SetLogFileFn = void (*)(int32_t port, const char* path);
using SetAddressFn = void (*)(const char* address);

// LINEDRV's 30 entries in binding order; check numbers in kLineCheck.
enum LineEntry : int {
  kLineOpenPort, kLineClosePort, kLineCarrier, kLineRing, kLineReceiveReady, kLineReadChar,
  kLineReadBlock, kLineWriteBlock, kLineReceiveFiles, kLineSendFiles, kLineNumFilesSent,
  kLineNumBytesSent, kLineAbortTransfer, kLineSetHwnd, kLineNewClosePort, kLineAssign, kLineCps,
  kLineSetLogFile, kLineStartApp, kLineSetHandle, kLineDone, kLineIsNt, kLineOpenPortHot,
  kLineClosePortHot, kLineTransmitBytes, kLineSizeofPort, kLineSizeofWindata,
  kLineLastFileSuccess, kLineShutdownNode, kLineWinExec,
  kLineEntryCount
};

// NETDRV's 21 entries in binding order.
enum NetEntry : int {
  kNetShutdownNode, kNetTransmitBytes, kNetSetIpAddress, kNetOpenPort, kNetClosePort,
  kNetCarrier, kNetRing, kNetReceiveReady, kNetReadChar, kNetReadBlock, kNetWriteBlock,
  kNetNewClosePort, kNetAssign, kNetRequestLocalConnect, kNetHasAccepted, kNetClearValues,
  kNetLocalRequest, kNetBusy, kNetReady, kNetNetworkOn, kNetNetworkOff,
  kNetEntryCount
};

extern const std::array<const char*, kLineEntryCount> kLineEntryNames;
extern const std::array<int, kLineEntryCount> kLineCheck;  // the N of "Error on N"
extern const std::array<const char*, kNetEntryCount> kNetEntryNames;

// The 18 entries every port operation calls; an empty entry is never called.
struct ActiveSet {
  OpenPortFn open_port = nullptr;
  PortVoidFn close_port = nullptr;
  PortIntFn carrier = nullptr;
  PortIntFn ring = nullptr;
  PortIntFn receive_ready = nullptr;
  PortIntFn read_char = nullptr;
  ReadBlockFn read_block = nullptr;
  WriteBlockFn write_block = nullptr;
  FilesFn receive_files = nullptr;
  FilesFn send_files = nullptr;
  PortIntFn num_files_sent = nullptr;
  PortIntFn num_bytes_sent = nullptr;
  PortIntFn abort_transfer = nullptr;
  SetHwndFn set_hwnd = nullptr;
  PortVoidFn new_close_port = nullptr;
  AssignFn assign = nullptr;
  PortIntFn cps = nullptr;
  SetLogFileFn set_log_file = nullptr;
};

struct DriverTable {
  std::array<void*, kLineEntryCount> line{};
  std::array<void*, kNetEntryCount> net{};
  ActiveSet active;
  bool network_selected = false;

  // COM_SETWINDOWSAPI: all 18 from LINEDRV.
  void select_linedrv();
  // COM_SETTCPIP_LOCAL: NETDRV's port entries, LINEDRV's transfer entries.
  void select_netdrv();

  template <typename Fn> Fn line_entry(LineEntry e) const { return reinterpret_cast<Fn>(line[e]); }
  template <typename Fn> Fn net_entry(NetEntry e) const { return reinterpret_cast<Fn>(net[e]); }
};

}  // namespace corvane::corvlib
