// Window classes, hidden windows with their per-window storage, and the
// cursor and mouse-capture state around waits the user must see.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>

#include "platform/message_loop.h"
#include "platform/message_loop_internal.h"

namespace corvane::platform {
namespace {

struct WindowClass {
  WindowProc proc = nullptr;
  int extra_bytes = 0;
};

// Classes and live windows of the process; never destroyed.
struct WindowRegistry {
  std::mutex mutex;
  std::map<std::string, WindowClass> classes;  // by lower-case name
  std::unordered_set<Hwnd> windows;
  Hwnd capture = nullptr;
  CursorShape cursor = CursorShape::Arrow;
  CursorHooks hooks;
};

WindowRegistry& registry() {
  static WindowRegistry* r = new WindowRegistry;
  return *r;
}

std::string fold(const std::string& name) {
  std::string s = name;
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

namespace loop_detail {

bool window_owner(Hwnd window, ThreadId* owner) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!window || !r.windows.count(window)) return false;
  *owner = window->owner;
  return true;
}

WindowProc window_proc(Hwnd window) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!window || !r.windows.count(window)) return nullptr;
  return window->proc;
}

}  // namespace loop_detail

bool register_window_class(const std::string& name, WindowProc proc, int extra_bytes) {
  if (name.empty() || !proc || extra_bytes < 0) return false;
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.classes.emplace(fold(name), WindowClass{proc, extra_bytes}).second;
}

bool is_window_class_registered(const std::string& name) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.classes.count(fold(name)) != 0;
}

bool unregister_window_class(const std::string& name) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string key = fold(name);
  for (Hwnd w : r.windows)
    if (fold(w->class_name) == key) return false;
  return r.classes.erase(key) != 0;
}

Hwnd create_window(const std::string& class_name, const std::string& title, Hwnd parent) {
  // The owner's queue exists before anything is posted to it; a thread that
  // cannot have one cannot own a window.
  if (!loop_detail::current_queue()) return nullptr;
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.classes.find(fold(class_name));
  if (it == r.classes.end()) return nullptr;
  auto* w = new Window;
  w->class_name = class_name;
  w->proc = it->second.proc;
  w->owner = current_thread_id();
  w->parent = parent;
  w->text = title;
  w->extra.assign(size_t(it->second.extra_bytes), 0);
  r.windows.insert(w);
  return w;
}

bool destroy_window(Hwnd window) {
  ThreadId owner;
  if (!loop_detail::window_owner(window, &owner) || owner != current_thread_id()) return false;
  send_message(window, kMsgDestroy, 0, 0);
  {
    WindowRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.windows.erase(window)) return false;  // destroyed by its own destroy handler
    if (r.capture == window) r.capture = nullptr;
  }
  // Looked up rather than made: during process exit the thread's queue may
  // already be gone, and then there is nothing left to purge.
  if (auto queue = loop_detail::find_queue(owner)) loop_detail::purge_window(*queue, window);
  delete window;
  return true;
}

bool is_window(Hwnd window) {
  ThreadId owner;
  return loop_detail::window_owner(window, &owner);
}

ThreadId window_thread(Hwnd window) {
  ThreadId owner = 0;
  return loop_detail::window_owner(window, &owner) ? owner : 0;
}

LResult default_window_proc(Hwnd, uint32_t, WParam, LParam) { return 0; }

intptr_t get_window_long(Hwnd window, int offset) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!window || !r.windows.count(window) || offset < 0 ||
      size_t(offset) + sizeof(intptr_t) > window->extra.size())
    return 0;
  intptr_t value;
  std::memcpy(&value, window->extra.data() + offset, sizeof value);
  return value;
}

intptr_t set_window_long(Hwnd window, int offset, intptr_t value) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!window || !r.windows.count(window) || offset < 0 ||
      size_t(offset) + sizeof(intptr_t) > window->extra.size())
    return 0;
  intptr_t previous;
  std::memcpy(&previous, window->extra.data() + offset, sizeof previous);
  std::memcpy(window->extra.data() + offset, &value, sizeof value);
  return previous;
}

std::string window_text(Hwnd window) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return window && r.windows.count(window) ? window->text : std::string();
}

void set_window_text(Hwnd window, const std::string& text) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (window && r.windows.count(window)) window->text = text;
}

void set_cursor(CursorShape shape) {
  CursorHooks hooks;
  {
    WindowRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.cursor = shape;
    hooks = r.hooks;
  }
  if (hooks.set_cursor) hooks.set_cursor(shape, hooks.context);
}

CursorShape current_cursor() {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.cursor;
}

Hwnd set_capture(Hwnd window) {
  CursorHooks hooks;
  Hwnd previous;
  {
    WindowRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    previous = r.capture;
    r.capture = window;
    hooks = r.hooks;
  }
  if (hooks.set_capture) hooks.set_capture(window, hooks.context);
  return previous;
}

void release_capture() {
  CursorHooks hooks;
  {
    WindowRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.capture = nullptr;
    hooks = r.hooks;
  }
  if (hooks.release_capture) hooks.release_capture(hooks.context);
}

Hwnd capture_window() {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.capture;
}

void set_cursor_hooks(const CursorHooks& hooks) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.hooks = hooks;
}

}  // namespace corvane::platform
