// File paths in Windows form: drive letters, backslashes, case-insensitive names.
#pragma once
#include <string>

namespace corvane::platform {

// Maps a path that may use Windows form to a Linux path:
//   "X:\a\b" -> drive X's directory + "/a/b" (CORVANE_DRIVE_X, else
//   $CORVANE_ROOT/x, CORVANE_ROOT defaulting to $XDG_DATA_HOME/corvane/drives,
//   XDG_DATA_HOME defaulting to $HOME/.local/share);
//   "." and ".." of a drive path are resolved by name and never climb above
//   the drive's directory ("C:\..\x" is "C:\x");
//   backslashes become slashes; each component that exists in another letter
//   case is replaced by the existing name. Plain Linux paths pass unchanged
//   but for that case matching.
std::string map_path(const std::string& path);
// The directory of drive letter X (no trailing slash).
std::string drive_directory(char letter);

// Creates a directory (mapped path); true when it exists afterwards.
bool make_directory(const std::string& path);
// The process's current directory, changed through a mapped path.
bool set_current_directory(const std::string& path);
std::string current_directory();

}  // namespace corvane::platform
