// What the queue half and the window half of the message loop share inside
// the platform library: the window record and the per-thread queue lookups.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/message_loop.h"

namespace corvane::platform {

class WindowSurface;
class Painter;

struct Window {
  std::string class_name;
  WindowProc proc = nullptr;
  ThreadId owner = 0;
  Hwnd parent = nullptr;
  int control_id = 0;
  uint32_t style = 0;
  std::string text;
  std::vector<unsigned char> extra;  // the class's per-window bytes
  // Painting (window_paint.h).
  int width = 0, height = 0;         // the client area
  bool invalid = false, erase = false;
  WindowSurface* surface = nullptr;
  Painter* painter = nullptr;        // during paint_window
};

namespace loop_detail {

struct ThreadQueue;

// The calling thread's queue, made on first use; nullptr while it cannot be
// made (out of descriptors), and the next call tries again.
ThreadQueue* current_queue();
// The queue of a thread, or none when that thread has no queue (any more).
std::shared_ptr<ThreadQueue> find_queue(ThreadId thread);
// Forgets everything a queue holds for a window: posted messages, timers,
// descriptor watches.
void purge_window(ThreadQueue& queue, Hwnd window);

// Window lookups for the queue half; false / nullptr for a handle that is
// not (or no longer) a window.
bool window_owner(Hwnd window, ThreadId* owner);
WindowProc window_proc(Hwnd window);
// Runs f on the window's record under the registry's lock; false for a
// handle that is not a window. f must not call back into the registry.
bool with_window(Hwnd window, const std::function<void(Window&)>& f);

}  // namespace loop_detail
}  // namespace corvane::platform
