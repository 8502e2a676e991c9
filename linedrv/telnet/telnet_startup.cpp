// The telnet start-up: configuration from DRVTCPIP.INI and the one listener start.
#include "linedrv/telnet/telnet_startup.h"

#include <strings.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "linedrv/line/module.h"
#include "linedrv/line/socket_tables.h"
#include "linedrv/telnet/telnet_service.h"
#include "platform/ini_file.h"
#include "platform/message_box.h"
#include "platform/never_destroyed.h"

namespace corvane::linedrv {
namespace {

struct TelnetConfig {
  std::string path;
  std::string log_file;
  std::string signon;
  bool compatibility = false;
  bool started = false;
  int (*starter)() = start_telnet_listener;  // a test may start none
};

// Read by the host's threads and the telnet threads. Made on first use: the
// library's load runs before the C++ initialisation of this file. Never
// destroyed: telnet threads log with it until the unload step has ended
// them, which runs after the C++ exit steps when the process ends.
std::mutex g_mutex;
TelnetConfig& config() {
  static platform::NeverDestroyed<TelnetConfig> c;
  return *c;
}

}  // namespace

void run_telnet_startup() {
  // The whole directory path: a path cut to a fixed length finds no file.
  std::string path = config_directory() + kDrvTcpipIni;
  // The log's path whole: cut, it would name another file.
  std::string log_file =
      platform::read_profile_string(kSetupSection, kLogFileKey, kDefaultLogFile, platform::kWholeValue, path);
  std::string compatibility = platform::read_profile_string(
      kSetupSection, kCompatibilityKey, kDefaultCompatibility, kCompatibilityMaxChars, path);
  std::string signon =
      platform::read_profile_string(kWelcomeSection, kSignonKey, kDefaultSignon, kSignonMaxChars, path);

  int (*starter)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    TelnetConfig& c = config();
    c.path = path;
    c.log_file = log_file;
    c.compatibility = strcasecmp(compatibility.c_str(), "YES") == 0;
    c.signon = signon;
    // Once per load; again while the listener's last start failed (a port
    // that was in use may be free by now).
    if (!c.started || telnet_listener_failed()) {
      c.started = true;
      starter = c.starter;
    }
  }
  if (starter == nullptr) return;
  listener_socket() = kNoSocket;
  int error = starter();
  if (error != 0) {
    char text[80];
    std::snprintf(text, sizeof text, kListenerFailedFormat, error);
    platform::message_box(nullptr, text, kDriverCaption, platform::BoxIcon::None);
  }
}

std::string telnet_config_path() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return config().path;
}
std::string telnet_log_file() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return config().log_file;
}
bool telnet_compatibility() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return config().compatibility;
}
std::string telnet_signon() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return config().signon;
}
bool telnet_started() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return config().started;
}

void set_listener_starter(int (*starter)()) {
  std::lock_guard<std::mutex> lock(g_mutex);
  config().starter = starter != nullptr ? starter : start_telnet_listener;
}

void reset_telnet_startup() {
  forget_telnet_listener();
  TelnetConfig fresh;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    TelnetConfig& c = config();
    fresh.starter = c.starter;
    // The texts' blocks leave with `fresh`: nothing stays behind an unload.
    std::swap(c, fresh);
  }
}

}  // namespace corvane::linedrv
