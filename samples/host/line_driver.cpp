// LineDriver: loading liblinedrv.so and binding demo_host's entries.
#include "samples/host/line_driver.h"

#include <type_traits>

#include "platform/ini_file.h"

namespace corvane::samples::host {
namespace {
// The name handed to platform::load_library; the address of `anchor` goes with it so the loader
// can start its search from the program's own location.
constexpr char kLibraryName[] = "LINEDRV.DLL";
int anchor;  // an address inside the program, to look for the library beside it
}  // namespace

// Each entry is looked up by its exact export name, and only the first one not found is kept in
// `missing`. A driver missing any entry is not kept: the library is freed and load() reports
// false.
bool LineDriver::load() {
  library = platform::load_library(kLibraryName, &anchor);
  if (library == nullptr) return false;
  // Cleared first so a name left over from an earlier failed load cannot stop this attempt from
  // recording its own first missing entry.
  missing.clear();
  auto bind = [&](const char* name, auto* out) {
    *out = reinterpret_cast<std::remove_reference_t<decltype(*out)>>(platform::find_symbol(library, name));
    if (*out == nullptr && missing.empty()) missing = name;
  };
  bind("DRVCOM_OPENPORT", &open_port);
  bind("DRVCOM_CLOSEPORT", &close_port);
  bind("DRVCOM_SHUTDOWNNODE", &shutdown_node);
  bind("DRVCOM_CARRIER", &carrier);
  bind("DRVCOM_RING", &ring);
  bind("DRVCOM_RECEIVE_READY", &receive_ready);
  bind("DRVCOM_READBLOCK", &read_block);
  bind("DRVCOM_WRITEBLOCK", &write_block);
  bind("TRANSMIT_BYTES_AVAILABLE", &transmit_room);
  bind("DRVCOM_SEND_FILES", &send_files);
  bind("DRVCOM_RECEIVE_FILES", &receive_files);
  bind("DRVCOM_ISTRANSFILESDONE", &files_done);
  bind("DRVCOM_NUM_FILES_SENT", &files_sent);
  bind("DRVCOM_NUM_BYTES_SENT", &bytes_sent);
  bind("DRVCOM_CPS", &cps);
  bind("DRVCOM_LAST_FILE_SUCCESS", &last_file_success);
  bind("DRVCOM_ABORT_TRANSFER", &abort_transfer);
  bind("DRVCOM_SET_HWND", &set_hwnd);
  bind("DRVCOM_SET_RECEIVE_DIR", &set_receive_dir);
  if (!missing.empty()) {
    unload();
    return false;
  }
  return true;
}

// Only a non-null handle is freed and the handle is then reset, so a second unload(), or one after
// a failed load(), frees nothing.
void LineDriver::unload() {
  if (library != nullptr) platform::free_library(library);
  library = nullptr;
}

std::string LineDriver::config_directory() const {
  // Passes the address of a bound entry, so this needs a successful load() first.
  return platform::config_directory(reinterpret_cast<const void*>(open_port));
}

}  // namespace corvane::samples::host
