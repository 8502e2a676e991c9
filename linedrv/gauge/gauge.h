// The progress gauge control ("XferGauge"): a bar with a centred percentage,
// its per-window record, the messages it answers, its window class, and the
// geometry of its picture.
#pragma once
#include <cstdint>

#include "platform/message_loop.h"
#include "platform/window_paint.h"

namespace corvane::linedrv {

constexpr char kGaugeClass[] = "XferGauge";

// The gauge's messages (the first user message is 1024).
enum GaugeMessage : uint32_t {
  kGaugeSetRange = 1024,        // first: range
  kGaugeGetRange = 1025,
  kGaugeSetPosition = 1026,     // first: position (the batches send the percent here)
  kGaugeGetPosition = 1027,
  kGaugeSetOrientation = 1028,  // first: orientation
  kGaugeGetOrientation = 1029,
  kGaugeSetForeground = 1030,   // second: colour
  kGaugeGetBackground = 1031,
  kGaugeSetBackground = 1032,   // second: colour
  kGaugeGetForeground = 1033,
  kGaugeSetBezel1 = 1034,       // first: value
  kGaugeGetBezel1 = 1035,
  kGaugeSetBezel2 = 1036,       // first: value
  kGaugeGetBezel2 = 1037,
  kGaugeAddPosition = 1038,     // first: delta
};

// Where the bar fills from.
enum GaugeOrientation : int32_t {
  kFillFromLeft = 0,
  kFillFromRight = 1,
  kFillFromBottom = 2,
  kFillFromTop = 3,
};

// The 3-D style bit of a gauge window's style.
constexpr uint32_t kGauge3dStyle = 0x8000;

// The fixed colours of the picture.
constexpr platform::Colour kGaugeLightGrey = platform::rgb(192, 192, 192);
constexpr platform::Colour kGaugeGrey = platform::rgb(128, 128, 128);
constexpr platform::Colour kGaugeBlue = platform::rgb(0, 0, 255);
constexpr char kGaugeTextFormat[] = "%3d%%";

// One gauge window's record, made when the window is created.
struct GaugeRecord {
  int32_t range = 100;       // 0 or below paints as 1
  int32_t position = 0;      // above the range paints as the range
  int32_t orientation = kFillFromLeft;
  int32_t bezel1 = 0;        // kept and answered; not painted
  int32_t bezel2 = 0;
  platform::Font font = 0;   // 0: the system font
  platform::Colour foreground = platform::kBlack;  // kept and answered; the
  platform::Colour background = platform::kWhite;  // picture's colours are fixed
};

// The picture's parts, as paint_gauge lays them out.
struct GaugeGeometry {
  platform::Rect inner;       // the client area less one pixel each side
  int width = 0, height = 0;  // inner width; inner height plus 2
  int filled_width = 0, filled_height = 0;
  platform::Rect filled, empty;
  int percent = 0;
  char text[16] = {};
  int text_x = 0, text_y = 0;
};

// Lays the picture out for a client area (text_size measures the text in
// the record's font) ...
GaugeGeometry gauge_geometry(const GaugeRecord& gauge, const platform::Rect& client,
                             platform::TextSize text_size);
// ... and paints it: the edge (3-D, or a black frame), then the text twice,
// black on light grey clipped to the empty part and white on blue clipped to
// the filled part, so that the halves join across the bar's edge.
void paint_gauge(const GaugeRecord& gauge, const platform::Rect& client, bool three_d, platform::Painter& painter);

// The window procedure of the class.
platform::LResult gauge_window_proc(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                    platform::LParam lparam);

// Registers the class with the platform's window classes, once per process
// (a later call, or a class of that name already there, answers 1 at once),
// and fixes the process-wide defaults from the display: white on black on a
// one-bit display, else black on white; the 3-D look with 8 colours or more.
// 0 when there is no display to ask (the class is then removed again).
int32_t register_gauge_class();
// Removes the class this library registered (at unload). False while a
// gauge window still exists: the class then stays.
bool unregister_gauge_class();

// The process-wide defaults fixed by the registration.
struct GaugeDefaults {
  platform::Colour foreground = platform::kBlack;
  platform::Colour background = platform::kWhite;
  bool three_d = true;
};
GaugeDefaults gauge_defaults();

}  // namespace corvane::linedrv
