// Start-up: binding NETDRV and LINEDRV by name, with the messages that tell
// the user what is missing, in the order the user is used to seeing them.
#include <string>

#include "corvlib/library.h"
#include "platform/library_loader.h"
#include "platform/message_box.h"
#include "platform/never_destroyed.h"

namespace corvane::corvlib {
namespace {

constexpr const char* kNetDriverName = "NETDRV.DLL";
constexpr const char* kLineDriverName = "LINEDRV.DLL";
constexpr const char* kNetMissingText = "Cannot load or locate NETDRV.DLL";
constexpr const char* kLineMissingText = "Cannot load or locate LINEDRV.DLL";
constexpr const char* kNetOutOfDateText = "NETDRV.DLL is out of date!";
constexpr const char* kLineOutOfDateText = "LINEDRV.DLL is out of date!";
constexpr const char* kEntryErrorPrefix = "Error on ";
constexpr const char* kErrorCaption = "Error";
constexpr const char* kNoCaption = "";

class PlatformLoader : public DriverLoader {
 public:
  void* load(const std::string& name, const void* near_address) override {
    return platform::load_library(name, near_address);
  }
  void* find(void* library, const char* symbol) override {
    return platform::find_symbol(library, symbol);
  }
  void release(void* library) override { platform::free_library(library); }
};

void show(const std::string& text, const char* caption) {
  platform::message_box(nullptr, text, caption);
}

}  // namespace

DriverLoader& platform_loader() {
  // Never destroyed: the unload step releases the drivers through it after
  // the C++ exit steps.
  static platform::NeverDestroyed<PlatformLoader> loader;
  return *loader;
}

// The drivers stay bound while the library is loaded; only its own end
// (end(), at unload) lets them go.
void Library::release_drivers() {
  if (loader_ != nullptr) {
    if (line_library_ != nullptr) loader_->release(line_library_);
    if (net_library_ != nullptr) loader_->release(net_library_);
  }
  loader_ = nullptr;
  line_library_ = net_library_ = nullptr;
}

bool Library::start(const void* near_address, DriverLoader& loader) {
  started_ = false;
  release_drivers();  // binding starts over
  drivers_ = DriverTable{};
  drivers_.network_selected = false;
  loader_ = &loader;

  // NETDRV: every entry is needed.
  void* net = loader.load(kNetDriverName, near_address);
  if (!net) {
    show(kNetMissingText, kErrorCaption);
    return false;
  }
  net_library_ = net;
  bool net_complete = true;
  for (int i = 0; i < kNetEntryCount; ++i) {
    drivers_.net[i] = loader.find(net, kNetEntryNames[i]);
    if (!drivers_.net[i]) net_complete = false;
  }
  if (!net_complete) {
    show(kNetOutOfDateText, kNoCaption);
    return false;
  }

  // LINEDRV: missing entries are reported and the driver is kept.
  void* line = loader.load(kLineDriverName, near_address);
  if (!line) {
    show(kLineMissingText, kErrorCaption);
    return false;
  }
  line_library_ = line;
  for (int i = 0; i < kLineEntryCount; ++i) drivers_.line[i] = loader.find(line, kLineEntryNames[i]);
  bool line_complete = true;
  for (int check = 1; check <= 31; ++check) {
    for (int i = 0; i < kLineEntryCount; ++i) {
      if (kLineCheck[i] != check || drivers_.line[i]) continue;
      show(kEntryErrorPrefix + std::to_string(check), kErrorCaption);
      line_complete = false;
    }
  }
  if (!line_complete) show(kLineOutOfDateText, kNoCaption);

  select_linedrv();
  for (auto& p : ports_) p.reset();
  receive_progress_ = nullptr;
  started_ = true;
  return true;
}

}  // namespace corvane::corvlib
