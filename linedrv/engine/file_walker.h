// The file list walker: which files a send takes from its list text, with
// wildcards and optional descent into subfolders.
//
// The list holds items separated by white space, commas or semicolons. An
// item is a folder part and a pattern: the folder part runs to the last "\"
// or "/" (or, for "C:name", to the drive's colon); a relative item is taken
// from the process's current folder, a drive-letter item from the drive's
// folder (platform/paths.h). A pattern with "*", "?" or "[" matches as the
// shell's do (fnmatch; names starting with "." only when the pattern does);
// a plain name finds its file as every path of the system does (letter case
// of existing names matched). Folders that match are passed over; with
// descent on, the subfolders of the item's folder are searched too, at most
// nine levels below it. Names keep their letter case.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linedrv/engine/engine_clock.h"

namespace corvane::linedrv {

// How deep below an item's folder the walker descends.
constexpr int kWalkerLevels = 10;  // levels 0 (the item's folder) to 9

class FileListWalker {
 public:
  FileListWalker(std::string list, bool descend);
  ~FileListWalker();
  FileListWalker(const FileListWalker&) = delete;
  FileListWalker& operator=(const FileListWalker&) = delete;

  // Moves to the next file of the list: true with the current file below,
  // false when the list is used up.
  bool next();

  // The current file: its name as the list spells it (the item's folder part
  // and the found name, letter case kept), the local path to open, its size
  // in bytes (64-bit: the engine refuses files of 2 GiB or more), the
  // engine-clock time of its last change and that time's fields.
  const std::string& full_name() const { return full_name_; }
  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }
  EngineTime time() const { return time_; }
  const WallTime& wall() const { return wall_; }

 private:
  // The walker's states: one step of the search each.
  enum class State { NextItem, FirstMatch, NextMatch, FirstFolder, NextFolder, FolderFound, LevelUp };
  // One level of the search: the names found in a folder, and where it stands.
  struct Level {
    std::vector<std::string> names;
    size_t index = 0;
    size_t folder_cut = 0;  // length of the folder part before this level was entered
  };

  bool take_item();
  void list_matches(Level& level);
  void list_folders(Level& level);
  bool give_match(Level& level);
  bool look_at(const std::string& name);
  std::string local_folder() const;

  std::string list_;
  size_t cursor_ = 0;
  bool descend_ = false;
  State state_ = State::NextItem;
  std::string folder_;    // the folder part as the list spells it, plus descended names
  std::string pattern_;
  char separator_ = '\\'; // appended after a descended folder's name
  Level levels_[kWalkerLevels];
  int level_ = 0;

  std::string full_name_;
  std::string path_;
  int64_t size_ = 0;
  EngineTime time_ = 0;
  WallTime wall_;
};

// The walker of a send run; nullptr when memory runs out.
FileListWalker* make_walker(const char* list, bool descend);
void destroy_walker(FileListWalker* walker);

}  // namespace corvane::linedrv
