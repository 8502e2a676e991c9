// SampleForm: silver background, outer size, centring, and the text signal.
#include "samples/common/sample_form.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>

namespace corvane::samples {
namespace {

const QColor kSilver(192, 192, 192);

}  // namespace

// The silver Window colour is painted only because autoFillBackground is set; without it a child
// form would show its parent through.
SampleForm::SampleForm(QWidget* parent) : QWidget(parent) {
  QPalette p = palette();
  p.setColor(QPalette::Window, kSilver);
  setPalette(p);
  setAutoFillBackground(true);
}

void SampleForm::show_text(QLabel* label, const QString& text) {
  label->setText(text);
  // The signal is emitted after the text is set, so a watcher that reads the label in its slot
  // already sees the new text.
  emit textShown(label->objectName(), text);
}

void SampleForm::set_outer_size(int width, int height) {
  outer_width_ = width;
  outer_height_ = height;
  resize(width, height);
}

void SampleForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show adjusts size and place, so hiding and showing again keeps wherever the
  // window was moved.
  if (placed_) return;
  placed_ = true;
  // Take the frame off the designed outer size, when there is one.
  const QRect frame = frameGeometry();
  const QRect inner = geometry();
  if (outer_width_ > 0 && frame.width() > inner.width()) {
    // Example: an outer size of 330 x 170 with a frame 8 wider and 31 higher gives an inner 322 x
    // 139. While the frame is still unknown, frame and geometry agree and the size stays as set.
    resize(outer_width_ - (frame.width() - inner.width()), outer_height_ - (frame.height() - inner.height()));
  }
  if (centred_) {
    if (QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen()) {
      const QRect area = s->availableGeometry();
      // Centring places the designed outer size, not the inner one.
      move(area.center() - QPoint(outer_width_ / 2, outer_height_ / 2));
    }
  }
}

QLabel* place_label(QWidget* parent, const char* name, const QString& text, int x, int y, int width,
                    int height) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->adjustSize();
  label->move(x, y);
  // Without a width or height, the label keeps the size adjustSize gave its text.
  if (width > 0 || height > 0)
    label->resize(width > 0 ? width : label->width(), height > 0 ? height : label->height());
  return label;
}

}  // namespace corvane::samples
