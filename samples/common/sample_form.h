// SampleForm: the base of the sample programs' windows: the classic form look
// (silver background, outer size, centred), and a signal that tells watchers
// (the script runner) every text a control is given.
#pragma once
#include <QLabel>
#include <QString>
#include <QWidget>

namespace corvane::samples {

class SampleForm : public QWidget {
  Q_OBJECT
 public:
  explicit SampleForm(QWidget* parent = nullptr);

  // Sets a control's text and reports it.
  void show_text(QLabel* label, const QString& text);
  // Reports a change that is not a label's text (a bar's value, a button's text).
  void report(const QString& control, const QString& text) { emit textShown(control, text); }

  // The window handle the library's cursor and capture calls take for this form.
  void* window_handle() { return static_cast<QWidget*>(this); }

 signals:
  void textShown(const QString& control, const QString& text);

 protected:
  // The window's size including its frame, as the form was designed; the
  // frame is taken off once the window system has given it one.
  void set_outer_size(int width, int height);
  void set_centred(bool centred) { centred_ = centred; }
  void showEvent(QShowEvent* event) override;

 private:
  int outer_width_ = 0;
  int outer_height_ = 0;
  bool centred_ = false;
  bool placed_ = false;
};

// A label placed at a fixed position, as the classic form designer places them.
QLabel* place_label(QWidget* parent, const char* name, const QString& text, int x, int y,
                    int width = -1, int height = -1);

}  // namespace corvane::samples
