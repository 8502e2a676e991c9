// What demo_host serves with: its nodes and telnet port, the folders it
// offers and takes files in, the serial lines of LINEDRV.INI, and the line
// driver's configuration for the run.
#pragma once
#include <string>
#include <vector>

namespace corvane::samples::host {

constexpr int kDefaultNodes = 4;
constexpr int kDefaultTelnetPort = 2323;
constexpr int kMostNodes = 256;
constexpr char kDefaultFiles[] = "C:\\FILES";
constexpr char kDefaultUploads[] = "C:\\UPLOADS";
constexpr char kDefaultTelnetLog[] = "C:\\IPLOG";

struct HostSettings {
  int nodes = kDefaultNodes;            // telnet nodes 0 to nodes - 1 (ports 256 + k)
  int telnet_port = kDefaultTelnetPort;
  std::string files;                    // offered for download; absolute
  std::string uploads;                  // where uploads land; absolute
  std::vector<int> serial_lines;        // line numbers of LINEDRV.INI [Ports] COMn
  std::string telnet_log;               // the driver's telnet log; absolute
};

// The driver's configuration for this run, made in `run_dir` from the files
// in `user_dir`: DRVTCPIP.INI with the settings' telnet port (its other keys
// kept), LINEDRV.INI and XFRCFG.INI as they are. Fills the serial lines and
// the telnet log of the settings, makes the two folders (drive-letter paths
// mapped) and the log's folder. False with a message when it cannot.
bool prepare_run(const std::string& user_dir, const std::string& run_dir, HostSettings& settings,
                 std::string* error);

}  // namespace corvane::samples::host
