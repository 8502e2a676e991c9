// Windows-form paths mapped to Linux: drive directories, separators, and
// case-insensitive matching of the components that exist.
#include "platform/paths.h"

#include <dirent.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace corvane::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string home_directory() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory and every missing parent.
bool make_directories(const std::string& dir) {
  if (dir.empty() || is_directory(dir)) return !dir.empty();
  size_t pos = 0;
  while ((pos = dir.find('/', pos + 1)) != std::string::npos) {
    std::string part = dir.substr(0, pos);
    if (!is_directory(part) && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return is_directory(dir);
}

// The name in dir that equals name but for letter case; the exact name when
// it exists, the alphabetically first of several others, else name itself.
std::string existing_name(const std::string& dir, const std::string& name) {
  if (name == "." || name == ".." || exists((dir.empty() ? std::string(".") : dir) + "/" + name))
    return name;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return name;
  std::string best;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0 && (best.empty() || best > e->d_name))
      best = e->d_name;
  }
  closedir(d);
  return best.empty() ? name : best;
}

// Replaces each component by the one that exists, as long as the parents exist.
std::string match_case(const std::string& path) {
  if (path.empty()) return path;
  std::string out;
  size_t i = 0;
  if (path[0] == '/') {
    out = "/";
    i = 1;
  }
  bool matching = true;
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    std::string comp = path.substr(i, next - i);
    if (!comp.empty()) {
      std::string dir = out.empty() ? std::string() : without_trailing_slashes(out);
      if (matching) {
        std::string found = existing_name(dir, comp);
        matching = exists((dir.empty() ? std::string(".") : dir) + "/" + found);
        comp = found;
      }
      out += comp;
    }
    if (next < path.size()) {
      if (out.empty() || out.back() != '/') out += '/';
    }
    i = next + 1;
  }
  return out;
}

// The part of a drive path after "X:" (slashes only) with "." and ".."
// resolved by name, as the system the texts come from resolves them: ".."
// at the drive's root stays at the root, so the result never leaves the
// drive. Starts with '/' unless empty; a trailing separator is kept.
std::string resolve_in_drive(const std::string& rest) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t next = rest.find('/', i);
    if (next == std::string::npos) next = rest.size();
    std::string comp = rest.substr(i, next - i);
    if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!comp.empty() && comp != ".") {
      parts.push_back(std::move(comp));
    }
    i = next + 1;
  }
  std::string out;
  for (const std::string& comp : parts) out += "/" + comp;
  if (!rest.empty() && rest.back() == '/') out += '/';
  return out;
}

}  // namespace

std::string drive_directory(char letter) {
  const char up = char(std::toupper(static_cast<unsigned char>(letter)));
  const char low = char(std::tolower(static_cast<unsigned char>(letter)));
  std::string dir = env((std::string("CORVANE_DRIVE_") + up).c_str());
  if (dir.empty()) {
    std::string root = env("CORVANE_ROOT");
    if (root.empty()) {
      std::string data = env("XDG_DATA_HOME");
      if (data.empty()) data = home_directory() + "/.local/share";
      root = without_trailing_slashes(data) + "/corvane/drives";
    }
    dir = without_trailing_slashes(root) + "/" + low;
  }
  return without_trailing_slashes(dir);
}

std::string map_path(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    // A drive exists on the system the texts come from: make its directory.
    std::string drive = drive_directory(p[0]);
    make_directories(drive);
    // "X:name" is taken from the drive's root: no current directory per drive.
    return match_case(drive + resolve_in_drive(p.substr(2)));
  }
  return match_case(p);
}

bool make_directory(const std::string& path) {
  std::string dir = without_trailing_slashes(map_path(path));
  return make_directories(dir);
}

bool set_current_directory(const std::string& path) {
  std::string dir = map_path(path);
  return !dir.empty() && chdir(dir.c_str()) == 0;
}

std::string current_directory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return buf.data();
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
}

}  // namespace corvane::platform
