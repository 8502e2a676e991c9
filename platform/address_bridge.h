// The address bridge: caller addresses and window handles made usable for the
// length of a call. On Linux callers pass flat addresses, so it is the identity;
// it is still bound by name ("WOW32", through library_loader.h) and every
// mapping still names its size, so the callers' sizes stay checked.
#pragma once
#include <cstdint>

namespace corvane::platform {

// The three entry points of the bridge library, as looked up by name.
using BridgeHandle32 = uintptr_t (*)(uintptr_t handle, int type);            // "WOWHandle32"
using BridgeMapAddress = void* (*)(uintptr_t address, uint32_t size, int protected_mode);  // "WOWGetVDMPointerFix"
using BridgeReleaseAddress = void (*)(uintptr_t address);                    // "WOWGetVDMPointerUnfix"

// Registers the "WOW32" built-in library with the loader (done at platform load).
void register_address_bridge();

// For tests: how many mappings are held right now (a release balances a map),
// and the size of the last mapping.
int bridge_mappings_held();
uint32_t bridge_last_mapped_size();

}  // namespace corvane::platform
