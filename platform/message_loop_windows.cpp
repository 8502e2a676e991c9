// Window classes, hidden windows with their per-window storage, dialog
// controls, and the cursor and mouse-capture state around waits the user
// must see.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/message_loop.h"
#include "platform/message_loop_internal.h"

namespace corvane::platform {
namespace {

// The procedure and per-window byte count of a registered class; make_window copies both into each
// new window, so a window keeps them whatever happens to the class entry afterwards.
struct WindowClass {
  WindowProc proc = nullptr;
  int extra_bytes = 0;
};

// Classes and live windows of the process; never destroyed.
struct WindowRegistry {
  // Guards every member below. Hooks and window procedures are copied out and called only after it
  // is released, so they may call back into these functions.
  std::mutex mutex;
  // Keyed by fold(name), so "Button" and "BUTTON" are one entry and registering the second fails.
  std::map<std::string, WindowClass> classes;  // by lower-case name
  // Live handles; every lookup tests membership before dereferencing, so a handle not in the set
  // gets false, 0 or nullptr.
  std::unordered_set<Hwnd> windows;
  Hwnd capture = nullptr;
  CursorShape cursor = CursorShape::Arrow;
  CursorHooks hooks;
};

WindowRegistry& registry() {
  // Allocated once, on first call, and never deleted, so windows destroyed late in process exit
  // still find a registry.
  static WindowRegistry* r = new WindowRegistry;
  return *r;
}

// Lower-cases byte by byte, e.g. "MyClass" becomes "myclass"; the unsigned char cast keeps bytes
// above 127 from reaching tolower as negative values.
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

// f runs while the non-recursive mutex is held, so f calling any registry function here would
// deadlock.
bool with_window(Hwnd window, const std::function<void(Window&)>& f) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!window || !r.windows.count(window)) return false;
  f(*window);
  return true;
}

}  // namespace loop_detail

// Fails on an empty name, a null procedure or negative extra bytes; emplace's second is false when
// the folded name is already taken.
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

// Scans every live window, comparing folded class names, so this is linear in the number of
// windows and fails while any window of the class exists.
bool unregister_window_class(const std::string& name) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string key = fold(name);
  for (Hwnd w : r.windows)
    if (fold(w->class_name) == key) return false;
  return r.classes.erase(key) != 0;
}

namespace {

Hwnd make_window(const std::string& class_name, const std::string& title, Hwnd parent, int control_id,
                 uint32_t style) {
  // The owner's queue exists before anything is posted to it; a thread that
  // cannot have one cannot own a window.
  if (!loop_detail::current_queue()) return nullptr;
  Window* w = nullptr;
  {
    WindowRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The lock is released before kMsgCreate is sent because the procedure may call back into the
    // registry.
    auto it = r.classes.find(fold(class_name));
    if (it == r.classes.end()) return nullptr;
    w = new Window;
    w->class_name = class_name;
    w->proc = it->second.proc;
    w->owner = current_thread_id();
    w->parent = parent;
    w->control_id = control_id;
    w->style = style;
    w->text = title;
    // Zero-filled; with extra_bytes 8 on a 64-bit build there is exactly one intptr_t slot, at
    // offset 0.
    w->extra.assign(size_t(it->second.extra_bytes), 0);
    // Inserted before kMsgCreate, so the procedure can already use its storage and text while it
    // is being created.
    r.windows.insert(w);
  }
  if (send_message(w, kMsgCreate, 0, 0) == -1) {
    // Runs on the creating thread, which is the owner, so destroy_window's owner check passes and
    // the procedure also gets kMsgDestroy.
    destroy_window(w);
    return nullptr;
  }
  return w;
}

}  // namespace

Hwnd create_window(const std::string& class_name, const std::string& title, Hwnd parent) {
  return make_window(class_name, title, parent, 0, 0);
}

Hwnd create_control(const std::string& class_name, Hwnd parent, int control_id, uint32_t style,
                    const std::string& title) {
  return make_window(class_name, title, parent, control_id, style);
}

