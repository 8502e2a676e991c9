// The address bridge as the driver uses it: every caller address is mapped
// for a stated size before use and released before the export returns.
#pragma once
#include <cstdint>

#include "platform/address_bridge.h"
#include "platform/library_loader.h"

namespace corvane::linedrv {

// The bridge library and its three entries, bound at load.
struct BridgeBinding {
  platform::LibraryHandle library = nullptr;
  platform::BridgeHandle32 handle32 = nullptr;
  platform::BridgeMapAddress map = nullptr;
  platform::BridgeReleaseAddress release = nullptr;
};
BridgeBinding& bridge();

// A caller's buffer mapped for `size` bytes for the life of the object.
// A null address or an unbound bridge maps to nothing.
class MappedBuffer {
 public:
  MappedBuffer(const void* caller_address, uint32_t size);
  ~MappedBuffer();
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  void* get() const { return usable_; }
  explicit operator bool() const { return usable_ != nullptr; }

 private:
  uintptr_t caller_ = 0;
  void* usable_ = nullptr;
};

// A caller's window handle made usable (none when the bridge is unbound).
void* translate_window(void* caller_window);

}  // namespace corvane::linedrv
