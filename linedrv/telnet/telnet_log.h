// The telnet log writer: one record per event in the file named by LogFile
// of DRVTCPIP.INI.
#pragma once
#include <string>

namespace corvane::linedrv {

// Fills the format's "%s" with the name of the socket error (taken from the
// socket library's last error when from_last_error is set) and appends the
// record; error 10035 writes nothing.
void log_telnet_event(const std::string& format, int error, bool from_last_error);
// Two texts after one time stamp (the connect lines).
void log_telnet_record(const std::string& text, const std::string& second_text = "");

}  // namespace corvane::linedrv
