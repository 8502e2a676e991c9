// Tests of dialog controls and window painting: a creation refused by its
// procedure, controls found by identifier and told their texts, children
// going with their dialog, and the paint cycle (marks, surfaces, erasing,
// the painter lent for one paint).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/message_loop.h"
#include "platform/window_paint.h"

namespace corvane::platform {
namespace {

// Points at the running fixture's log only between SetUp and TearDown; at other times note() drops
// what it is given.
std::vector<std::string>* g_log = nullptr;

void note(const std::string& what) {
  if (g_log) g_log->push_back(what);
}

// Refuses its creation when its title says so; notes texts, paints and ends.
LResult control_proc(Hwnd w, uint32_t m, WParam wp, LParam lp) {
  switch (m) {
    case kMsgCreate:
      // Returning -1 for kMsgCreate makes the creation fail. The window still receives
      // kMsgDestroy, which is why the refused test logs "destroy refuse".
      return window_text(w) == "refuse" ? -1 : 0;
    case kMsgDestroy:
      note("destroy " + window_text(w));
      return 0;
    case kMsgSetText:
      // lp carries the new text as a C string. Passing the message on to default_window_proc is
      // what stores the text, as window_text then shows.
      note(std::string("text ") + reinterpret_cast<const char*>(lp));
      return default_window_proc(w, m, wp, lp);
    case kMsgPaint:
      // begin_paint gives null when no painter is lent. end_paint is called in either case.
      if (Painter* p = begin_paint(w)) p->fill(client_rect(w), rgb(1, 2, 3));
      end_paint(w);
      return 0;
    default:
      // Unhandled messages return wp, so a kMsgUser sent with 41 answers 41.
      return LResult(wp);
  }
}

// Records only fill calls, in order, so tests can check what was painted and with which colour.
class Fills : public Painter {
 public:
  void line(int, int, int, int, Colour) override {}
  void frame(const Rect&, Colour) override {}
  void fill(const Rect& r, Colour c) override { fills.push_back({r, c}); }
  void text(int, int, const std::string&, const Rect&, Colour) override {}
  TextSize text_size(const std::string&) override { return {}; }
  Font select_font(Font f) override { return f; }
  std::vector<std::pair<Rect, Colour>> fills;
};

class Surface : public WindowSurface {
 public:
  // Registers itself as the window's surface as soon as it is constructed.
  explicit Surface(Hwnd w) : window(w) { set_window_surface(w, this); }
  void invalidated(bool erase) override { marks.push_back(erase); }
  // Paints at once with this surface's own recording painter.
  void paint_now() override { paint_window(window, painter); }
  Hwnd window;
  std::vector<bool> marks;
  Fills painter;
};

class WindowPaint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { register_window_class("PaintTestControl", &control_proc, 8); }
  void SetUp() override {
    g_log = &log;
    // Each test gets a fresh top-level dialog of the test class, which TearDown destroys.
    dialog = create_window("PaintTestControl", "dialog");
    ASSERT_NE(dialog, nullptr);
  }
  void TearDown() override {
    destroy_window(dialog);
    g_log = nullptr;
  }
  std::vector<std::string> log;
  Hwnd dialog = nullptr;
};

TEST_F(WindowPaint, AProcedureThatRefusesItsCreationLeavesNoWindow) {
  EXPECT_EQ(create_window("PaintTestControl", "refuse"), nullptr);
  // Only the destroy note appears, because the refused window never reaches any other logged
  // message.
  EXPECT_EQ(log, (std::vector<std::string>{"destroy refuse"}));
  EXPECT_EQ(create_control("PaintTestControl", dialog, 5, 0, "refuse"), nullptr);
  EXPECT_EQ(dialog_item(dialog, 5), nullptr);
}

TEST_F(WindowPaint, ControlsAreFoundByIdentifierAndToldTheirTexts) {
  Hwnd a = create_control("PaintTestControl", dialog, 103, 0x8000, "a");
  Hwnd b = create_control("PaintTestControl", dialog, 105, 0, "b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(control_id(a), 103);
  EXPECT_EQ(window_style(a), 0x8000u);
  EXPECT_EQ(dialog_item(dialog, 105), b);
  EXPECT_EQ(dialog_item(dialog, 999), nullptr);
  // a has no children, so looking up 105 under it finds nothing even though b exists under the
  // dialog.
  EXPECT_EQ(dialog_item(a, 105), nullptr) << "only the dialog's own children";

  EXPECT_TRUE(set_dialog_item_text(dialog, 105, "ZMODEM"));
  EXPECT_EQ(window_text(b), "ZMODEM");
  EXPECT_FALSE(set_dialog_item_text(dialog, 104, "nobody"));
  EXPECT_FALSE(set_dialog_item_text(nullptr, 105, "nobody"));
  EXPECT_EQ(send_dialog_item_message(dialog, 103, kMsgUser, 41, 0), 41);
  // No control has identifier 104, so the send returns 0.
  EXPECT_EQ(send_dialog_item_message(dialog, 104, kMsgUser, 41, 0), 0);
  // Only set_dialog_item_text logged a text. Creating controls with texts "a" and "b" sent no
  // kMsgSetText.
  EXPECT_EQ(log, (std::vector<std::string>{"text ZMODEM"}));

  // The dialog's end is its controls' end, children first.
  ASSERT_TRUE(destroy_window(dialog));
  EXPECT_FALSE(is_window(a));
  EXPECT_FALSE(is_window(b));
  // Four entries: the text note, the two controls' destroys and then "destroy dialog" last.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back(), "destroy dialog");
  // Recreates the dialog so that TearDown has a live window to destroy.
  dialog = create_window("PaintTestControl", "dialog");
}

TEST_F(WindowPaint, ASurfacePaintsMarkedWindowsWithThePainterItLends) {
  Hwnd w = create_control("PaintTestControl", dialog, 300);
  ASSERT_NE(w, nullptr);
  set_client_size(w, 40, -3);
  // A negative height is clamped, so 40 by -3 gives the rectangle {0, 0, 40, 0}.
  EXPECT_EQ(client_rect(w), (Rect{0, 0, 40, 0}));
  set_client_size(w, 40, 10);

  // Shown nowhere: the mark goes, nothing is painted.
  invalidate_window(w, false);
  EXPECT_TRUE(needs_paint(w));
  // Without a surface, update_window still clears the mark but paints nothing.
  update_window(w);
  EXPECT_FALSE(needs_paint(w));

  Surface surface(w);
  update_window(w);
  EXPECT_TRUE(surface.painter.fills.empty()) << "a window not marked is not painted";
  // Marks the window without erasing (marks becomes {false}) and paints at once. The procedure's
  // single fill covers the 40 by 10 client rectangle.
  repaint_window(w);
  EXPECT_EQ(surface.marks, (std::vector<bool>{false}));
  ASSERT_EQ(surface.painter.fills.size(), 1u);
  EXPECT_EQ(surface.painter.fills[0].first, (Rect{0, 0, 40, 10}));
  EXPECT_FALSE(needs_paint(w));

  // Erasing fills the background first.
  surface.painter.fills.clear();
  invalidate_window(w, true);
  update_window(w);
  // With erasing, there are two fills: kWindowColour for the background, then the procedure's own
  // colour.
  ASSERT_EQ(surface.painter.fills.size(), 2u);
  EXPECT_EQ(surface.painter.fills[0].second, kWindowColour);
  EXPECT_EQ(surface.painter.fills[1].second, rgb(1, 2, 3));

  // The painter is lent for one paint only.
  EXPECT_EQ(begin_paint(w), nullptr);
}

TEST(DisplayInfo, CountsColoursAndMayBeMissing) {
  // The colour count is 2 raised to the product of the two fields: 1×1 gives 2, 4×1 gives 16 and
  // 1×24 gives 16777216. The 8×32 product must still give a positive count.
  EXPECT_EQ((DisplayInfo{1, 1}.colours()), 2);
  EXPECT_EQ((DisplayInfo{4, 1}.colours()), 16);
  EXPECT_EQ((DisplayInfo{1, 24}.colours()), 16777216);
  EXPECT_GT((DisplayInfo{8, 32}.colours()), 0);
  ASSERT_TRUE(display_info().has_value());
  // Display information can be cleared to none. A default DisplayInfo reads back with 24 bits per
  // pixel.
  set_display_info(std::nullopt);
  EXPECT_FALSE(display_info().has_value());
  set_display_info(DisplayInfo{});
  EXPECT_EQ(display_info()->bits_per_pixel, 24);
}

}  // namespace
}  // namespace corvane::platform
