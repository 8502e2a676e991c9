// GaugeWidget and QtPainter: the gauge control's surface and painter in Qt.
#include "samples/common/gauge_widget.h"

#include <mutex>
#include <vector>

#include <QColor>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QResizeEvent>

#include "linedrv/gauge/gauge.h"

namespace corvane::samples {
namespace {

// Splits 0x00BBGGRR into its bytes: rgb(255, 0, 0) is 0x000000FF and becomes QColor(255, 0, 0).
QColor qt_colour(platform::Colour c) {
  return QColor(platform::red_of(c), platform::green_of(c), platform::blue_of(c));
}

// Right and bottom are exclusive in Rect, and QRect takes a width, so {0, 0, 10, 5} covers x 0 to
// 9 either way.
QRect qt_rect(const platform::Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

// Fonts handed out as handles; never shrinks, so a handle stays valid.
struct FontTable {
  // The mutex guards both lookups and additions; a handle is its index plus one, so 0 stays the
  // system font.
  std::mutex mutex;
  std::vector<QFont> fonts;
};
FontTable& font_table() {
  // Never deleted, so the table lasts until the process ends.
  static FontTable* table = new FontTable;
  return *table;
}

}  // namespace

QtPainter::QtPainter(QPainter& painter, const QFont& system_font) : painter_(painter), system_font_(system_font) {
  // Antialiasing is off so that one-pixel lines and frames fall on whole pixels.
  painter_.setRenderHint(QPainter::Antialiasing, false);
  painter_.setFont(system_font_);
}

void QtPainter::line(int x1, int y1, int x2, int y2, platform::Colour colour) {
  // The end point is not part of the line.
  if (x1 == x2 && y1 == y2) return;
  // A vertical or horizontal line loses its last pixel because the end moves one step back: (0, 0)
  // to (0, 10) draws y 0 to 9, since drawLine includes both ends.
  if (x1 == x2) y2 += y2 > y1 ? -1 : 1;
  else if (y1 == y2) x2 += x2 > x1 ? -1 : 1;
  // A width of 0 is Qt's cosmetic one-pixel pen.
  painter_.setPen(QPen(qt_colour(colour), 0));
  painter_.drawLine(x1, y1, x2, y2);
}

void QtPainter::frame(const platform::Rect& rect, platform::Colour colour) {
  if (rect.empty()) return;
  painter_.setPen(QPen(qt_colour(colour), 0));
  painter_.setBrush(Qt::NoBrush);
  // With a one-pixel pen, drawRect covers one pixel more than the QRect's size, so width - 1 keeps
  // the frame inside: {0, 0, 10, 5} outlines x 0 to 9 and y 0 to 4.
  painter_.drawRect(QRect(rect.left, rect.top, rect.width() - 1, rect.height() - 1));
}

void QtPainter::fill(const platform::Rect& rect, platform::Colour colour) {
  if (rect.empty()) return;
  painter_.fillRect(qt_rect(rect), qt_colour(colour));
}

void QtPainter::text(int x, int y, const std::string& text, const platform::Rect& clip, platform::Colour colour) {
  if (clip.empty()) return;
  // Clip, pen and font are restored afterwards so that they do not carry over to later calls.
  painter_.save();
  painter_.setClipRect(qt_rect(clip));
  painter_.setPen(qt_colour(colour));
  painter_.setFont(font_of(selected_));
  const QFontMetrics metrics(painter_.font());
  // The cell's top is at y while drawText takes the baseline, so the ascent is added.
  painter_.drawText(x, y + metrics.ascent(), QString::fromLatin1(text.c_str()));
  painter_.restore();
}

platform::TextSize QtPainter::text_size(const std::string& text) {
  const QFontMetrics metrics(font_of(selected_));
  return {metrics.horizontalAdvance(QString::fromLatin1(text.c_str())), metrics.height()};
}

platform::Font QtPainter::select_font(platform::Font font) {
  // Only the handle is stored; the font is looked up on each call to text and text_size.
  const platform::Font previous = selected_;
  selected_ = font;
  return previous;
}

QFont QtPainter::font_of(platform::Font font) const {
  if (font == 0) return system_font_;
  FontTable& t = font_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Handle n maps to fonts[n - 1]; an unknown handle falls back to the system font.
  return font <= t.fonts.size() ? t.fonts[font - 1] : system_font_;
}

platform::Font QtPainter::font_handle(const QFont& font) {
  FontTable& t = font_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Equal fonts find the same entry; a new font is appended, and its handle is the new size.
  for (size_t i = 0; i < t.fonts.size(); ++i)
    if (t.fonts[i] == font) return i + 1;
  t.fonts.push_back(font);
  return t.fonts.size();
}

GaugeWidget::GaugeWidget(platform::Hwnd dialog, int control_id, bool three_d, QWidget* parent) : QWidget(parent) {
  // paintEvent covers the whole area itself, either through paint_window or through the plain
  // fill.
  setAttribute(Qt::WA_OpaquePaintEvent);
  control_ = platform::create_control(linedrv::kGaugeClass, dialog, control_id,
                                      three_d ? linedrv::kGauge3dStyle : 0);
  // Without the control, the widget is no surface and paints only the empty frame.
  if (control_ != nullptr) {
    platform::set_window_surface(control_, this);
    platform::set_client_size(control_, width(), height());
  }
}

GaugeWidget::~GaugeWidget() {
  // The dialog may have taken the control with it already.
  if (control_ != nullptr && platform::is_window(control_)) {
    platform::set_window_surface(control_, nullptr);
    platform::destroy_window(control_);
  }
}

int GaugeWidget::position() const {
  if (control_ == nullptr || !platform::is_window(control_)) return -1;
  return int(platform::send_message(control_, linedrv::kGaugeGetPosition, 0, 0));
}

// update only schedules a paint event; erasing is left to paint_window, which fills a window
// marked for erasing.
void GaugeWidget::invalidated(bool) { update(); }

void GaugeWidget::paint_now() {
  // Listeners hear the new position before the synchronous repaint.
  emit changed(position());
  repaint();
}

void GaugeWidget::paintEvent(QPaintEvent*) {
  QPainter qp(this);
  if (control_ == nullptr || !platform::is_window(control_)) {
    qp.fillRect(rect(), palette().window());
    return;
  }
  QtPainter painter(qp, font());
  platform::paint_window(control_, painter);
}

void GaugeWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Keeps the control's client size equal to the widget's, so the control lays out against the
  // current size.
  if (control_ != nullptr) platform::set_client_size(control_, width(), height());
}

}  // namespace corvane::samples
