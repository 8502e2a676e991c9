// GaugeWidget: a progress gauge control of the line driver ("XferGauge")
// shown in a Qt window. The widget is the control's surface: the control's
// own procedure lays the picture out and paints it through QtPainter.
#pragma once
#include <QFont>
#include <QPainter>
#include <QWidget>

#include "platform/message_loop.h"
#include "platform/window_paint.h"

namespace corvane::samples {

// The platform's painter over a QPainter. Fonts are handles from font_handle
// (0 is the widget's own font).
class QtPainter : public platform::Painter {
 public:
  QtPainter(QPainter& painter, const QFont& system_font);
  void line(int x1, int y1, int x2, int y2, platform::Colour colour) override;
  void frame(const platform::Rect& rect, platform::Colour colour) override;
  void fill(const platform::Rect& rect, platform::Colour colour) override;
  void text(int x, int y, const std::string& text, const platform::Rect& clip, platform::Colour colour) override;
  platform::TextSize text_size(const std::string& text) override;
  platform::Font select_font(platform::Font font) override;

  // A handle for a font, to give a control with kMsgSetFont; the same font
  // gets the same handle, and handles stay valid for the process.
  static platform::Font font_handle(const QFont& font);

 private:
  QFont font_of(platform::Font font) const;

  QPainter& painter_;
  QFont system_font_;
  platform::Font selected_ = 0;
};

class GaugeWidget : public QWidget, public platform::WindowSurface {
  Q_OBJECT
 public:
  // The control `control_id` of the platform dialog `dialog`; three_d asks
  // for the 3-D look. Without the class (the line driver is not loaded)
  // the widget stays an empty frame.
  GaugeWidget(platform::Hwnd dialog, int control_id, bool three_d, QWidget* parent = nullptr);
  ~GaugeWidget() override;

  platform::Hwnd control() const { return control_; }
  // The control's position (its get-position message); -1 without a control.
  int position() const;

  void invalidated(bool erase) override;
  void paint_now() override;

  QSize sizeHint() const override { return QSize(200, 20); }

 signals:
  // The control asked to be painted with a new value (position).
  void changed(int position);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  platform::Hwnd control_ = nullptr;
};

}  // namespace corvane::samples
