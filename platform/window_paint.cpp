// Painting windows: surfaces, client sizes, the paint mark and the paint
// cycle, and the display's information.
#include "platform/window_paint.h"

#include <algorithm>
#include <mutex>

#include "platform/message_loop_internal.h"

namespace corvane::platform {
namespace {

struct DisplayState {
  std::mutex mutex;
  // Starts as a default DisplayInfo rather than empty; only set_display_info(std::nullopt) makes
  // display_info() report none.
  std::optional<DisplayInfo> info = DisplayInfo{};
};

DisplayState& display() {
  // Allocated once and never destroyed, so calls made while the program exits still find it.
  static DisplayState* d = new DisplayState;
  return *d;
}

}  // namespace

void set_window_surface(Hwnd window, WindowSurface* surface) {
  loop_detail::with_window(window, [&](Window& w) { w.surface = surface; });
}

void set_client_size(Hwnd window, int width, int height) {
  loop_detail::with_window(window, [&](Window& w) {
    w.width = std::max(0, width);
    w.height = std::max(0, height);
  });
}

// For an unknown window r stays as Rect's default.
Rect client_rect(Hwnd window) {
  Rect r;
  loop_detail::with_window(window, [&](Window& w) {
    r.right = w.width;
    r.bottom = w.height;
  });
  return r;
}

// The erase request accumulates: once any invalidation asks for it, it stays set until a paint
// clears it. The surface is told after with_window returns.
void invalidate_window(Hwnd window, bool erase) {
  WindowSurface* surface = nullptr;
  loop_detail::with_window(window, [&](Window& w) {
    w.invalid = true;
    w.erase = w.erase || erase;
    surface = w.surface;
  });
  if (surface) surface->invalidated(erase);
}

// Paints at once only when the window is marked invalid and shown on a surface; paint_now is
// called after with_window returns.
void update_window(Hwnd window) {
  WindowSurface* surface = nullptr;
  bool invalid = false;
  loop_detail::with_window(window, [&](Window& w) {
    invalid = w.invalid;
    surface = w.surface;
    // Shown nowhere: there is nothing to bring up to date.
    if (!surface) w.invalid = w.erase = false;
  });
  if (invalid && surface) surface->paint_now();
}

void repaint_window(Hwnd window) {
  invalidate_window(window, false);
  update_window(window);
}

bool needs_paint(Hwnd window) {
  bool invalid = false;
  loop_detail::with_window(window, [&](Window& w) { invalid = w.invalid; });
  return invalid;
}

// Takes and clears the erase flag and publishes the painter, so begin_paint inside the paint
// handler finds it; then erases, sends kMsgPaint, withdraws the painter and clears the mark. An
// unknown window is left untouched.
void paint_window(Hwnd window, Painter& painter) {
  bool erase = false;
  Rect client;
  const bool found = loop_detail::with_window(window, [&](Window& w) {
    erase = w.erase;
    w.erase = false;
    w.painter = &painter;
    client.right = w.width;
    client.bottom = w.height;
  });
  if (!found) return;
  if (erase) painter.fill(client, kWindowColour);
  send_message(window, kMsgPaint, 0, 0);
  loop_detail::with_window(window, [&](Window& w) {
    w.painter = nullptr;
    w.invalid = false;
  });
}

Painter* begin_paint(Hwnd window) {
  Painter* painter = nullptr;
  loop_detail::with_window(window, [&](Window& w) { painter = w.painter; });
  return painter;
}

void end_paint(Hwnd window) {
  loop_detail::with_window(window, [&](Window& w) { w.invalid = w.erase = false; });
}

int64_t DisplayInfo::colours() const {
  // Clamped to 62 so the shift stays within int64_t: one plane of 8 bits gives 256, four planes of
  // 1 bit give 16.
  const int bits = std::clamp(planes * bits_per_pixel, 0, 62);
  return int64_t{1} << bits;
}

std::optional<DisplayInfo> display_info() {
  DisplayState& d = display();
  std::lock_guard<std::mutex> lock(d.mutex);
  return d.info;
}

void set_display_info(std::optional<DisplayInfo> info) {
  DisplayState& d = display();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.info = info;
}

}  // namespace corvane::platform
