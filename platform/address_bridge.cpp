// The address bridge "WOW32": the identity over flat addresses, registered as
// a built-in library, counting mappings so tests can check that each is released.
#include "platform/address_bridge.h"

#include <atomic>
#include <cstring>

#include "platform/library_loader.h"

namespace corvane::platform {
namespace {

constexpr const char kBridgeLibrary[] = "WOW32";
constexpr const char kHandle32[] = "WOWHandle32";
constexpr const char kMapAddress[] = "WOWGetVDMPointerFix";
constexpr const char kReleaseAddress[] = "WOWGetVDMPointerUnfix";

std::atomic<int> g_held{0};
std::atomic<uint32_t> g_last_size{0};

uintptr_t handle32(uintptr_t handle, int /*type*/) { return handle; }

void* map_address(uintptr_t address, uint32_t size, int /*protected_mode*/) {
  g_held.fetch_add(1, std::memory_order_relaxed);
  g_last_size.store(size, std::memory_order_relaxed);
  return reinterpret_cast<void*>(address);
}

void release_address(uintptr_t /*address*/) { g_held.fetch_sub(1, std::memory_order_relaxed); }

void* bridge_symbol(const char* name) {
  if (std::strcmp(name, kHandle32) == 0) return reinterpret_cast<void*>(&handle32);
  if (std::strcmp(name, kMapAddress) == 0) return reinterpret_cast<void*>(&map_address);
  if (std::strcmp(name, kReleaseAddress) == 0) return reinterpret_cast<void*>(&release_address);
  return nullptr;
}

// The bridge is there as soon as the platform library is loaded.
[[maybe_unused]] const bool g_registered = (register_address_bridge(), true);

}  // namespace

void register_address_bridge() { register_builtin_library(kBridgeLibrary, &bridge_symbol); }

int bridge_mappings_held() { return g_held.load(std::memory_order_relaxed); }

uint32_t bridge_last_mapped_size() { return g_last_size.load(std::memory_order_relaxed); }

}  // namespace corvane::platform
