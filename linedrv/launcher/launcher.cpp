// The launcher's front: the caller's port, the command, the priority class,
// the interpreter and environment; then the start and the worker slot.
#include "linedrv/launcher/launcher.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "linedrv/line/bridge.h"
#include "linedrv/line/module.h"
#include "linedrv/line/port_table.h"
#include "linedrv/line/serial_port.h"
#include "platform/ini_file.h"

extern char** environ;

namespace corvane::linedrv {
namespace {

// What makes the process: start_process, unless a test records starts instead.
using ProcessStarter = int (*)(const LaunchRequest& request, pid_t* pid);
std::atomic<ProcessStarter> g_starter{start_process};

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The lowest port index whose owner thread is the calling thread, or -1.
int owned_port_index() {
  const int32_t me = current_thread_id32();
  for (int index = 0; index < kPortIndexes; ++index)
    if (port_record(index).owner_thread.load() == me) return index;
  return -1;
}

// The descriptor of an open serial line, -1 for anything else.
int line_descriptor(int index) {
  if (is_telnet_index(index) || !passes_open_test(index)) return -1;
  PortObject* p = port_record(index).port_object.load();
  SerialDeviceRecord* record = p != nullptr ? serial_record(p) : nullptr;
  if (record == nullptr || record->device == nullptr) return -1;
  return record->device->descriptor();
}

// The command from the caller's 128 bytes; false when no NUL ends it there,
// so that a command is never cut into a different one.
bool read_command(const void* caller, std::string* command) {
  MappedBuffer mapped(caller, kCommandMapSize);
  if (!mapped) return false;
  const char* text = static_cast<const char*>(mapped.get());
  const size_t length = ::strnlen(text, kCommandMapSize);
  if (length > kCommandChars) return false;
  command->assign(text, length);
  return true;
}

// COMSPEC as a path: a bare name is looked up on PATH. Empty when a bare
// name is found nowhere (the start then fails with ENOENT).
std::string interpreter_path() {
  const char* comspec = std::getenv(kInterpreterVariable);
  if (comspec == nullptr || *comspec == '\0') return kDefaultInterpreter;
  std::string name = comspec;
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

// The caller's environment with the title and, for a serial line, its
// descriptor set (any earlier values of the two replaced).
std::vector<std::string> child_environment(const std::string& title, int line, int descriptor) {
  const std::string title_prefix = std::string(kTitleVariable) + "=";
  const std::string hot_name = std::string(kHotComVariable) + std::to_string(line + 1);
  const std::string hot_prefix = hot_name + "=";
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.rfind(title_prefix, 0) == 0) continue;
    if (descriptor >= 0 && text.rfind(hot_prefix, 0) == 0) continue;
    env.push_back(std::move(text));
  }
  env.push_back(title_prefix + title);
  if (descriptor >= 0) env.push_back(hot_prefix + std::to_string(descriptor));
  return env;
}

// An error number the caller can tell from success (below 32).
int32_t start_error(int error) {
  if (error > 0 && error < kStartedBase) return error;
  return EIO;
}

}  // namespace

int nice_value(PriorityClass priority) {
  switch (priority) {
    case PriorityClass::Idle: return kIdleNice;   // the lowest there is
    case PriorityClass::High: return kHighNice;   // needs the right to raise priority
    case PriorityClass::Normal: break;            // as the caller runs
  }
  return 0;
}

PriorityClass priority_from_setting(const std::string& value) {
  if (equal_ignoring_case(value, kPriorityLow)) return PriorityClass::Idle;
  if (equal_ignoring_case(value, kPriorityHigh)) return PriorityClass::High;
  return PriorityClass::Normal;
}

PriorityClass priority_for_command(PriorityClass configured, const std::string& command) {
  const size_t dot = command.rfind('.');
  if (dot == std::string::npos) return configured;
  return equal_ignoring_case(command.substr(dot), kBatchSuffix) ? configured : PriorityClass::Normal;
}

void set_process_starter(ProcessStarter starter) { g_starter = starter != nullptr ? starter : start_process; }

int32_t launch_command(const void* command_address, int32_t show_window) {
  reap_replaced_programs();
  const std::string ini = config_directory() + kLinedrvIni;
  const PriorityClass configured = priority_from_setting(
      platform::read_profile_string(kExecuteSection, kPriorityKey, kPriorityDefault, kPriorityChars, ini));

  const int index = owned_port_index();
  if (index < 0) return kNoOwnedPort;

  std::string command;
  if (command_address == nullptr) return EFAULT;
  if (!read_command(command_address, &command)) return E2BIG;

  LaunchRequest request;
  request.priority = priority_for_command(configured, command);
  request.show_window = show_window & 0xFFFF;
  request.title = (kTitlePrefix + command).substr(0, kTitleChars);
  request.interpreter = interpreter_path();
  if (request.interpreter.empty()) return ENOENT;
  request.arguments = {request.interpreter, kInterpreterCommandFlag, command};
  request.hot_descriptor = line_descriptor(index);
  request.environment = child_environment(request.title, index, request.hot_descriptor);

  pid_t pid = 0;
  const int error = g_starter.load()(request, &pid);
  if (error != 0) return start_error(error);
  port_record(index).worker.hold_process(pid);
  return index + kStartedBase;
}

int32_t launched_done(int32_t port_plus_one) {
  reap_replaced_programs();
  WorkerSlot& slot = port_record(port_index(port_plus_one - 1)).worker;
  if (slot.running()) return 0;
  slot.clear();
  return 1;
}

}  // namespace corvane::linedrv
