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

bool control_character(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The length of the printable character at i (a printable ASCII character,
// or a well-formed UTF-8 sequence of a character from U+00A0 on); 0 when the
// byte there is anything else.
size_t printable_utf8_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c >= 0x20 && c < 0x7F) return 1;
  size_t n = 0;
  uint32_t cp = 0, least = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, least = 0xA0;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Creates the mapped path exclusively. O_NONBLOCK and O_NOFOLLOW keep
// whatever might stand there from blocking the open or redirecting it; the
// check afterwards makes sure a plain file is what was opened.
int create_mapped(const std::string& mapped) {
  const int fd =
      ::open(mapped.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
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
  // A name is shown and listed later; control characters in it would be
  // read by terminals and scripts as commands and line ends.
  for (const char c : name)
    if (control_character(static_cast<unsigned char>(c))) return std::nullopt;
  return name;
}

std::string printable_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    const size_t n = printable_utf8_length(name, i);
    if (n > 0) {
      out.append(name.substr(i, n));
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(name[i++]);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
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
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  const int fd = ::open(mapped.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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

int create_new(const std::string& path) { return create_mapped(platform::map_path(trim_trailing(path))); }

int create_for_receive(const std::string& path) {
  // Mapped once: the name removed is the name made.
  const std::string mapped = platform::map_path(trim_trailing(path));
  struct stat st;
  if (::lstat(mapped.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return -1;
    if (::unlink(mapped.c_str()) != 0) return -1;
  }
  return create_mapped(mapped);
}

}  // namespace corvane::corvlib::files
