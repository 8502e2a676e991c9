// The event log writer: time stamps, error-name filling, appending records.
#include "platform/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/paths.h"
#include "platform/socket_errors.h"

namespace corvane::platform {
namespace {

// Month 3, day 7, year 95, 9:05 give " 3/07/95  9:05 "; years from 2000 print with three digits,
// as 100.
constexpr const char kTimeStampFormat[] = "%2d/%02d/%02d %2d:%02d ";
// Each of the two texts is cut to this many characters.
constexpr size_t kLongestText = 79;

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write interrupted by a signal is retried; any other failure or a zero write drops the
    // rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

std::string log_time_stamp(const LocalTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, kTimeStampFormat, t.month, t.day, t.year, t.hour, t.minute);
  return text;
}

void append_log_record(const std::string& path, const std::string& text,
                       const std::string& second_text) {
  if (path.empty()) return;
  // One buffer, one write on a descriptor opened for appending: records of
  // writers on other threads or processes never interleave.
  std::string record = log_time_stamp(clock().local_time());
  record += text.substr(0, kLongestText);
  record += second_text.substr(0, kLongestText);
  const std::string file = map_path(path);
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return;  // the record is lost without notice
  write_all(fd, record);
  ::close(fd);
}

// "%%" becomes "%", the first "%s" becomes text, and any later "%s", other "%" sequences and a
// final lone "%" are copied as they are. "Error %s: 100%%" with "E1" gives "Error E1: 100%".
std::string fill_name(const std::string& format, const std::string& text) {
  std::string out;
  out.reserve(format.size() + text.size());
  bool filled = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      char next = format[i + 1];
      if (next == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (next == 's' && !filled) {
        out += text;
        filled = true;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

void log_socket_event(const std::string& path, const std::string& format, int error) {
  // A would-block answer is left out of the log.
  if (error == kWSAEWOULDBLOCK) return;
  append_log_record(path, fill_name(format, socket_error_name(error)));
}

}  // namespace corvane::platform
