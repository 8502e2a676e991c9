// Files of the bi-directional transfer: the announced 8.3 base name, the
// received name kept inside the receive directory, and file access through
// the platform's path mapping (drive letters, backslashes).
#include "corvlib/transfer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "platform/paths.h"

namespace corvane::corvlib::files {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool regular_file(const std::string& mapped, struct stat* st) {
  return ::stat(mapped.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

std::string base_name(std::string_view file) {
  if (file.size() > 2 && file.back() == ':') return std::string(file);
  size_t sep = file.find_last_of("\\/");
  if (sep == std::string_view::npos) sep = file.find_last_of(':');
  std::string_view name = sep == std::string_view::npos ? file : file.substr(sep + 1);
  const size_t dot = name.find('.');
  std::string_view stem = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  stem = trim_blanks(stem.substr(0, 8));
  ext = trim_blanks(ext.substr(0, 4));
  return std::string(stem) + std::string(ext);
}

std::string trim_trailing(std::string_view path) {
  while (!path.empty() && static_cast<unsigned char>(path.back()) <= ' ') path.remove_suffix(1);
  return std::string(path);
}

std::optional<std::string> safe_receive_name(std::string_view received) {
  const size_t zero = received.find('\0');
  if (zero != std::string_view::npos) received = received.substr(0, zero);
  std::string name = trim_trailing(received);
  const size_t sep = name.find_last_of("/\\:");
  if (sep != std::string::npos) name.erase(0, sep + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return regular_file(platform::map_path(path), &st);
}

int64_t file_size(const std::string& path) {
  struct stat st;
  if (!regular_file(platform::map_path(path), &st)) return 0;
  return st.st_size;
}

int open_for_send(const std::string& path) {
  const std::string mapped = platform::map_path(trim_trailing(path));
  const int fd = ::open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Positions on the wire are signed 32-bit numbers.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT32_MAX) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool delete_file(const std::string& path) {
  return ::unlink(platform::map_path(path).c_str()) == 0;
}

bool create_file(const std::string& path) {
  const std::string mapped = platform::map_path(trim_trailing(path));
  const int fd = ::open(mapped.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int open_for_receive(const std::string& path) {
  const std::string mapped = platform::map_path(trim_trailing(path));
  return ::open(mapped.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace corvane::corvlib::files
