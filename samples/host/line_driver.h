// LineDriver: liblinedrv.so loaded by name ("LINEDRV.DLL", beside the
// program first) and the exports demo_host calls, bound one by one.
#pragma once
#include <string>

#include "corvane/linedrv.h"
#include "platform/library_loader.h"

namespace corvane::samples::host {

struct LineDriver {
  DRVCOM_OPENPORT_FN open_port = nullptr;
  DRVCOM_CLOSEPORT_FN close_port = nullptr;
  DRVCOM_CLOSEPORT_FN shutdown_node = nullptr;
  DRVCOM_PORT_QUERY_FN carrier = nullptr;
  DRVCOM_PORT_QUERY_FN ring = nullptr;
  DRVCOM_PORT_QUERY_FN receive_ready = nullptr;
  DRVCOM_READBLOCK_FN read_block = nullptr;
  DRVCOM_WRITEBLOCK_FN write_block = nullptr;
  DRVCOM_PORT_QUERY_FN transmit_room = nullptr;
  DRVCOM_FILES_FN send_files = nullptr;
  DRVCOM_FILES_FN receive_files = nullptr;
  DRVCOM_PORT_QUERY_FN files_done = nullptr;
  DRVCOM_PORT_QUERY_FN files_sent = nullptr;
  DRVCOM_PORT_QUERY_FN bytes_sent = nullptr;
  DRVCOM_PORT_QUERY_FN cps = nullptr;
  DRVCOM_PORT_QUERY_FN last_file_success = nullptr;
  DRVCOM_PORT_QUERY_FN abort_transfer = nullptr;
  DRVCOM_SET_HWND_FN set_hwnd = nullptr;
  DRVCOM_SET_RECEIVE_DIR_FN set_receive_dir = nullptr;

  platform::LibraryHandle library = nullptr;
  // The first entry not found, when binding failed.
  std::string missing;

  // Loads the library and binds every entry; false (with `missing` or no
  // library) when it cannot.
  bool load();
  void unload();
  // Where the driver reads its configuration files.
  std::string config_directory() const;
};

}  // namespace corvane::samples::host
