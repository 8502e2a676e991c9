// The progress gauge control: the geometry of its picture (ranges, positions
// past the range, orientations), what it paints through a recording painter
// (3-D edge or frame, the text twice in its two colour pairs), its messages
// with their get/set pairs and which of them repaint, its font, a creation
// that cannot get its record, and the class's registration and defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linedrv/front/driver_lifecycle.h"
#include "linedrv/gauge/gauge.h"
#include "platform/message_loop.h"
#include "platform/window_paint.h"
#include "tests/linedrv/test_support.h"
#include "tests/support/linedrv_seams.h"

namespace corvane::linedrv {
namespace {

using platform::Colour;
using platform::Rect;

// Every call, in order, as one line of text; text cells are 8 pixels a
// character and 16 high.
class RecordingPainter : public platform::Painter {
 public:
  // Each override appends one text line to calls and draws nothing, so a test can compare a whole
  // picture as a list of strings.
  void line(int x1, int y1, int x2, int y2, Colour c) override {
    calls.push_back("line " + pt(x1, y1) + "-" + pt(x2, y2) + " " + colour(c));
  }
  void frame(const Rect& r, Colour c) override { calls.push_back("frame " + rect(r) + " " + colour(c)); }
  void fill(const Rect& r, Colour c) override { calls.push_back("fill " + rect(r) + " " + colour(c)); }
  void text(int x, int y, const std::string& t, const Rect& clip, Colour c) override {
    calls.push_back("text '" + t + "' at " + pt(x, y) + " in " + rect(clip) + " " + colour(c) + " font " +
                    std::to_string(font));
  }
  // A fixed cell size keeps text positions predictable. For example, " 50%" measures 4 × 8 = 32 by
  // 16, which is the {32, 16} the geometry cases pass to gauge_geometry.
  platform::TextSize text_size(const std::string& t) override { return {8 * int(t.size()), 16}; }
  // Returns the font that was selected before, the way a real painter does, so paint_gauge can put
  // it back. The test at 147 relies on font going back to 0 after a paint that selected 77.
  platform::Font select_font(platform::Font f) override {
    const platform::Font previous = font;
    font = f;
    return previous;
  }

  static std::string pt(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }
  static std::string rect(const Rect& r) { return "[" + pt(r.left, r.top) + " " + pt(r.right, r.bottom) + "]"; }
  // Colours the gauge test knows are named. Any other colour prints as its number, so a wrong
  // colour still shows up readably in a failure message.
  static std::string colour(Colour c) {
    switch (c) {
      case platform::kWhite: return "white";
      case platform::kBlack: return "black";
      case kGaugeLightGrey: return "lightgrey";
      case kGaugeGrey: return "grey";
      case kGaugeBlue: return "blue";
      default: return std::to_string(c);
    }
  }

