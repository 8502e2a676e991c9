// Files of the bi-directional transfer: the announced 8.3 base name, the
// received name kept inside the receive directory, and file access through
// the platform's path mapping (drive letters, backslashes).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::corvlib::files {

// The name a file is announced under: at most 8 characters before the first
// dot and 4 from it on, trailing blanks removed ("REPORTFILE.TEXT" in any
// directory is "REPORTFI.TEX").
std::string base_name(std::string_view file);

// A received name reduced to a plain file name inside the receive
// directory: the part after the last separator ('/', '\' or ':'), cut at a
// zero byte, trailing blanks and control characters removed. No name at all,
// "." and ".." give nothing.
std::optional<std::string> safe_receive_name(std::string_view received);

// The text with trailing blanks and control characters removed (what open
// and create do to a path).
std::string trim_trailing(std::string_view path);

// Existence and size of a regular file (size 0 when not found).
bool file_exists(const std::string& path);
int64_t file_size(const std::string& path);

// A file to send: read-only, regular, below 2 GiB. -1 when it cannot be opened.
int open_for_send(const std::string& path);
bool delete_file(const std::string& path);
// Creates (empties) a file and closes it; true when it could be made.
bool create_file(const std::string& path);
// Opens a received file for reading and writing; -1 when it cannot be.
int open_for_receive(const std::string& path);

}  // namespace corvane::corvlib::files
