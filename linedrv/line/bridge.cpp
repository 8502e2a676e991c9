// Maps caller addresses and window handles through the bound bridge entries.
#include "linedrv/line/bridge.h"

namespace corvane::linedrv {
namespace {
// Passed as the mode argument of every map call below.
constexpr int kProtectedMode = 1;
constexpr int kWindowHandleType = 0;
BridgeBinding g_bridge;
}  // namespace

BridgeBinding& bridge() { return g_bridge; }

MappedBuffer::MappedBuffer(const void* caller_address, uint32_t size) {
  if (caller_address == nullptr || g_bridge.map == nullptr) return;
  caller_ = reinterpret_cast<uintptr_t>(caller_address);
  usable_ = g_bridge.map(caller_, size, kProtectedMode);
  // A refused mapping leaves the object empty: get() is null, it tests false, and the destructor
  // releases nothing.
  if (usable_ == nullptr) caller_ = 0;
}

MappedBuffer::~MappedBuffer() {
  // Only a successful mapping is released, keyed by the caller's address rather than the usable
  // pointer.
  if (usable_ != nullptr && g_bridge.release != nullptr) g_bridge.release(caller_);
}

void* translate_window(void* caller_window) {
  if (g_bridge.handle32 == nullptr) return nullptr;
  return reinterpret_cast<void*>(g_bridge.handle32(reinterpret_cast<uintptr_t>(caller_window), kWindowHandleType));
}

}  // namespace corvane::linedrv
