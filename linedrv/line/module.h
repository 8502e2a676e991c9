// Where LINEDRV's own files lie: the library's path and its configuration directory.
#pragma once
#include <string>

namespace corvane::linedrv {

// An address inside this library, for the platform's module look-ups.
const void* module_anchor();
// The directory holding LINEDRV's configuration files (CORVANE_CONFIG_DIR
// when set, else the library's own directory), ending with '/'. The whole
// path is used, however long it is.
std::string config_directory();

constexpr char kLinedrvIni[] = "LINEDRV.INI";
constexpr char kDrvTcpipIni[] = "DRVTCPIP.INI";

}  // namespace corvane::linedrv

namespace corvane::linedrv {
// Caption of the boxes LINEDRV shows.
constexpr char kDriverCaption[] = "LINEDRV.DLL";
}  // namespace corvane::linedrv
