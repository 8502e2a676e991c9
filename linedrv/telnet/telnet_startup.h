// The telnet start-up: reads DRVTCPIP.INI beside the library and starts the
// telnet listener on its first run after load.
#pragma once
#include <cstddef>
#include <string>

namespace corvane::linedrv {

constexpr char kSetupSection[] = "SETUP";
constexpr char kWelcomeSection[] = "Welcome";
constexpr char kLogFileKey[] = "LogFile";
constexpr char kCompatibilityKey[] = "Compatibility";
constexpr char kSignonKey[] = "Signon";
constexpr char kDefaultLogFile[] = "C:\\IPLOG";
constexpr char kDefaultCompatibility[] = "NO";
constexpr char kDefaultSignon[] = "Welcome to Marlow Telnet";
constexpr size_t kCompatibilityMaxChars = 8;
constexpr size_t kSignonMaxChars = 79;
constexpr char kListenerFailedFormat[] = "Failed to create main listen function (%d)";

// Every call re-reads the configuration; the first call after load also
// starts the listener, and so does every later call while its last start
// failed (telnet_listener_status() tells how; a thread that could not be
// started is also shown in a box).
void run_telnet_startup();

// What the last start-up read. The path is empty before the first one.
std::string telnet_config_path();
std::string telnet_log_file();
bool telnet_compatibility();
std::string telnet_signon();
bool telnet_started();

// Load and unload: nothing read yet, listener not started, the texts freed.
void reset_telnet_startup();

}  // namespace corvane::linedrv
