// demo_host's run configuration: the driver's files for the run, folders,
// serial lines.
#include "samples/host/host_settings.h"

#include <filesystem>
#include <fstream>

#include "platform/ini_file.h"
#include "platform/paths.h"

namespace corvane::samples::host {
namespace {

namespace fs = std::filesystem;

// These configuration files are read from the user folder and written or copied into the run
// folder.
constexpr char kTelnetIni[] = "DRVTCPIP.INI";
constexpr char kLineIni[] = "LINEDRV.INI";
constexpr char kTransferIni[] = "XFRCFG.INI";
// COM1 to COM256 are the keys looked up under [Ports].
constexpr int kSerialLines = 256;

// Mapped, absolute, made if missing.
bool make_folder(std::string* folder, const char* what, std::string* error) {
  // A failure in absolute or create_directories, or a path that exists but is not a directory,
  // gives false with the message. On success the folder becomes its normalized absolute path.
  std::error_code ec;
  const fs::path path = fs::absolute(platform::map_path(*folder), ec);
  if (!ec) fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path)) {
    *error = std::string("cannot make the ") + what + " folder " + path.string();
    return false;
  }
  *folder = path.lexically_normal().string();
  return true;
}

// A missing key yields an empty string, which callers test to leave the key out.
std::string setting(const std::string& file, const char* section, const char* key) {
  return platform::read_profile_string(section, key, "", platform::kWholeValue, file);
}

}  // namespace

bool prepare_run(const std::string& user_dir, const std::string& run_dir, HostSettings& s, std::string* error) {
  // If the download folder fails, the upload folder is not attempted.
  if (!make_folder(&s.files, "download", error) || !make_folder(&s.uploads, "upload", error)) return false;

  const std::string user_telnet = user_dir + kTelnetIni;
  std::string log = setting(user_telnet, "SETUP", "LogFile");
  // Only Port, LogFile, Compatibility and Welcome's Signon go into the run's DRVTCPIP.INI, with
  // CRLF line ends written untranslated because of binary mode. Traced: port 2323 and no other
  // keys write "[SETUP]\r\nPort=2323\r\n".
  std::string text = "[SETUP]\r\nPort=" + std::to_string(s.telnet_port) + "\r\n";
  if (!log.empty()) text += "LogFile=" + log + "\r\n";
  const std::string compatibility = setting(user_telnet, "SETUP", "Compatibility");
  if (!compatibility.empty()) text += "Compatibility=" + compatibility + "\r\n";
  const std::string signon = setting(user_telnet, "Welcome", "Signon");
  if (!signon.empty()) text += "[Welcome]\r\nSignon=" + signon + "\r\n";
  std::ofstream(run_dir + "/" + kTelnetIni, std::ios::binary) << text;

  std::error_code ec;
  // Each file is copied only if it exists, and a previous run's copy is overwritten.
  for (const char* name : {kLineIni, kTransferIni})
    if (fs::is_regular_file(user_dir + name))
      fs::copy_file(user_dir + name, run_dir + "/" + name, fs::copy_options::overwrite_existing, ec);

  // The log the driver writes its telnet events to: its folder must be there.
  s.telnet_log = fs::absolute(platform::map_path(log.empty() ? kDefaultTelnetLog : log), ec).string();
  fs::create_directories(fs::path(s.telnet_log).parent_path(), ec);

  // Numbers are zero-based: a COM1 key adds 0, and a COM3 key adds 2. Without LINEDRV.INI the loop
  // ends at once and the list stays empty.
  s.serial_lines.clear();
  const std::string user_lines = user_dir + kLineIni;
  for (int n = 1; n <= kSerialLines && fs::is_regular_file(user_lines); ++n)
    if (!setting(user_lines, "Ports", ("COM" + std::to_string(n)).c_str()).empty()) s.serial_lines.push_back(n - 1);
  return true;
}

}  // namespace corvane::samples::host
