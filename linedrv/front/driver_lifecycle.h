// Load and unload of LINEDRV: binding the address bridge, the socket tables,
// and the clean-up when the library goes away.
#pragma once

namespace corvane::linedrv {

constexpr char kBridgeLibrary[] = "WOW32";
constexpr char kBridgeHandle32[] = "WOWHandle32";
constexpr char kBridgeMap[] = "WOWGetVDMPointerFix";
constexpr char kBridgeRelease[] = "WOWGetVDMPointerUnfix";
constexpr char kNoBridge[] = "Could not connect to WOW32";
constexpr char kNoBridgeEntry[] = "Could not connect to WOW32 - ";

// The load steps: binds the bridge (a failure is shown in a box and refuses
// the load), marks every socket as none, starts from empty tables. True when
// the library may be used.
bool load_driver();
// The unload steps: ends every thread of the library, closes every socket,
// releases the bridge, destroys the port objects still open and frees what
// the tables hold. The one owner of the library's process-wide state; once
// per load (a second call does nothing). Runs when the library is unmapped
// (dlclose) or, at process exit, after the C++ exit steps, so nothing it
// uses may be an object those steps destroy.
void unload_driver();
// Whether the load succeeded (the exports do nothing otherwise).
bool driver_loaded();

}  // namespace corvane::linedrv
