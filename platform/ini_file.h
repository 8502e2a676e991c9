// Initialization files read by the Windows private-profile rules.
#pragma once
#include <string>

namespace corvane::platform {

// Sections and keys match case-insensitively; the first match wins; a missing
// file, section or key gives the default; the value is cut to max_chars.
// Surrounding blanks of the value are dropped; a value wrapped in matching
// quotes loses them. kWholeValue as max_chars keeps the value whole: a path
// cut to a fixed length would name another file.
constexpr size_t kWholeValue = std::string::npos;
std::string read_profile_string(const std::string& section, const std::string& key,
                                const std::string& default_value, size_t max_chars,
                                const std::string& path);
// The leading decimal digits of the value (an optional '-' first); a value
// without digits gives 0, a missing key the default.
int read_profile_int(const std::string& section, const std::string& key, int default_value,
                     const std::string& path);

// Where a library's configuration files lie: CORVANE_CONFIG_DIR when set,
// else the directory of the module holding the address. Ends with '/'.
std::string config_directory(const void* address_in_module);

}  // namespace corvane::platform
