// Loading libraries by system name: built-in libraries, dlopen beside the
// loading module, then the library path; and the fault seams for tests.
#include "platform/library_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "platform/never_destroyed.h"

namespace corvane::platform {
namespace {

struct Library {
  std::string name;          // normalised system name ("LINEDRV.DLL") or the path
  SymbolLookup builtin = nullptr;
  void* dl = nullptr;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, SymbolLookup> builtins;
  std::set<std::string> failing;
  std::map<std::string, std::set<std::string>> hidden;
};

// Never destroyed: a library's unload step may still load or free libraries
// after the C++ exit steps.
Registry& registry() {
  static NeverDestroyed<Registry> r;
  return *r;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A system name has no directory part; it is compared upper case with the
// ".DLL" the system adds when a name has no extension.
bool is_system_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && !ends_with(name, ".so") &&
         name.find(".so.") == std::string::npos;
}

std::string normalise(const std::string& name) {
  if (!is_system_name(name)) return name;
  std::string n = upper(name);
  if (n.find('.') == std::string::npos) n += ".DLL";
  return n;
}

bool is_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string program_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

// The directory with its '/', or nothing when the path names none (the
// current directory is never searched).
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void* open_beside(const std::string& dir, const std::string& file) {
  std::string beside = dir + file;
  if (dir.empty() || !is_file(beside)) return nullptr;
  return dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Beside the loading module first, then beside the platform library (the
// drivers are installed next to it), then the normal library path. The
// platform's own folder is searched by name because a bare dlopen does not
// always see the caller's run path (sanitizer runtimes intercept dlopen, and
// the run path then is theirs).
void* open_file(const std::string& file, const void* near_address) {
  std::string dir = near_address ? module_directory(near_address) : directory_of(program_path());
  if (void* h = open_beside(dir, file)) return h;
  std::string platform_dir = module_directory(reinterpret_cast<const void*>(&open_beside));
  if (platform_dir != dir) {
    if (void* h = open_beside(platform_dir, file)) return h;
  }
  return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

std::string library_file_name(const std::string& name) {
  if (!is_system_name(name)) return name;
  std::string base = lower(name);
  if (ends_with(base, ".dll")) base.resize(base.size() - 4);
  size_t dot = base.find('.');
  if (dot != std::string::npos) return name;  // an extension of its own: the file as named
  return "lib" + base + ".so";
}

LibraryHandle load_library(const std::string& name, const void* near_address) {
  if (name.empty()) return nullptr;
  const std::string key = normalise(name);
  SymbolLookup builtin = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.failing.count(key)) return nullptr;
    auto it = r.builtins.find(key);
    if (it != r.builtins.end()) builtin = it->second;
  }
  void* dl = nullptr;
  if (!builtin) {
    dl = is_system_name(name) ? open_file(library_file_name(name), near_address)
                              : dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) return nullptr;
  }
  return new Library{key, builtin, dl};
}

void* find_symbol(LibraryHandle handle, const char* symbol) {
  if (!handle || !symbol) return nullptr;
  auto* lib = static_cast<Library*>(handle);
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.hidden.find(lib->name);
    if (it != r.hidden.end() && it->second.count(symbol)) return nullptr;
  }
  if (lib->builtin) return lib->builtin(symbol);
  return dlsym(lib->dl, symbol);
}

void free_library(LibraryHandle handle) {
  if (!handle) return;
  auto* lib = static_cast<Library*>(handle);
  if (lib->dl) dlclose(lib->dl);
  delete lib;
}

void register_builtin_library(const std::string& name, SymbolLookup lookup) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (lookup)
    r.builtins[normalise(name)] = lookup;
  else
    r.builtins.erase(normalise(name));
}

void fail_library_load(const std::string& name, bool fail) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (fail)
    r.failing.insert(normalise(name));
  else
    r.failing.erase(normalise(name));
}

void hide_library_symbol(const std::string& name, const std::string& symbol, bool hide) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (hide)
    r.hidden[normalise(name)].insert(symbol);
  else
    r.hidden[normalise(name)].erase(symbol);
}

void clear_library_faults() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.failing.clear();
  r.hidden.clear();
}

std::string module_path(const void* address) {
  Dl_info info{};
  if (address && dladdr(address, &info) && info.dli_fname && info.dli_fname[0]) {
    std::string path = info.dli_fname;
    // The program itself may be named as it was started; make it absolute.
    if (char* real = realpath(path.c_str(), nullptr)) {
      path = real;
      free(real);
    }
    if (path.find('/') != std::string::npos) return path;
  }
  return program_path();
}

std::string module_directory(const void* address) { return directory_of(module_path(address)); }

}  // namespace corvane::platform
