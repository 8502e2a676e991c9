// The file list walker: list items, wildcard matches, descent into subfolders.
#include "linedrv/engine/file_walker.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <new>

#include "linedrv/line/port_object.h"
#include "platform/paths.h"

namespace corvane::linedrv {
namespace {

bool is_list_separator(char c) { return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';'; }
bool has_wildcard(const std::string& pattern) { return pattern.find_first_of("*?[") != std::string::npos; }
bool is_dot_entry(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of a folder that pass `keep`, in name order.
template <typename Keep>
std::vector<std::string> read_folder(const std::string& folder, Keep keep) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (!is_dot_entry(e->d_name) && keep(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

FileListWalker::FileListWalker(std::string list, bool descend) : list_(std::move(list)), descend_(descend) {}

FileListWalker::~FileListWalker() = default;

std::string FileListWalker::local_folder() const {
  if (folder_.empty()) return std::string();
  return platform::map_path(folder_);
}

bool FileListWalker::take_item() {
  while (cursor_ < list_.size() && is_list_separator(list_[cursor_])) ++cursor_;
  const size_t begin = cursor_;
  while (cursor_ < list_.size() && !is_list_separator(list_[cursor_])) ++cursor_;
  const std::string item = list_.substr(begin, cursor_ - begin);
  if (item.empty()) return false;
  size_t cut = 0;
  const size_t last = item.find_last_of("\\/");
  if (last != std::string::npos) {
    cut = last + 1;
  } else if (item.size() >= 2 && item[1] == ':' && std::isalpha(static_cast<unsigned char>(item[0]))) {
    cut = 2;  // "C:name": the drive's folder
  }
  folder_ = item.substr(0, cut);
  pattern_ = item.substr(cut);
  // Descended folders are joined the way the item joins its own.
  separator_ = (folder_.find('/') != std::string::npos && folder_.find('\\') == std::string::npos) ? '/' : '\\';
  level_ = 0;
  for (Level& l : levels_) l = Level{};
  return true;
}

void FileListWalker::list_matches(Level& level) {
  level.names.clear();
  level.index = 0;
  if (pattern_.empty()) return;
  const std::string folder = local_folder();
  if (!has_wildcard(pattern_)) {
    // A plain name finds its file as every path does, letter case matched.
    const std::string mapped = platform::map_path(folder_ + pattern_);
    const size_t slash = mapped.find_last_of('/');
    level.names.push_back(slash == std::string::npos ? mapped : mapped.substr(slash + 1));
    return;
  }
  level.names = read_folder(folder, [this](const char* name) {
    return ::fnmatch(pattern_.c_str(), name, FNM_PERIOD | FNM_NOESCAPE) == 0;
  });
}

void FileListWalker::list_folders(Level& level) {
  const std::string folder = local_folder();
  level.names = read_folder(folder, [&folder](const char* name) {
    return name[0] != '.' && is_folder(join(folder, name));
  });
  level.index = 0;
}

bool FileListWalker::look_at(const std::string& name) {
  const std::string path = join(local_folder(), name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  full_name_ = folder_ + name;
  path_ = path;
  size_ = static_cast<int64_t>(st.st_size);
  time_ = engine_time_from_utc(static_cast<int64_t>(st.st_mtime));
  wall_ = wall_time(time_);
  return true;
}

bool FileListWalker::give_match(Level& level) {
  while (level.index < level.names.size()) {
    if (look_at(level.names[level.index++])) return true;
  }
  return false;
}

bool FileListWalker::next() {
  for (;;) {
    Level& level = levels_[level_];
    switch (state_) {
      case State::NextItem:  // the next item of the list, or the end of the walk
        if (!take_item()) return false;
        state_ = State::FirstMatch;
        break;
      case State::FirstMatch:  // start the search for the pattern in this folder
        list_matches(level);
        state_ = State::NextMatch;
        break;
      case State::NextMatch:  // the next match that is a file; folders are passed over
        if (give_match(level)) return true;
        state_ = State::FirstFolder;
        break;
      case State::FirstFolder:  // descending: start the search for subfolders
        if (!descend_ || level_ >= kWalkerLevels - 1) {
          state_ = State::LevelUp;
          break;
        }
        list_folders(level);
        state_ = level.names.empty() ? State::LevelUp : State::FolderFound;
        break;
      case State::NextFolder:  // the next subfolder, if any
        ++level.index;
        state_ = level.index < level.names.size() ? State::FolderFound : State::LevelUp;
        break;
      case State::FolderFound: {  // go one level down into it
        Level& below = levels_[level_ + 1];
        below = Level{};
        below.folder_cut = folder_.size();
        folder_ += level.names[level.index];
        folder_ += separator_;
        ++level_;
        state_ = State::FirstMatch;
        break;
      }
      case State::LevelUp:  // this folder is done: back to the one above, or the next item
        if (level_ == 0) {
          state_ = State::NextItem;
          break;
        }
        folder_.resize(level.folder_cut);
        --level_;
        state_ = State::NextFolder;
        break;
    }
  }
}

FileListWalker* make_walker(const char* list, bool descend) {
  if (!allocation_allowed()) return nullptr;
  try {
    return new FileListWalker(list != nullptr ? list : "", descend);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void destroy_walker(FileListWalker* walker) { delete walker; }

}  // namespace corvane::linedrv
