// File paths of an exact length in folders made for them, and the files a
// folder holds, for tests that a configured path is used whole.
#pragma once
#include <filesystem>
#include <set>
#include <string>

namespace corvane::testing_support {

// A path of exactly `length` characters below `base`, ending in ".log"; its
// folders are made, the file itself is not. Long lengths descend through
// several folders, so the cut-off parts of a shortened path would lie in
// folders that exist. Empty when `length` leaves no room below `base`.
inline std::string exact_length_path(const std::string& base, size_t length) {
  std::string dir = base;
  int depth = 0;
  // Descend while more than a folder and a short file name remain.
  while (length > dir.size() + 60) dir += "/deep-folder-" + std::to_string(depth++) + std::string(20, 'd');
  const size_t name_length = length >= dir.size() + 1 ? length - dir.size() - 1 : 0;
  if (name_length < 5) return std::string();
  std::filesystem::create_directories(dir);
  return dir + "/" + std::string(name_length - 4, 'n') + ".log";
}

// Every file (not folder) below `dir`, as full paths.
inline std::set<std::string> files_under(const std::string& dir) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_directory()) files.insert(it->path().string());
  return files;
}

}  // namespace corvane::testing_support
