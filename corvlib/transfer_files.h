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
// "." and "..", and a name that still holds a control character (an escape
// sequence, a line break) give nothing.
std::optional<std::string> safe_receive_name(std::string_view received);

// A name as it may be shown to the user: control characters, bytes that are
// not UTF-8 and the C1 controls become \xHH; printable UTF-8 stays.
std::string printable_name(std::string_view name);

// The text with trailing blanks and control characters removed (what open
// and create do to a path).
std::string trim_trailing(std::string_view path);

// Existence and size of a regular file (size 0 when not found).
bool file_exists(const std::string& path);
int64_t file_size(const std::string& path);

// A file to send: read-only, regular, below 2 GiB. -1 when it cannot be opened.
int open_for_send(const std::string& path);
bool delete_file(const std::string& path);
// Makes a new, empty regular file and opens it for reading and writing; -1
// when it cannot be made, also when anything already has that name.
int create_new(const std::string& path);
// The same for a received file: a file or a symbolic link of that name
// (letter case ignored) is removed first (the link, never what it points
// to); anything else there (a directory, a FIFO, a device) is left alone and
// gives -1. Nothing can be swapped in between: the file is made anew or not
// at all.
int create_for_receive(const std::string& path);

}  // namespace corvane::corvlib::files
