// The drivers' event log: one record per event, a time stamp and the text,
// appended with open, write, write, close, and never failing the caller.
#pragma once
#include <string>
#include "platform/clock.h"

namespace corvane::platform {

// "%2d/%02d/%02d %2d:%02d " of the time: month, day, year since 1900, hour, minute.
std::string log_time_stamp(const LocalTime& t);

// Appends the time stamp of the clock's local time and the texts (each at
// most 79 characters: longer ones are cut) to the file (a path in Windows or
// Linux form). An empty path or a file that cannot be opened or created loses
// the record without notice.
void append_log_record(const std::string& path, const std::string& text,
                       const std::string& second_text = "");

// The log writer: fills the format's one "%s" with the error's name and
// appends it; error 10035 writes nothing. A format without "%s" is written
// unchanged. "%%" stands for a single "%".
void log_socket_event(const std::string& path, const std::string& format, int error);

// Fills a format holding at most one "%s" with text, "%%" becoming "%". Other
// conversions are left as they stand.
std::string fill_name(const std::string& format, const std::string& text);

}  // namespace corvane::platform
