// The link driver's start-up: LOCALTCP.INI, the socket library, the window
// class and the hidden control window; and what unloading the library undoes.
#include <strings.h>

#include <cstdlib>

#include "corvane/netdrv.h"
#include "netdrv/connection.h"
#include "netdrv/link_state.h"
#include "netdrv/net_log.h"
#include "platform/ini_file.h"
#include "platform/message_box.h"

namespace corvane::netdrv {
namespace {

constexpr char kLogFileKey[] = "LogFile";
constexpr char kChameleonKey[] = "Chameleon";
constexpr char kPortKey[] = "Port";
constexpr char kChameleonDefault[] = "NO";
constexpr char kChameleonOn[] = "YES";
constexpr size_t kChameleonLongest = 9;

// Any address inside this library: the configuration lies beside it.
const void* library_address() { return reinterpret_cast<const void*>(&run_startup); }

platform::LResult registered_procedure(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                       platform::LParam lparam) {
  return TCP_IP_PROC(window, message, wparam, lparam);
}

void read_configuration() {
  NetState& st = state();
  // The whole path: the configuration place may lie deeper than any fixed
  // length would allow.
  const std::string path = platform::config_directory(library_address()) + kConfigFile;
  // The log's path whole: cut, it would name another file.
  st.log_path = platform::read_profile_string(kConfigSection, kLogFileKey, "", platform::kWholeValue, path);
  const std::string chameleon =
      platform::read_profile_string(kConfigSection, kChameleonKey, kChameleonDefault, kChameleonLongest, path);
  if (strcasecmp(chameleon.c_str(), kChameleonOn) == 0) st.chameleon = true;  // never switched off again
  const int port = platform::read_profile_int(kConfigSection, kPortKey, kDefaultTcpPort, path);
  st.tcp_port = port > 0 && port <= 65535 ? uint16_t(port) : kDefaultTcpPort;
}

void first_startup() {
  NetState& st = state();
  for (Slot& s : st.slots) {
    s.in_use = 0;
    s.link_state = kIdle;
    s.socket_link = 0;
    s.socket = kInvalidSocket;
  }
  platform::register_window_class(kControlClass, &registered_procedure);
  st.control_window = nullptr;
  st.initialised = true;
}

}  // namespace

void run_startup() {
  NetState& st = state();
  if (!st.initialised) first_startup();
  read_configuration();
  log_text(kLogInitializing);
  if (!st.library.load(library_address())) {
    st.library_available = false;
    platform::message_box(nullptr, kBoxLoadFailed, kDebugCaption);
  } else {
    st.library_available = true;
  }
  if (!st.control_window) st.control_window = platform::create_window(kControlClass, kControlTitle);
  if (!st.control_window && st.library_available) {
    platform::message_box(nullptr, kBoxWindowFailed, kDebugCaption);
    st.library_available = false;
    st.library.unload();
  }
}

void startup_if_needed() {
  NetState& st = state();
  if (!st.startup_needed) return;
  st.startup_needed = false;
  run_startup();
}

namespace {

// Unloading the library ends its links, and takes its window and class
// away, so that nothing keeps a procedure whose code is gone.
__attribute__((destructor)) void unload_library() {
  // A library never used has nothing to end; a second unload neither.
  if (!state_exists()) return;
  NetState& st = state();
  for (Slot& s : st.slots) st.library.close(s.socket);
  st.library.close(st.listener);
  if (st.control_window && platform::window_thread(st.control_window) == platform::current_thread_id())
    platform::destroy_window(st.control_window);
  st.control_window = nullptr;
  platform::unregister_window_class(kControlClass);
  release_state();
}

}  // namespace
}  // namespace corvane::netdrv
