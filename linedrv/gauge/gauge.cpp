// The progress gauge control: its record, messages, class and picture.
#include "linedrv/gauge/gauge.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>

#include "linedrv/line/port_object.h"
#include "platform/never_destroyed.h"

namespace corvane::linedrv {
namespace {

using platform::Hwnd;
using platform::LParam;
using platform::LResult;
using platform::Rect;
using platform::WParam;

// The window's storage: the record's address.
constexpr int kRecordOffset = 0;
// Room for one pointer per window: the record's address, stored at offset 0.
constexpr int kExtraBytes = sizeof(intptr_t);

// State shared by register_gauge_class, unregister_gauge_class and gauge_defaults, each of which
// reads or changes it only under the mutex.
struct ClassState {
  std::mutex mutex;
  bool registered = false;  // by this library
  GaugeDefaults defaults;
};

// In the library's own storage: it goes when the library is unmapped, and
// an unload and a later load start it afresh.
ClassState& class_state() {
  // NeverDestroyed keeps the state alive past the C++ exit steps, so unload_driver, which runs
  // after them at process exit, can still lock it.
  static platform::NeverDestroyed<ClassState> state;
  return *state;
}

GaugeRecord* record_of(Hwnd window) {
  // Null before create stores the record and again once destroy clears it.
  return reinterpret_cast<GaugeRecord*>(platform::get_window_long(window, kRecordOffset));
}

LResult create(Hwnd window) {
  // When allocation is not allowed or fails, create answers -1 and the window is not made.
  GaugeRecord* record = allocation_allowed() ? new (std::nothrow) GaugeRecord : nullptr;
  if (record == nullptr) return -1;  // the window is not made
  // The colours are copied from the class defaults at creation; later changes to the defaults do
  // not reach windows that already exist.
  const GaugeDefaults defaults = gauge_defaults();
  record->foreground = defaults.foreground;
  record->background = defaults.background;
  record->font = 0;  // the system font, set without redrawing
  platform::set_window_long(window, kRecordOffset, reinterpret_cast<intptr_t>(record));
  return 0;
}

void paint(Hwnd window, const GaugeRecord& record) {
  platform::Painter* painter = platform::begin_paint(window);
  if (painter != nullptr) {
    // The 3-D edge needs both the window's style bit and a display-derived default; either one
    // alone gives the black frame.
    const bool three_d = (platform::window_style(window) & kGauge3dStyle) != 0 && gauge_defaults().three_d;
    paint_gauge(record, platform::client_rect(window), three_d, *painter);
  }
  // end_paint is called even when begin_paint gave no painter.
  platform::end_paint(window);
}

// The value is wparam cast to 32 bits.
int32_t first(WParam wparam) { return static_cast<int32_t>(wparam); }

}  // namespace

GaugeGeometry gauge_geometry(const GaugeRecord& gauge, const Rect& client, platform::TextSize text_size) {
  GaugeGeometry g;
  // A client of 0,0,102,22 gives inner 1,1,101,21: width 100, height 20+2 = 22.
  g.inner = Rect{client.left + 1, client.top + 1, client.right - 1, client.bottom - 1};
  g.width = g.inner.width();
  g.height = g.inner.height() + 2;
  // A range of 0 or below counts as 1, so the divisions below never divide by zero.
  const int64_t range = std::max<int32_t>(gauge.range, 1);
  // A position below 0 (a delta taken too far) paints as an empty bar.
  const int64_t position = std::clamp<int64_t>(gauge.position, 0, range);
  // At most the width and height themselves, so the 16 bits they are kept to never cut them.
  g.filled_width = static_cast<int16_t>(g.width * position / range);
  g.filled_height = static_cast<int16_t>(g.height * position / range);
  const Rect& in = g.inner;
  switch (gauge.orientation) {
    case kFillFromRight:
      // The filled part takes filled_width at the right edge and the empty part the rest; the two
      // rectangles always meet at the same x.
      g.filled = Rect{in.right - g.filled_width, in.top, in.right, in.bottom};
      g.empty = Rect{in.left, in.top, in.right - g.filled_width, in.bottom};
      break;
    case kFillFromBottom:
      g.filled = Rect{in.left, in.bottom - g.filled_height, in.right, in.bottom};
      g.empty = Rect{in.left, in.top, in.right, in.bottom - g.filled_height};
      break;
    case kFillFromTop:
      g.filled = Rect{in.left, in.top, in.right, in.top + g.filled_height};
      g.empty = Rect{in.left, in.top + g.filled_height, in.right, in.bottom};
      break;
    default:  // from the left, and every value the gauge does not know
      g.filled = Rect{in.left, in.top, in.left + g.filled_width, in.bottom};
      g.empty = Rect{in.left + g.filled_width, in.top, in.right, in.bottom};
      break;
  }
  // Example: range 200, position 50, width 100 gives filled_width 25 and percent 25, formatted as
  // " 25%".
  g.percent = static_cast<int>(position * 100 / range);
  std::snprintf(g.text, sizeof g.text, kGaugeTextFormat, g.percent);
  // Centred in the inner area: width 100 and text 30 wide give text_x 36.
  g.text_x = (g.width - text_size.width) / 2 + 1;
  g.text_y = (g.height - text_size.height) / 2 + 1;
  return g;
}

void paint_gauge(const GaugeRecord& gauge, const Rect& client, bool three_d, platform::Painter& p) {
  if (three_d) {
    const int right = client.right - 1, bottom = client.bottom - 1;
    p.line(client.left, bottom, client.left, client.top, platform::kWhite);
    p.line(client.left, client.top, right, client.top, platform::kWhite);
    p.line(right, client.top, right, bottom, kGaugeGrey);
    p.line(right, bottom, client.left, bottom, kGaugeGrey);
  } else {
    p.frame(client, platform::kBlack);
  }
  const platform::Font previous = p.select_font(gauge.font);
  // Measured once the font is in place; the text does not depend on its size.
  const GaugeGeometry probe = gauge_geometry(gauge, client, {});
  const GaugeGeometry g = gauge_geometry(gauge, client, p.text_size(probe.text));
  p.fill(g.empty, kGaugeLightGrey);
  p.text(g.text_x, g.text_y, g.text, g.empty, platform::kBlack);
  p.fill(g.filled, kGaugeBlue);
  p.text(g.text_x, g.text_y, g.text, g.filled, platform::kWhite);
  // The window's previous font is put back, so painting leaves the device as it found it.
  p.select_font(previous);
}

LResult gauge_window_proc(Hwnd window, uint32_t message, WParam wparam, LParam lparam) {
  // Creation is handled before the record lookup, since no record exists until create makes one.
  if (message == platform::kMsgCreate) return create(window);
  GaugeRecord* record = record_of(window);
  // Messages arriving before create or after destroy go to the default procedure.
  if (record == nullptr) return platform::default_window_proc(window, message, wparam, lparam);
  switch (message) {
    case platform::kMsgDestroy:
      // The slot is cleared before the delete, so any later message finds null rather than a freed
      // record.
      platform::set_window_long(window, kRecordOffset, 0);
      delete record;
      return platform::default_window_proc(window, message, wparam, lparam);
    case platform::kMsgSetFont:
      record->font = static_cast<platform::Font>(wparam);
      // A nonzero lparam asks for an immediate redraw; 0 only stores the font.
      if (lparam != 0) {
        platform::invalidate_window(window, true);
        platform::update_window(window);
      }
      return 0;
    case platform::kMsgGetFont:
      return static_cast<LResult>(record->font);
    case platform::kMsgPaint:
      paint(window, *record);
      return 0;
    case kGaugeSetRange: record->range = first(wparam); platform::repaint_window(window); return 0;
    case kGaugeGetRange: return record->range;
    case kGaugeSetPosition: record->position = first(wparam); platform::repaint_window(window); return 0;
    case kGaugeGetPosition: return record->position;
    case kGaugeSetOrientation: record->orientation = first(wparam); platform::repaint_window(window); return 0;
    case kGaugeGetOrientation: return record->orientation;
    // The colour setters store without repainting, since the picture uses fixed colours.
    case kGaugeSetForeground: record->foreground = static_cast<platform::Colour>(lparam); return 0;
    case kGaugeGetBackground: return record->background;
    case kGaugeSetBackground: record->background = static_cast<platform::Colour>(lparam); return 0;
    case kGaugeGetForeground: return record->foreground;
    case kGaugeSetBezel1: record->bezel1 = first(wparam); platform::repaint_window(window); return 0;
    case kGaugeGetBezel1: return record->bezel1;
    case kGaugeSetBezel2: record->bezel2 = first(wparam); platform::repaint_window(window); return 0;
    case kGaugeGetBezel2: return record->bezel2;
    case kGaugeAddPosition:
      // Wraps as the 32-bit sum it is, rather than overflowing.
      record->position = static_cast<int32_t>(static_cast<uint32_t>(record->position) + static_cast<uint32_t>(wparam));
      platform::repaint_window(window);
      return 0;
    default:
      return platform::default_window_proc(window, message, wparam, lparam);
  }
}

int32_t register_gauge_class() {
  ClassState& s = class_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A class already there, registered by this library or by another, answers 1 without touching
  // the defaults.
  if (s.registered || platform::is_window_class_registered(kGaugeClass)) return 1;
  if (!platform::register_window_class(kGaugeClass, &gauge_window_proc, kExtraBytes)) return 0;
  const std::optional<platform::DisplayInfo> display = platform::display_info();
  if (!display) {
    platform::unregister_window_class(kGaugeClass);
    return 0;
  }
  // A one-bit display swaps the defaults to white on black; with 8 colours or more, the 3-D look
  // is allowed.
  const bool one_bit = display->planes == 1 && display->bits_per_pixel == 1;
  s.defaults.foreground = one_bit ? platform::kWhite : platform::kBlack;
  s.defaults.background = one_bit ? platform::kBlack : platform::kWhite;
  s.defaults.three_d = display->colours() >= 8;
  s.registered = true;
  return 1;
}

bool unregister_gauge_class() {
  ClassState& s = class_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // When this library registered nothing, the answer is true without asking the platform.
  if (!s.registered) return true;
  if (!platform::unregister_window_class(kGaugeClass)) return false;
  s.registered = false;
  // The defaults are reset, so a later load starts again from the built-in values.
  s.defaults = GaugeDefaults{};
  return true;
}

GaugeDefaults gauge_defaults() {
  ClassState& s = class_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.defaults;
}

}  // namespace corvane::linedrv
