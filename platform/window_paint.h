// Painting windows: the abstract painter a window procedure draws with, a
// window's client area, invalidation and the paint cycle that whatever shows
// the window on screen (a toolkit's widget, or a test) drives, and what the
// display can show.
//
// A window of the platform is never on screen by itself. A GUI program gives
// a window a surface (a widget of its toolkit); the surface hears when the
// window needs painting and, when it paints, lends the window a painter for
// the length of one kMsgPaint. The window's procedure takes it with
// begin_paint and draws only through it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/message_loop.h"

namespace corvane::platform {

// A colour as 0x00BBGGRR.
using Colour = uint32_t;
constexpr Colour rgb(int red, int green, int blue) {
  return Colour(red & 255) | Colour(green & 255) << 8 | Colour(blue & 255) << 16;
}
constexpr int red_of(Colour c) { return int(c & 255); }
constexpr int green_of(Colour c) { return int(c >> 8 & 255); }
constexpr int blue_of(Colour c) { return int(c >> 16 & 255); }

constexpr Colour kBlack = rgb(0, 0, 0);
constexpr Colour kWhite = rgb(255, 255, 255);
// The background a window is erased with.
constexpr Colour kWindowColour = kWhite;

// Right and bottom are outside the rectangle.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const Rect&) const = default;
};

struct TextSize {
  int width = 0, height = 0;
  bool operator==(const TextSize&) const = default;
};

// A font as the toolkit that paints knows it; 0 is the system font.
using Font = uintptr_t;

class Painter {
 public:
  virtual ~Painter() = default;
  // A one-pixel line from (x1, y1) towards (x2, y2); the end point is not drawn.
  virtual void line(int x1, int y1, int x2, int y2, Colour colour) = 0;
  // A one-pixel frame along the inside of the rectangle.
  virtual void frame(const Rect& rect, Colour colour) = 0;
  virtual void fill(const Rect& rect, Colour colour) = 0;
  // Text in the selected font, its cell's top-left corner at (x, y), drawn
  // only inside `clip`.
  virtual void text(int x, int y, const std::string& text, const Rect& clip, Colour colour) = 0;
  virtual TextSize text_size(const std::string& text) = 0;
  // The font of later texts; answers the font selected before.
  virtual Font select_font(Font font) = 0;
};

// What shows a window on screen.
class WindowSurface {
 public:
  virtual ~WindowSurface() = default;
  // The window's picture is out of date (erase: its background too); paint
  // it when convenient.
  virtual void invalidated(bool erase) = 0;
  // Paint it now, with paint_window.
  virtual void paint_now() = 0;
};

// nullptr: the window is shown nowhere. The surface must outlive the setting.
void set_window_surface(Hwnd window, WindowSurface* surface);

// The window's client area, from (0, 0); whatever shows the window sets its size.
void set_client_size(Hwnd window, int width, int height);
Rect client_rect(Hwnd window);

// Marks the whole client area for painting and tells the surface.
void invalidate_window(Hwnd window, bool erase);
// Paints a window marked for painting at once, through its surface; a
// window shown nowhere only loses the mark.
void update_window(Hwnd window);
// Both: what a control does when its value changes.
void repaint_window(Hwnd window);
bool needs_paint(Hwnd window);

// What a surface calls when it paints: a window marked for erasing is filled
// with kWindowColour, then its procedure gets kMsgPaint with the painter at
// hand. On the window's own thread.
void paint_window(Hwnd window, Painter& painter);
// Inside kMsgPaint: the painter lent for this paint, or nullptr when none
// was (the window is shown nowhere); end_paint takes the mark away.
Painter* begin_paint(Hwnd window);
void end_paint(Hwnd window);

// What the display shows: colour planes and bits per pixel of each.
struct DisplayInfo {
  int planes = 1;
  int bits_per_pixel = 24;
  // 2 to the power of planes times bits per pixel, as a count that does not overflow.
  int64_t colours() const;
};
// The display's information, or nothing when there is no display to ask.
// A true-colour display unless a GUI program (or a test) says otherwise.
std::optional<DisplayInfo> display_info();
void set_display_info(std::optional<DisplayInfo> info);

}  // namespace corvane::platform
