// Process-wide hooks of the file-transfer engine that the driver interface
// sets: the function through which transfers open files.
#pragma once
#include <cstdio>

namespace corvane::linedrv {

// Opens a file for a transfer (name, C stream mode).
using FileOpenHook = std::FILE* (*)(const char* name, const char* mode);

// The variant the opens install: files opened with sharing allowed, so that
// other programs may read a file while a transfer writes it (on Linux every
// open file is shared; the variant stays so the engine's choice is visible).
std::FILE* shared_file_open(const char* name, const char* mode);

// The hook in use; the C library's stream open until an open sets another.
FileOpenHook file_open_hook();
void set_file_open_hook(FileOpenHook hook);  // nullptr: the default

}  // namespace corvane::linedrv
