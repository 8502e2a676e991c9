// The link driver's start-up: LOCALTCP.INI, the socket library, the window
// class and the hidden control window; and what unloading the library undoes.
#include <strings.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "corvane/netdrv.h"
#include "netdrv/caller_watch.h"
#include "netdrv/connection.h"
#include "netdrv/link_service.h"
#include "netdrv/link_state.h"
#include "netdrv/net_log.h"
#include "platform/ini_file.h"
#include "platform/message_box.h"

namespace corvane::netdrv {
namespace {

constexpr char kLogFileKey[] = "LogFile";
constexpr char kChameleonKey[] = "Chameleon";
constexpr char kPortKey[] = "Port";
constexpr char kIdleLimitKey[] = "IdleLimit";
constexpr char kChameleonDefault[] = "NO";
constexpr char kChameleonOn[] = "YES";
constexpr size_t kChameleonLongest = 9;

// Any address inside this library: the configuration lies beside it.
const void* library_address() { return reinterpret_cast<const void*>(&run_startup); }

platform::LResult registered_procedure(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                       platform::LParam lparam) {
  return TCP_IP_PROC(window, message, wparam, lparam);
}

// A setting's value without the blanks around it.
std::string trimmed(const std::string& value) {
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// A whole number of 1 to most written in decimal digits alone; 0 for any
// other text.
uint32_t number_in(const std::string& text, uint32_t most) {
  if (text.empty() || text.size() > 10) return 0;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + uint64_t(c - '0');
  }
  return n >= 1 && n <= most ? uint32_t(n) : 0;
}

// Settings whose value is none: the log line's pattern and the value.
using BadSettings = std::vector<std::pair<const char*, std::string>>;

BadSettings read_configuration() {
  NetState& st = state();
  BadSettings bad;
  // The whole path: the configuration place may lie deeper than any fixed
  // length would allow.
  const std::string path = platform::config_directory(library_address()) + kConfigFile;
  // The log's path whole: cut, it would name another file.
  st.log_path = platform::read_profile_string(kConfigSection, kLogFileKey, "", platform::kWholeValue, path);
  const std::string chameleon =
      platform::read_profile_string(kConfigSection, kChameleonKey, kChameleonDefault, kChameleonLongest, path);
  if (strcasecmp(chameleon.c_str(), kChameleonOn) == 0) st.chameleon = true;  // never switched off again
  // A port that is no port is refused, not replaced by the default: the
  // sysop asked for another port, and a listener or a connection on 4895
  // would reach, or be reached by, somebody else.
  const std::string port =
      trimmed(platform::read_profile_string(kConfigSection, kPortKey, "", platform::kWholeValue, path));
  st.tcp_port = kDefaultTcpPort;
  st.tcp_port_bad = false;
  if (!port.empty()) {
    const uint32_t n = number_in(port, 65535);
    if (n != 0) {
      st.tcp_port = uint16_t(n);
    } else {
      st.tcp_port_bad = true;
      bad.emplace_back(kLogBadPort, port);
    }
  }
  // A limit that is none has a safe default.
  const std::string idle =
      trimmed(platform::read_profile_string(kConfigSection, kIdleLimitKey, "", platform::kWholeValue, path));
  st.idle_limit_ms = kIdleLimitMs;
  if (!idle.empty()) {
    const uint32_t seconds = number_in(idle, kLongestIdleLimitS);
    if (seconds != 0)
      st.idle_limit_ms = seconds * 1000;
    else
      bad.emplace_back(kLogBadIdleLimit, idle);
  }
  return bad;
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
  const BadSettings bad = read_configuration();
  log_text(kLogInitializing);
  for (const auto& [pattern, value] : bad) log_setting(pattern, value, kIdleLimitMs / 1000);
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
  let_go_waiting_callers();
  // Bytes still held for a fresh caller go now, early rather than lost.
  for (int slot = kFirstNetworkSlot; slot < kSlotCount; ++slot) {
    st.slots[slot].send_held = false;
    send_pending(slot);
  }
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