  std::vector<std::string> calls;
  // Starts at 0, the value a paint must leave behind once it restores the font it replaced.
  platform::Font font = 0;
};

// A surface as a toolkit's widget is one: it paints when asked, and counts.
class RecordingSurface : public platform::WindowSurface {
 public:
  // The constructor hooks the surface onto the window, so invalidations and paints the platform
  // raises for that window reach this object.
  explicit RecordingSurface(platform::Hwnd w) : window(w) { platform::set_window_surface(w, this); }
  // The erase flag is ORed rather than overwritten, so one erasing request anywhere in a sequence
  // stays visible after later non-erasing ones.
  void invalidated(bool erase) override {
    ++invalidations;
    erased = erased || erase;
  }
  // calls is cleared before painting, so after any paint it holds only the latest picture and
  // never an earlier one appended to.
  void paint_now() override {
    ++paints;
    painter.calls.clear();
    platform::paint_window(window, painter);
  }
  platform::Hwnd window;
  int invalidations = 0, paints = 0;
  bool erased = false;
  RecordingPainter painter;
};

struct GeometryCase {
  const char* name;
  int width, height;
  int32_t range, position, orientation;
  Rect filled, empty;
  const char* text;
};

class GaugeGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

// Only range, position and orientation are set on the record. The client rectangle runs from 0,0
// to width,height, and the text is always 32 by 16. The inner rectangle is expected one pixel
// inside each edge in every case.
TEST_P(GaugeGeometryTest, SplitsTheInnerRectangle) {
  const GeometryCase& c = GetParam();
  GaugeRecord g;
  g.range = c.range;
  g.position = c.position;
  g.orientation = c.orientation;
  const GaugeGeometry geo = gauge_geometry(g, Rect{0, 0, c.width, c.height}, {32, 16});
  EXPECT_EQ(geo.inner, (Rect{1, 1, c.width - 1, c.height - 1}));
  EXPECT_EQ(geo.filled, c.filled);
  EXPECT_EQ(geo.empty, c.empty);
  EXPECT_STREQ(geo.text, c.text);
}

// Fill lengths truncate. "other_range": 101 wide gives 99 inner pixels, and 1/3 of 99 is 33, so
// the fill ends at 1 + 33 = 34. "right": 25% of 198 is 49.5, so 49 pixels end at 199 from 150.
// "bottom": 50% of 20 is 10, counted up from 19 to 9. "large": 1e9 of 2e9 still gives exactly
// half, so the product does not overflow. The names become the test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, GaugeGeometryTest,
    ::testing::Values(
        // 99 of the 198 inner pixels, and " 50%".
        GeometryCase{"half", 200, 20, 100, 50, 0, {1, 1, 100, 19}, {100, 1, 199, 19}, " 50%"},
        GeometryCase{"empty", 200, 20, 100, 0, 0, {1, 1, 1, 19}, {1, 1, 199, 19}, "  0%"},
        GeometryCase{"full", 200, 20, 100, 100, 0, {1, 1, 199, 19}, {199, 1, 199, 19}, "100%"},
        // Range 0 paints as range 1: any position is the whole bar.
        GeometryCase{"range0_pos0", 200, 20, 0, 0, 0, {1, 1, 1, 19}, {1, 1, 199, 19}, "  0%"},
        GeometryCase{"range0_pos1", 200, 20, 0, 1, 0, {1, 1, 199, 19}, {199, 1, 199, 19}, "100%"},
        GeometryCase{"negative_range", 200, 20, -5, 3, 0, {1, 1, 199, 19}, {199, 1, 199, 19}, "100%"},
        // Above the range: the range.
        GeometryCase{"above", 200, 20, 100, 250, 0, {1, 1, 199, 19}, {199, 1, 199, 19}, "100%"},
        GeometryCase{"below", 200, 20, 100, -20, 0, {1, 1, 1, 19}, {1, 1, 199, 19}, "  0%"},
        GeometryCase{"other_range", 101, 12, 3, 1, 0, {1, 1, 34, 11}, {34, 1, 100, 11}, " 33%"},
        GeometryCase{"right", 200, 20, 100, 25, 1, {150, 1, 199, 19}, {1, 1, 150, 19}, " 25%"},
        // Vertical fills take the height as the inner height plus 2 (20 of 18 here).
        GeometryCase{"bottom", 40, 20, 100, 50, 2, {1, 9, 39, 19}, {1, 1, 39, 9}, " 50%"},
        GeometryCase{"top", 40, 20, 100, 50, 3, {1, 1, 39, 11}, {1, 11, 39, 19}, " 50%"},
        // Orientations the gauge does not know fill from the left.
        GeometryCase{"four", 200, 20, 100, 50, 4, {1, 1, 100, 19}, {100, 1, 199, 19}, " 50%"},
        GeometryCase{"minus_one", 200, 20, 100, 50, -1, {1, 1, 100, 19}, {100, 1, 199, 19}, " 50%"},
        GeometryCase{"large", 200, 20, 2000000000, 1000000000, 0, {1, 1, 100, 19}, {100, 1, 199, 19}, " 50%"}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

// Besides position and font, the record keeps its defaults. The filled part comes out the same as
// the "half" case.
TEST(GaugePicture, TheTextIsCentredAndDrawnTwiceAcrossTheBarsEdge) {
  GaugeRecord g;
  g.position = 50;
  g.font = 77;
  RecordingPainter p;
  paint_gauge(g, Rect{0, 0, 200, 20}, true, p);
  // x = (198 - 32) / 2 + 1, y = (20 - 16) / 2 + 1.
  const std::vector<std::string> want = {
      "line 0,19-0,0 white",
      "line 0,0-199,0 white",
      "line 199,0-199,19 grey",
      "line 199,19-0,19 grey",
      "fill [100,1 199,19] lightgrey",
      "text ' 50%' at 84,3 in [100,1 199,19] black font 77",
      "fill [1,1 100,19] blue",
      "text ' 50%' at 84,3 in [1,1 100,19] white font 77",
  };
  // The 3-D edge comes first: white on the top and left, grey on the bottom and right. Next comes
  // the empty part in light grey with black text clipped to it. Last comes the filled part in blue
  // with white text clipped to it. Both texts sit at the same spot, so the string changes colour
  // where it crosses the bar's edge.
  EXPECT_EQ(p.calls, want);
  EXPECT_EQ(p.font, 0u) << "the font selected before is restored";

  // Without the 3-D look, one black frame around the whole client rectangle replaces the four edge
  // lines. That leaves 5 calls: the frame, two fills and two texts.
  RecordingPainter flat;
  paint_gauge(g, Rect{0, 0, 200, 20}, false, flat);
  ASSERT_FALSE(flat.calls.empty());
  EXPECT_EQ(flat.calls[0], "frame [0,0 200,20] black");
  EXPECT_EQ(flat.calls.size(), 5u);
}

class GaugeWindowTest : public ::testing::Test {
 protected:
  // The dialog class may already exist from an earlier test, so a failed registration is accepted
  // as long as the class is registered.
  void SetUp() override {
    ASSERT_EQ(register_gauge_class(), 1);
    ASSERT_TRUE(platform::register_window_class("GaugeTestDialog", &platform::default_window_proc) ||
                platform::is_window_class_registered("GaugeTestDialog"));
    dialog = platform::create_window("GaugeTestDialog");
    ASSERT_NE(dialog, nullptr);
  }
  // -1 turns off any allocation failure a test injected. The display info is reset so that a later
  // registration picks its defaults from the usual display.
  void TearDown() override {
    fail_allocation_after(-1);
    platform::destroy_window(dialog);
    platform::set_display_info(platform::DisplayInfo{});
  }
  // The client area is set to 200 by 20, which matches the rectangles in the expected pictures. A
  // failed creation returns null without sizing.
  platform::Hwnd make_gauge(uint32_t style = kGauge3dStyle, int id = 300) {
    platform::Hwnd g = platform::create_control(kGaugeClass, dialog, id, style);
    if (g != nullptr) platform::set_client_size(g, 200, 20);
    return g;
  }
  platform::LResult send(platform::Hwnd g, uint32_t m, platform::WParam w = 0, platform::LParam l = 0) {
    return platform::send_message(g, m, w, l);
  }
  platform::Hwnd dialog = nullptr;
};

// With no font set, the gauge reports 0.
TEST_F(GaugeWindowTest, StartsWithItsDefaultsAndAnswersEveryGetWithItsSet) {
  platform::Hwnd g = make_gauge();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(send(g, kGaugeGetRange), 100);
  EXPECT_EQ(send(g, kGaugeGetPosition), 0);
  EXPECT_EQ(send(g, kGaugeGetOrientation), 0);
  EXPECT_EQ(send(g, kGaugeGetBezel1), 0);
  EXPECT_EQ(send(g, kGaugeGetBezel2), 0);
  EXPECT_EQ(send(g, kGaugeGetForeground), platform::LResult(platform::kBlack));
  EXPECT_EQ(send(g, kGaugeGetBackground), platform::LResult(platform::kWhite));
  EXPECT_EQ(send(g, platform::kMsgGetFont), 0);

  struct Pair {
    uint32_t set, get;
    // Colours travel in the second parameter; the other values travel in the first.
    bool in_second;  // the value travels in the second parameter
    int32_t value;
  };
  const Pair pairs[] = {
      {kGaugeSetRange, kGaugeGetRange, false, 250},
      {kGaugeSetPosition, kGaugeGetPosition, false, 42},
      {kGaugeSetOrientation, kGaugeGetOrientation, false, 3},
      {kGaugeSetForeground, kGaugeGetForeground, true, int32_t(platform::rgb(1, 2, 3))},
      {kGaugeSetBackground, kGaugeGetBackground, true, int32_t(platform::rgb(4, 5, 6))},
      {kGaugeSetBezel1, kGaugeGetBezel1, false, 7},
      {kGaugeSetBezel2, kGaugeGetBezel2, false, -9},
  };
  for (const Pair& p : pairs) {
    // The value goes through uint32_t, so -9 travels as its 32-bit pattern and reads back as -9
    // through the int32_t cast at 211.
    const platform::WParam w = p.in_second ? 0 : platform::WParam(uint32_t(p.value));
    const platform::LParam l = p.in_second ? platform::LParam(p.value) : 0;
    EXPECT_EQ(send(g, p.set, w, l), 0) << p.set;
    EXPECT_EQ(int32_t(send(g, p.get)), p.value) << p.get;
  }
  // Add position adds the first parameter as a signed amount and does not clamp: 40 + 15 = 55,
  // then 55 - 60 = -5. Clamping happens only when the picture is computed.
  send(g, kGaugeSetPosition, 40);
  send(g, kGaugeAddPosition, 15);
  EXPECT_EQ(send(g, kGaugeGetPosition), 55);
  send(g, kGaugeAddPosition, platform::WParam(uint32_t(-60)));
  EXPECT_EQ(send(g, kGaugeGetPosition), -5);
  // Above the gauge's messages: the default handling.
  EXPECT_EQ(send(g, 1039, 5), 0);
  // Destroying the window here frees the gauge's record before the fixture removes the dialog.
  platform::destroy_window(g);
}

TEST_F(GaugeWindowTest, ValueChangesRepaintAtOnceAndColoursNeither) {
  platform::Hwnd g = make_gauge();
  ASSERT_NE(g, nullptr);
  RecordingSurface surface(g);

  // Each of these must cause exactly one paint at once, with no erase. Add position is included
  // even when it adds 0.
  const uint32_t repainting[] = {kGaugeSetRange, kGaugeSetPosition, kGaugeSetOrientation, kGaugeSetBezel1,
                                 kGaugeSetBezel2, kGaugeAddPosition};
  for (uint32_t m : repainting) {
    const int before = surface.paints;
    // The range is set to 100 rather than 0, so the picture taken after 236 is a normal half bar.
    send(g, m, m == kGaugeSetRange ? 100 : 0);
    EXPECT_EQ(surface.paints, before + 1) << m;
    EXPECT_FALSE(surface.erased) << m;
  }
  send(g, kGaugeSetPosition, 50);
  const std::vector<std::string> picture = surface.painter.calls;
  ASSERT_EQ(picture.size(), 8u);
  // Index 5 is the black text over the empty part, in font 0 because no font was set. It is the
  // same call paint_gauge made in the picture test.
  EXPECT_EQ(picture[5], "text ' 50%' at 84,3 in [100,1 199,19] black font 0");

  // Setting the foreground or background neither paints nor invalidates, and leaves no paint
  // pending.
  const int paints = surface.paints, invalidations = surface.invalidations;
  send(g, kGaugeSetForeground, 0, platform::LParam(platform::rgb(255, 0, 0)));
  send(g, kGaugeSetBackground, 0, platform::LParam(platform::rgb(0, 255, 0)));
  EXPECT_EQ(surface.paints, paints);
  EXPECT_EQ(surface.invalidations, invalidations);
  EXPECT_FALSE(platform::needs_paint(g));
  // The next picture keeps the fixed colours.
  surface.paint_now();
  // A forced paint matches the earlier picture exactly. The colours just set do not enter the
  // picture, which keeps its fixed blue, light grey, black and white.
  EXPECT_EQ(surface.painter.calls, picture);
  platform::destroy_window(g);
}

TEST_F(GaugeWindowTest, TheFontIsKeptAndARedrawErasesFirst) {
  platform::Hwnd g = make_gauge();
  ASSERT_NE(g, nullptr);
  RecordingSurface surface(g);
  // A zero second parameter stores the font without redrawing, and the message answers 0.
  EXPECT_EQ(send(g, platform::kMsgSetFont, 1234, 0), 0);
  EXPECT_EQ(surface.paints, 0) << "no redraw asked";
  EXPECT_EQ(send(g, platform::kMsgGetFont), 1234);
  // A nonzero second parameter redraws at once with an erase. The first recorded call is therefore
  // a white fill of the whole client area, before the picture that uses font 99.
  send(g, platform::kMsgSetFont, 99, 1);
  EXPECT_EQ(surface.paints, 1);
  EXPECT_TRUE(surface.erased);
  ASSERT_FALSE(surface.painter.calls.empty());
  EXPECT_EQ(surface.painter.calls.front(), "fill [0,0 200,20] white");
  EXPECT_NE(surface.painter.calls.back().find("font 99"), std::string::npos);
  // 0 is stored and reported as it is, not replaced by another font.
  send(g, platform::kMsgSetFont, 0, 0);
  EXPECT_EQ(send(g, platform::kMsgGetFont), 0) << "0: the system font";
  platform::destroy_window(g);
}

// No RecordingSurface is attached here. The position change leaves nothing pending, and a paint
// message still answers 0.
TEST_F(GaugeWindowTest, AWindowShownNowherePaintsNothingAndAPaintWithoutAPainterDrawsNothing) {
  platform::Hwnd g = make_gauge();
  ASSERT_NE(g, nullptr);
  send(g, kGaugeSetPosition, 30);
  EXPECT_FALSE(platform::needs_paint(g));
  EXPECT_EQ(send(g, platform::kMsgPaint), 0);
  platform::destroy_window(g);
}

// The second gauge uses style 0, the flat look. The dialog finds it by identifier 301, and the
// message reaches only that gauge.
TEST_F(GaugeWindowTest, TheBatchesPercentReachesTheGaugeByItsControlIdentifier) {
  platform::Hwnd file = make_gauge(kGauge3dStyle, 300);
  platform::Hwnd batch = make_gauge(0, 301);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(platform::dialog_item(dialog, 301), batch);
  platform::send_dialog_item_message(dialog, 301, kGaugeSetPosition, 64, 0);
  EXPECT_EQ(send(batch, kGaugeGetPosition), 64);
  EXPECT_EQ(send(file, kGaugeGetPosition), 0);
  // Destroying the dialog takes its controls (and their records) with it.
  platform::destroy_window(dialog);
  EXPECT_FALSE(platform::is_window(file));
  EXPECT_FALSE(platform::is_window(batch));
  // A fresh dialog is created so that TearDown still has a window to destroy.
  dialog = platform::create_window("GaugeTestDialog");
}

TEST_F(GaugeWindowTest, AGaugeWithoutItsRecordIsNotMade) {
  // With allocation set to fail at 0, creation returns null because the gauge cannot get its
  // record.
  fail_allocation_after(0);
  EXPECT_EQ(make_gauge(), nullptr);
  fail_allocation_after(-1);
  // Once failures are off again, the same creation succeeds, here with identifier 302.
  EXPECT_NE(make_gauge(kGauge3dStyle, 302), nullptr);
}

// Defaults are read from the display when the class registers, so the class is first removed and
// the display info changed.
TEST_F(GaugeWindowTest, TheDisplayFixesTheDefaultsAtRegistration) {
  ASSERT_TRUE(unregister_gauge_class());
  platform::set_display_info(platform::DisplayInfo{1, 1});
  ASSERT_EQ(register_gauge_class(), 1);
  // A second registration in the same process still answers 1.
  EXPECT_EQ(register_gauge_class(), 1) << "once per process";
  EXPECT_EQ(gauge_defaults().foreground, platform::kWhite);
  EXPECT_EQ(gauge_defaults().background, platform::kBlack);
  EXPECT_FALSE(gauge_defaults().three_d);
  // Even though the 3-D style is asked for, defaults without the 3-D look make the first painted
  // call a flat frame.
  platform::Hwnd g = make_gauge(kGauge3dStyle);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(send(g, kGaugeGetForeground), platform::LResult(platform::kWhite));
  RecordingSurface surface(g);
  send(g, kGaugeSetPosition, 10);
  ASSERT_FALSE(surface.painter.calls.empty());
  EXPECT_EQ(surface.painter.calls[0], "frame [0,0 200,20] black") << "no 3-D look with two colours";
  // Unregistering is refused while any gauge window exists, so the gauge is destroyed before the
  // next unregistration.
  EXPECT_FALSE(unregister_gauge_class()) << "a gauge window still exists";
  platform::destroy_window(g);

  ASSERT_TRUE(unregister_gauge_class());
  platform::set_display_info(platform::DisplayInfo{1, 3});  // 8 colours
  ASSERT_EQ(register_gauge_class(), 1);
  EXPECT_TRUE(gauge_defaults().three_d);
  EXPECT_EQ(gauge_defaults().foreground, platform::kBlack);

  ASSERT_TRUE(unregister_gauge_class());
  // With no display info at all, registration answers 0 and leaves the class unregistered.
  platform::set_display_info(std::nullopt);
  EXPECT_EQ(register_gauge_class(), 0);
  EXPECT_FALSE(platform::is_window_class_registered(kGaugeClass));
  // The default display info is restored and the class registered again, so later tests find it as
  // SetUp expects.
  platform::set_display_info(platform::DisplayInfo{});
  EXPECT_EQ(register_gauge_class(), 1);
}

// The configuration directory points at an empty scratch directory, and the class is removed
// first. The registration seen at 341 must therefore come from load_driver.
TEST(GaugeClass, TheDriverRegistersItAtLoadAndRemovesItAtUnload) {
  testing::ScratchDir dir;
  testing::ScopedEnv env;
  env.set("CORVANE_CONFIG_DIR", dir.path());
  ASSERT_TRUE(unregister_gauge_class());
  ASSERT_TRUE(load_driver());
  EXPECT_TRUE(platform::is_window_class_registered(kGaugeClass));
  unload_driver();
  EXPECT_FALSE(platform::is_window_class_registered(kGaugeClass));
}

}  // namespace
}  // namespace corvane::linedrv
