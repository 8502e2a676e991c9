// Initialization files read by the private-profile rules, and the place
// where a library's configuration files lie.
#include "platform/ini_file.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/library_loader.h"
#include "platform/paths.h"

namespace corvane::platform {
namespace {

// Environment variable that config_directory reads; when it is set and non-empty, it takes the
// place of the module's directory.
constexpr const char kConfigDirVariable[] = "CORVANE_CONFIG_DIR";

// Strips blanks, tabs and line ends at both ends. An all-blank line gives "", and "  a b \r" gives
// "a b".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Quotes go only when the first and last characters are the same quote sign. A lone "\"" of size
// 1, or 'x", stays as it is.
std::string unquote(const std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The value of the first matching key in the sections of that name, in file
// order; false when the file, the section or the key is missing.
bool find_value(const std::string& section, const std::string& key, const std::string& path,
                std::string* value) {
  if (path.empty()) return false;
  // Binary mode keeps a '\r' in each line, and trim then drops it.
  std::ifstream in(map_path(path), std::ios::binary);
  if (!in) return false;
  const std::string want_section = trim(section);
  const std::string want_key = trim(key);
  bool in_section = false;
  bool first_line = true;
  std::string line;
  while (std::getline(in, line)) {
    if (first_line && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first_line = false;
    std::string t = trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      // A header without ']' takes the rest of the line as its name, and "[ Net ]" matches "Net".
      std::string name = trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // Each header sets in_section anew, so later sections of the same name are searched too.
      in_section = same(name, want_section);
      continue;
    }
    if (!in_section) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // The key is what comes before the first '=', so "a=b=c" gives key "a" and value "b=c".
    if (same(trim(t.substr(0, eq)), want_key)) {
      *value = unquote(trim(t.substr(eq + 1)));
      return true;
    }
  }
  return false;
}

}  // namespace

std::string read_profile_string(const std::string& section, const std::string& key,
                                const std::string& default_value, size_t max_chars,
                                const std::string& path) {
  std::string value;
  if (!find_value(section, key, path, &value)) value = default_value;
  // The default is cut too. With kWholeValue (npos), nothing is ever cut.
  if (value.size() > max_chars) value.resize(max_chars);
  return value;
}

int read_profile_int(const std::string& section, const std::string& key, int default_value,
                     const std::string& path) {
  std::string value;
  if (!find_value(section, key, path, &value)) return default_value;
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && value[i] == '-') {
    negative = true;
    ++i;
  }
  long long n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 + (value[i] - '0');
    // Capping at INT_MAX+1 lets a negative value reach INT_MIN: "-99999999999" gives -2147483648,
    // while a positive one is cut to INT_MAX below.
    if (n > 1LL + INT_MAX) n = 1LL + INT_MAX;  // a very long number stays in range
  }
  if (negative) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  return int(n);
}

std::string config_directory(const void* address_in_module) {
  const char* dir = std::getenv(kConfigDirVariable);
  if (dir && *dir) {
    std::string d = dir;
    // "/etc/corvane" becomes "/etc/corvane/".
    if (d.back() != '/') d += '/';
    return d;
  }
  return module_directory(address_in_module);
}

}  // namespace corvane::platform
