// ScriptRunner: plays a script against the program's own windows, as a
// person at the screen would (one click at a time, never through a wait
// cursor's mouse capture or past an open dialog), answers message boxes, and
// prints a transcript of what the windows show.
#pragma once
#include <cstdio>
#include <map>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "samples/common/script.h"

namespace corvane::samples {

class ScriptRunner : public QObject {
  Q_OBJECT
 public:
  // name: how the transcript names this program.
  ScriptRunner(std::vector<Step> steps, QString name, FILE* out = stdout);
  ~ScriptRunner() override;

  // Starts answering message boxes and playing the steps; windows made
  // later are watched as they come.
  void start();
  // Ends the whole script after this long, whatever it is doing.
  void set_overall_timeout(int seconds) { overall_timeout_s_ = seconds; }
  // Whether the last step (or a failure) ends the program; a test that
  // plays a few steps against its own windows keeps running.
  void set_ends_program(bool ends) { ends_program_ = ends; }
  bool finished() const { return finished_; }
  int exit_code() const { return exit_code_; }

  // Every text the windows showed, in order, as "Window.Control" and text.
  struct Event {
    QString object;
    QString text;
  };
  const std::vector<Event>& history() const { return history_; }
  const QStringList& boxes_seen() const { return boxes_; }

 signals:
  void done(int exit_code);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void tick();
  void text_shown(const QString& control, const QString& text);

 private:
  enum class Outcome { Done, Waiting, Failed };
  Outcome run(const Step& step);
  Outcome click(const Step& step);
  Outcome choose(const Step& step);
  Outcome type_text(const Step& step);
  Outcome open_file(const Step& step);
  Outcome wait_event(const Step& step, const QString& object, const QString& text);
  Outcome wait_box(const Step& step);
  Outcome check(const Step& step);
  // A person could use the control now: visible, enabled, no capture, no
  // dialog in front of it.
  bool usable(QWidget* w) const;
  void watch_form(QWidget* form);
  void box_appeared(QWidget* box);
  void record(const QString& object, const QString& text);
  void print(const QString& line);
  void fail(const QString& why);
  void finish(int code);

  std::vector<Step> steps_;
  size_t index_ = 0;
  QString name_;
  FILE* out_;
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 epoch_offset_ms_ = 0;
  QElapsedTimer step_clock_;
  bool step_started_ = false;
  bool in_tick_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
  int overall_timeout_s_ = 0;
  bool ends_program_ = true;
  std::vector<Event> history_;
  std::map<QString, size_t> cursors_;
  QStringList boxes_;
  int boxes_waited_ = 0;
  QSet<QString> allowed_boxes_;
  std::map<QString, int> progress_quarter_;
  std::map<QString, QString> transfer_lines_;
};

// Finds a control by name ("Button1", or "ReceiveForm.CancelButton"); a
// visible one first.
QWidget* find_control(const QString& name);
// What a control shows: a label's or button's text, a drop-down's item, a bar's value.
QString shown_text(QWidget* w);

}  // namespace corvane::samples
