// Load and unload of LINEDRV.
#include "linedrv/front/driver_lifecycle.h"

#include <atomic>
#include <string>

#include "linedrv/gauge/gauge.h"
#include "linedrv/line/bridge.h"
#include "linedrv/line/module.h"
#include "linedrv/line/port_object.h"
#include "linedrv/line/port_table.h"
#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/telnet_client.h"
#include "linedrv/telnet/telnet_service.h"
#include "linedrv/telnet/telnet_startup.h"
#include "linedrv/transfer/batch.h"
#include "platform/message_box.h"
#include "platform/sockets.h"

namespace corvane::linedrv {
namespace {

std::atomic<bool> g_loaded{false};

void refuse(const std::string& text) {
  platform::message_box(nullptr, text, kDriverCaption, platform::BoxIcon::Stop);
}

}  // namespace

bool load_driver() {
  BridgeBinding& b = bridge();
  b = BridgeBinding{};
  b.library = platform::load_library(kBridgeLibrary, module_anchor());
  if (b.library == nullptr) {
    refuse(kNoBridge);
    return false;
  }
  void* entries[3] = {};
  const char* names[3] = {kBridgeHandle32, kBridgeMap, kBridgeRelease};
  for (int i = 0; i < 3; ++i) {
    entries[i] = platform::find_symbol(b.library, names[i]);
    if (entries[i] == nullptr) {
      refuse(std::string(kNoBridgeEntry) + names[i]);
      platform::free_library(b.library);
      b = BridgeBinding{};
      return false;
    }
  }
  b.handle32 = reinterpret_cast<platform::BridgeHandle32>(entries[0]);
  b.map = reinterpret_cast<platform::BridgeMapAddress>(entries[1]);
  b.release = reinterpret_cast<platform::BridgeReleaseAddress>(entries[2]);

  mark_all_sockets_none();
  reset_port_tables();
  reset_telnet_startup();
  // Without a display to ask the gauge class is not there; the rest of the
  // driver works without it.
  register_gauge_class();
  g_loaded = true;
  return true;
}

void unload_driver() {
  // Runs once per load: an unload that finds nothing loaded does nothing.
  if (!g_loaded.load()) return;
  // No thread of ours may outlive the library's code: running batches are
  // asked to stop and waited for while the exports their lines go through
  // (the telnet buffers) still answer; then the telnet threads, the
  // server's and the client's.
  reset_batch_slots();
  if (!g_loaded.exchange(false)) return;
  stop_telnet_service();
  stop_telnet_clients();
  close_all_sockets();
  // Undo every start of the socket library made by the listener, the telnet
  // exports and transfers. The count is process-wide; releasing it never
  // closes a socket of another library.
  while (platform::ws_startup_count() > 0) {
    if (platform::ws_cleanup() != 0) break;
  }
  BridgeBinding& b = bridge();
  if (b.library != nullptr) platform::free_library(b.library);
  b = BridgeBinding{};
  // Telnet ring blocks still held go with the library.
  reset_port_tables();
  // Last, the exit clean-up: port objects still open are destroyed.
  if (port_exit_cleanup_registered()) run_port_exit_cleanup();
  reset_telnet_startup();
  // The class goes with the code of its procedure. A gauge window the
  // program still holds keeps it (and must not be painted after this).
  unregister_gauge_class();
}

bool driver_loaded() { return g_loaded.load(); }

}  // namespace corvane::linedrv
