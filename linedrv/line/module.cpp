// Finds LINEDRV's own directory through an address inside the library.
#include "linedrv/line/module.h"

#include "platform/ini_file.h"

namespace corvane::linedrv {
namespace {
const char g_anchor = 0;
}

const void* module_anchor() { return &g_anchor; }

std::string config_directory() { return platform::config_directory(module_anchor()); }

}  // namespace corvane::linedrv
