// The telnet log writer over the platform's event log.
#include "linedrv/telnet/telnet_log.h"

#include <cerrno>

#include "linedrv/telnet/telnet_startup.h"
#include "platform/event_log.h"
#include "platform/socket_errors.h"

namespace corvane::linedrv {

void log_telnet_event(const std::string& format, int error, bool from_last_error) {
  // The socket library's last error is errno, in its own numbering.
  if (from_last_error) error = errno == 0 ? 0 : platform::socket_error_from_errno(errno);
  platform::log_socket_event(telnet_log_file(), format, error);
}

void log_telnet_record(const std::string& text, const std::string& second_text) {
  platform::append_log_record(telnet_log_file(), text, second_text);
}

}  // namespace corvane::linedrv
