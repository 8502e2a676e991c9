// The transfer engine's file-open hook and its shared variant.
#include "linedrv/engine/engine_hooks.h"

#include <atomic>

namespace corvane::linedrv {
namespace {
std::FILE* default_file_open(const char* name, const char* mode) { return std::fopen(name, mode); }
std::atomic<FileOpenHook> g_hook{default_file_open};
}  // namespace

std::FILE* shared_file_open(const char* name, const char* mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  return std::fopen(name, mode);
}

FileOpenHook file_open_hook() { return g_hook.load(); }

void set_file_open_hook(FileOpenHook hook) { g_hook = hook != nullptr ? hook : default_file_open; }

}  // namespace corvane::linedrv
