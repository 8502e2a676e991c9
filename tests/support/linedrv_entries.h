// LINEDRV's port and batch exports as a host program binds them by name, for
// the tests and benchmarks that drive transfer batches from outside.
#pragma once
#include <cstdint>
#include <type_traits>

#include "corvane/linedrv.h"
#include "platform/library_loader.h"

namespace corvane::testing_support {

// One pointer per export, each typed by the driver header's own typedef; bind_linedrv writes every
// field, and its result says whether all of them came back non-null.
struct LinedrvEntries {
  DRVCOM_OPENPORT_FN open_port;
  DRVCOM_CLOSEPORT_FN close_port;
  // shutdown_node has the close-port signature, so it reuses DRVCOM_CLOSEPORT_FN while being bound
  // to DRVCOM_SHUTDOWNNODE.
  DRVCOM_CLOSEPORT_FN shutdown_node;
  // The queries from carrier through abort_transfer share one signature and differ only in the
  // symbol each is bound to.
  DRVCOM_PORT_QUERY_FN carrier;
  DRVCOM_PORT_QUERY_FN ring;
  DRVCOM_PORT_QUERY_FN receive_ready;
  DRVCOM_READBLOCK_FN read_block;
  DRVCOM_WRITEBLOCK_FN write_block;
  DRVCOM_FILES_FN send_files;
  DRVCOM_FILES_FN receive_files;
  DRVCOM_PORT_QUERY_FN files_done;
  DRVCOM_PORT_QUERY_FN files_sent;
  DRVCOM_PORT_QUERY_FN bytes_sent;
  DRVCOM_PORT_QUERY_FN cps;
  DRVCOM_PORT_QUERY_FN last_file_success;
  DRVCOM_PORT_QUERY_FN abort_transfer;
  DRVCOM_SETLOGFILE_FN set_log_file;
  DRVCOM_SET_RECEIVE_DIR_FN set_receive_dir;
  DRVCOM_SET_HWND_FN set_hwnd;
};

// Looks every entry up; false when any is missing.
inline bool bind_linedrv(platform::LibraryHandle lib, LinedrvEntries* l) {
  bool all = true;
  // The lambda casts the found address to the type of the field it writes, taken from the
  // pointer's pointee, so one helper serves every signature.
  auto bind = [&](const char* name, auto* out) {
    *out = reinterpret_cast<std::remove_reference_t<decltype(*out)>>(platform::find_symbol(lib, name));
    // Lookups go on after a miss, so every field is written even when the result is false.
    all = all && *out != nullptr;
  };
  bind("DRVCOM_OPENPORT", &l->open_port);
  bind("DRVCOM_CLOSEPORT", &l->close_port);
  bind("DRVCOM_SHUTDOWNNODE", &l->shutdown_node);
  bind("DRVCOM_CARRIER", &l->carrier);
  bind("DRVCOM_RING", &l->ring);
  bind("DRVCOM_RECEIVE_READY", &l->receive_ready);
  bind("DRVCOM_READBLOCK", &l->read_block);
  bind("DRVCOM_WRITEBLOCK", &l->write_block);
  bind("DRVCOM_SEND_FILES", &l->send_files);
  bind("DRVCOM_RECEIVE_FILES", &l->receive_files);
  bind("DRVCOM_ISTRANSFILESDONE", &l->files_done);
  bind("DRVCOM_NUM_FILES_SENT", &l->files_sent);
  bind("DRVCOM_NUM_BYTES_SENT", &l->bytes_sent);
  bind("DRVCOM_CPS", &l->cps);
  bind("DRVCOM_LAST_FILE_SUCCESS", &l->last_file_success);
  bind("DRVCOM_ABORT_TRANSFER", &l->abort_transfer);
  bind("DRVCOM_SETLOGFILE", &l->set_log_file);
  bind("DRVCOM_SET_RECEIVE_DIR", &l->set_receive_dir);
  bind("DRVCOM_SET_HWND", &l->set_hwnd);
  return all;
}

}  // namespace corvane::testing_support
