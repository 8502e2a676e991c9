// Loading a library by its system name and looking up entry points.
//
// "LINEDRV.DLL" is the file liblinedrv.so, "NETDRV.DLL" libnetdrv.so, looked
// for beside the loading library or program first, then on the library path.
// System libraries the drivers bind by name ("WOW32", "WSOCK32.DLL") are
// built into the platform and registered here. Tests can make a load fail or
// hide one entry point, to reach the failure paths of their callers.
#pragma once
#include <string>

namespace corvane::platform {

using LibraryHandle = void*;
using SymbolLookup = void* (*)(const char* symbol);

// Loads by system name (case ignored) or by plain path. near_address is any
// address inside the loading module; the library is looked for beside that
// module first. Returns nullptr when it cannot be loaded.
LibraryHandle load_library(const std::string& name, const void* near_address = nullptr);
void* find_symbol(LibraryHandle lib, const char* symbol);
void free_library(LibraryHandle lib);

// The file name a system name maps to ("LINEDRV.DLL" -> "liblinedrv.so").
std::string library_file_name(const std::string& name);

// A library made by the platform itself, found by name before any file.
void register_builtin_library(const std::string& name, SymbolLookup lookup);

// Test seams: a name that fails to load, a symbol that is missing. clear_*
// removes every fault.
void fail_library_load(const std::string& name, bool fail = true);
void hide_library_symbol(const std::string& name, const std::string& symbol, bool hide = true);
void clear_library_faults();

// Directory (with a trailing '/') of the module holding the address; empty
// when it cannot be found.
std::string module_directory(const void* address);
// Full path of the module holding the address (the program's for nullptr).
std::string module_path(const void* address);

}  // namespace corvane::platform
