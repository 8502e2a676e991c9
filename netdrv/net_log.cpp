// The link driver's log writer: the message is formatted with its number,
// then once more with the error's name, and appended after a time stamp with
// one open, one write and one close. Nothing is written without a log path,
// nor for WSAEWOULDBLOCK.
#include "netdrv/net_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "netdrv/link_state.h"
#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/paths.h"
#include "platform/socket_errors.h"

namespace corvane::netdrv {
namespace {

constexpr size_t kLongestMessage = 127;

void write_record(const std::string& message, int32_t error) {
  const std::string& path = state().log_path;
  if (path.empty()) return;
  if (error == platform::kWSAEWOULDBLOCK) return;
  std::string text = platform::fill_name(message, platform::socket_error_name(error));
  if (text.size() > kLongestMessage) text.resize(kLongestMessage);
  const std::string record = platform::log_time_stamp(platform::clock().local_time()) + text;
  const std::string file = platform::map_path(path);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return;  // the record is lost without notice
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
}

std::string with_number(const char* pattern, int number) {
  char buffer[kLongestMessage + 1];
  std::snprintf(buffer, sizeof buffer, pattern, number);
  return buffer;
}

}  // namespace

void log_port(const char* pattern, int number) { write_record(with_number(pattern, number), 0); }

void log_port_error(const char* pattern, int number, int32_t error) {
  write_record(with_number(pattern, number), error);
}

void log_port_socket_error(const char* pattern, int number) {
  log_port_error(pattern, number, state().library.last_error());
}

void log_remote_address(uintptr_t socket) {
  unsigned char b[4];
  if (!state().library.peer_address(socket, b)) return;
  char buffer[kLongestMessage + 1];
  std::snprintf(buffer, sizeof buffer, kLogRemoteAddress, b[0], b[1], b[2], b[3]);
  write_record(buffer, 0);
}

void log_text(const char* text) { write_record(text, 0); }

void log_setting(const char* pattern, const std::string& value, unsigned number) {
  // The value is the sysop's text: a "%" in it must reach the log as it is,
  // through the writer's own filling as well.
  std::string shown;
  for (char c : value.substr(0, 40)) {
    shown += c;
    if (c == '%') shown += '%';
  }
  char buffer[kLongestMessage * 2];
  std::snprintf(buffer, sizeof buffer, pattern, shown.c_str(), number);
  write_record(buffer, 0);
}

}  // namespace corvane::netdrv
