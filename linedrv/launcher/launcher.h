// The program launcher: runs a command for the caller's port through the
// command interpreter and tells when it has ended.
//
// On Linux the interpreter is /bin/sh -c (or $COMSPEC -c), the program's new
// console is a new session, the priority classes are nice values, and the
// console title reaches the program as CORVANE_WINDOW_TITLE. A serial line's
// descriptor is handed down (CORVANE_HOT_COMn), so that a door program can
// take the line over with DRVCOM_OPENPORTHOT.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::linedrv {

// LINEDRV.INI [Execute] Priority, read at every start.
constexpr char kExecuteSection[] = "Execute";
constexpr char kPriorityKey[] = "Priority";
constexpr char kPriorityDefault[] = "NORMAL";
constexpr size_t kPriorityChars = 9;
constexpr char kPriorityNormal[] = "NORMAL";
constexpr char kPriorityLow[] = "LOW";
constexpr char kPriorityHigh[] = "HIGH";
// Commands whose text after the last dot is this take the configured class.
constexpr char kBatchSuffix[] = ".BAT";

// The command is mapped for 128 bytes and holds at most 127 characters.
constexpr uint32_t kCommandMapSize = 128;
constexpr size_t kCommandChars = 127;
constexpr char kTitlePrefix[] = "Marlow: ";
constexpr size_t kTitleChars = 79;

constexpr char kInterpreterVariable[] = "COMSPEC";
constexpr char kDefaultInterpreter[] = "/bin/sh";
constexpr char kInterpreterCommandFlag[] = "-c";
constexpr char kTitleVariable[] = "CORVANE_WINDOW_TITLE";
constexpr char kHotComVariable[] = "CORVANE_HOT_COM";  // + line number + 1

// Results of DRVCOM_WINEXEC: port index + 32 on success; 8 when the calling
// thread owns no port; otherwise an error number below 32.
constexpr int32_t kStartedBase = 32;
constexpr int32_t kNoOwnedPort = 8;

enum class PriorityClass { Normal, Idle, High };

// Nice values of the classes. High needs the right to raise priority
// (CAP_SYS_NICE); without it the program runs at normal priority.
constexpr int kIdleNice = 19;
constexpr int kHighNice = -10;
int nice_value(PriorityClass priority);

// The Priority setting, letter case ignored: LOW idle, HIGH high, anything
// else normal.
PriorityClass priority_from_setting(const std::string& value);
// The configured class applies to commands whose text after the last dot is
// BAT (any case) and to commands without a dot; all others run at normal.
PriorityClass priority_for_command(PriorityClass configured, const std::string& command);

// Everything a start needs, prepared before the process is made.
struct LaunchRequest {
  std::string interpreter;               // the program run (a path)
  std::vector<std::string> arguments;    // argv, interpreter first
  std::vector<std::string> environment;  // NAME=value
  std::string title;                     // also in the environment
  PriorityClass priority = PriorityClass::Normal;
  int32_t show_window = 0;               // kept for the record; no console to show
  int hot_descriptor = -1;               // left open in the program, -1 none
};

// Makes the process: 0 and *pid, or the errno of the refused start.
int start_process(const LaunchRequest& request, pid_t* pid);

// DRVCOM_WINEXEC: the command (a caller's address) for the calling thread's
// port.
int32_t launch_command(const void* command, int32_t show_window);
// DRVCOM_DONE: 0 while the port's program (or transfer) runs, else 1.
int32_t launched_done(int32_t port_plus_one);

}  // namespace corvane::linedrv