bool destroy_window(Hwnd window) {
  ThreadId owner;
  // False for a non-window or when called from any thread other than the owner.
  if (!loop_detail::window_owner(window, &owner) || owner != current_thread_id()) return false;
  // Children go first, as they would with their dialog; a child's handle
  // never outlives its parent's, so no later window taking the parent's
  // address finds itself with children it never had.
  std::vector<Hwnd> children;
  {
    WindowRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Children are gathered under the lock but destroyed after it is released, since
    // destroy_window takes the lock again and sends messages.
    for (Hwnd w : r.windows)
      if (w->parent == window) children.push_back(w);
  }
  for (Hwnd child : children)
    if (!destroy_window(child)) loop_detail::with_window(child, [](Window& c) { c.parent = nullptr; });
  // Sent while the window is still registered, so the handler can still read its text, style and
  // storage.
  send_message(window, kMsgDestroy, 0, 0);
  {
    WindowRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.windows.erase(window)) return false;  // destroyed by its own destroy handler
    // Clears capture so capture_window never returns this handle after deletion; the capture hooks
    // are not called here.
    if (r.capture == window) r.capture = nullptr;
  }
  // Looked up rather than made: during process exit the thread's queue may
  // already be gone, and then there is nothing left to purge.
  if (auto queue = loop_detail::find_queue(owner)) loop_detail::purge_window(*queue, window);
  // Deleted last, after the registry entry and the queue's messages, timers and watches are gone.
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

uint32_t window_style(Hwnd window) {
  uint32_t style = 0;
  loop_detail::with_window(window, [&](Window& w) { style = w.style; });
  return style;
}

int control_id(Hwnd window) {
  int id = 0;
  loop_detail::with_window(window, [&](Window& w) { id = w.control_id; });
  return id;
}

// A null lparam stores an empty text; answering 1 reports the text as taken.
LResult default_window_proc(Hwnd window, uint32_t message, WParam, LParam lparam) {
  if (message == kMsgSetText) {
    set_window_text(window, lparam != 0 ? reinterpret_cast<const char*>(lparam) : "");
    return 1;
  }
  return 0;
}

intptr_t get_window_long(Hwnd window, int offset) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The slot must fit entirely: with 8 extra bytes on a 64-bit build, offset 0 reads, offset 1
  // needs 9 bytes and returns 0. memcpy allows unaligned offsets.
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
  // An out-of-range offset writes nothing and returns 0, the same answer as a slot whose previous
  // value was 0.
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

Hwnd dialog_item(Hwnd dialog, int control_id) {
  WindowRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!dialog || !r.windows.count(dialog)) return nullptr;
  // Linear scan; which of two children sharing an identifier is returned depends on the set's
  // iteration order.
  for (Hwnd w : r.windows)
    if (w->parent == dialog && w->control_id == control_id) return w;
  return nullptr;
}

bool set_dialog_item_text(Hwnd dialog, int control_id, const std::string& text) {
  Hwnd item = dialog_item(dialog, control_id);
  if (!item) return false;
  // The pointer is valid only during this call; a procedure that keeps the text must copy it, as
  // default_window_proc does through set_window_text.
  send_message(item, kMsgSetText, 0, reinterpret_cast<LParam>(text.c_str()));
  return true;
}

LResult send_dialog_item_message(Hwnd dialog, int control_id, uint32_t message, WParam wparam, LParam lparam) {
  Hwnd item = dialog_item(dialog, control_id);
  // 0 without such a control, indistinguishable from a procedure that answered 0.
  return item ? send_message(item, message, wparam, lparam) : 0;
}

void set_cursor(CursorShape shape) {
  CursorHooks hooks;
  {
    WindowRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Recorded even when no hook is set, so current_cursor still reports the last shape asked for.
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
    // Stores any handle given, nullptr included, and passes the same handle to the hook.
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
  // Replaces all hooks at once; calls already past their copy step keep using the hooks they
  // copied.
  r.hooks = hooks;
}

}  // namespace corvane::platform
