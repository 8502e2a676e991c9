// ScriptRunner: steps, waits, answered dialogs and the transcript.
#include "samples/common/script_runner.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>

#include "platform/paths.h"
#include "samples/common/progress_form.h"
#include "samples/common/sample_form.h"
#include "samples/common/transfer_dialog.h"

namespace corvane::samples {
namespace {

// Steps are tried every 20 ms while the event loop runs.
constexpr int kTickMs = 20;
// A box is answered only after this delay, so it is up and drawn before its OK is pressed.
constexpr int kBoxAnswerDelayMs = 100;
// After the last step, the program must end within this long.
constexpr int kExitGraceSeconds = 20;

// Show and hide are recorded in the same history as control texts, so wait-shown and wait-hidden
// use the same matching as wait.
const QString kShown = "<shown>";
const QString kHidden = "<hidden>";

// Texts are recorded as "Window.Control" and show or hide under a bare window name. So "Label"
// matches "Form.Label", "Form.Label" matches itself, and "bel" matches neither.
bool matches(const QString& object, const QString& name) {
  return object == name || object.endsWith("." + name);
}

// Ends the process when it has not ended on its own in time: a library wait
// may hold the thread, and a stuck demo must never hang its caller.
void arm_watchdog(int seconds, int code, const QString& why) {
  // The message is converted before the thread starts. The thread then only sleeps, calls write()
  // and calls _Exit, so it touches no Qt object and runs no exit handlers while the main thread
  // may be held.
  const std::string text = why.toStdString() + "\n";
  // The thread is detached and never joined. If the program ends first, the thread ends with the
  // process.
  std::thread([seconds, code, text] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    std::_Exit(code);
  }).detach();
}

QString window_name(QWidget* w) { return w->window()->objectName(); }

}  // namespace

// "Form.Label" limits the search to controls in the window named Form, while a bare name accepts
// any window. A visible match wins; otherwise the first hidden match is returned, and nullptr when
// there is none.
QWidget* find_control(const QString& name) {
  const QStringList parts = name.split('.');
  QWidget* fallback = nullptr;
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->objectName() != parts.last()) continue;
    if (parts.size() > 1 && window_name(w) != parts.first()) continue;
    if (w->isVisible()) return w;
    if (!fallback) fallback = w;
  }
  return fallback;
}

// Returns what wait and check compare: the text of a label, button or selected item, the number of
// a bar or gauge, and otherwise the window title.
QString shown_text(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText();
  if (auto* bar = qobject_cast<QProgressBar*>(w)) return QString::number(bar->value());
  if (auto* gauge = qobject_cast<GaugeWidget*>(w)) return QString::number(gauge->position());
  return w->windowTitle();
}

ScriptRunner::ScriptRunner(std::vector<Step> steps, QString name, FILE* out)
    : steps_(std::move(steps)), name_(std::move(name)), out_(out) {
  // Every text named by expect-box or wait-box anywhere in the script is allowed, so a box with
  // such a text may appear during any step.
  for (const Step& s : steps_)
    if (s.kind == StepKind::ExpectBox || s.kind == StepKind::WaitBox) allowed_boxes_.insert(s.target);
  timer_.setInterval(kTickMs);
  connect(&timer_, &QTimer::timeout, this, &ScriptRunner::tick);
}

ScriptRunner::~ScriptRunner() { qApp->removeEventFilter(this); }

void ScriptRunner::start() {
  clock_.start();
  // Two programs of one run share their time column when their caller names
  // the moment the run began (seconds since the epoch, as `date +%s.%N`).
  const QByteArray epoch = qgetenv("CORVANE_SCRIPT_EPOCH");
  if (!epoch.isEmpty()) {
    bool ok = false;
    const double start = epoch.toDouble(&ok);
    // Example: for a run that began 2.5 s ago the offset is 2500 ms, so this program's first line
    // reads 2.50s like its partner's.
    if (ok) epoch_offset_ms_ = qint64(QDateTime::currentMSecsSinceEpoch() - start * 1000.0);
  }
  qApp->installEventFilter(this);
  // The overall watchdog ends the process with status 3 even when a library wait holds the thread
  // and no tick can run.
  if (overall_timeout_s_ > 0 && ends_program_)
    arm_watchdog(overall_timeout_s_, 3,
                 QString("%1: FAILED: the script did not end within %2 s").arg(name_).arg(overall_timeout_s_));
  // The first step is tried on the first tick, not here, so the caller can finish setting up after
  // start().
  timer_.start();
  print(QString("script of %1 steps").arg(steps_.size()));
}

void ScriptRunner::watch_form(QWidget* form) {
  // tick calls this for every top-level window each time, and UniqueConnection keeps each form's
  // texts reported once.
  if (auto* f = qobject_cast<SampleForm*>(form))
    connect(f, &SampleForm::textShown, this, &ScriptRunner::text_shown, Qt::UniqueConnection);
}

bool ScriptRunner::eventFilter(QObject* watched, QEvent* event) {
  // Every path returns false: the runner only watches events and never stops one.
  if (event->type() != QEvent::Show && event->type() != QEvent::Hide) return false;
  auto* w = qobject_cast<QWidget*>(watched);
  if (!w || !w->isWindow()) return false;
  // Message boxes are logged by their text through box_appeared, never as shown or hidden windows.
  if (auto* box = qobject_cast<QMessageBox*>(w)) {
    if (event->type() == QEvent::Show) box_appeared(box);
    return false;
  }
  // Boxes are followed above (a box being destroyed is a plain widget by now).
  if (w->objectName().isEmpty() || w->objectName() == "MessageBox") return false;
  const QString state = event->type() == QEvent::Show ? kShown : kHidden;
  if (event->type() == QEvent::Show) {
    // A new showing of a window starts its progress and transfer lines afresh, so a second
    // transfer prints its first quarter again.
    progress_quarter_.erase(w->objectName());
    transfer_lines_.erase(w->objectName());
  }
  record(w->objectName(), state);
  print(QString("%1 %2").arg(w->objectName(), event->type() == QEvent::Show ? "shown" : "hidden"));
  return false;
}

void ScriptRunner::box_appeared(QWidget* widget) {
  auto* box = static_cast<QMessageBox*>(widget);
  const QString text = box->text();
  boxes_ << text;
  print(QString("message box \"%1\": %2").arg(box->windowTitle(), text));
  // After fail() the box is still answered below, so the program is not left under a modal box.
  if (!allowed_boxes_.contains(text)) fail("a message box the script did not expect");
  // Answered the way a person would: OK, once the box is up.
  QPointer<QMessageBox> guard(box);
  // The box is the timer's context, so the answer is dropped if the box is destroyed first; the
  // guard covers the same case.
  QTimer::singleShot(kBoxAnswerDelayMs, box, [guard] {
    if (!guard) return;
    // A box without an OK button is accepted instead.
    if (QAbstractButton* ok = guard->button(QMessageBox::Ok)) {
      ok->click();
    } else {
      guard->accept();
    }
  });
}

void ScriptRunner::text_shown(const QString& control, const QString& text) {
  auto* form = qobject_cast<QWidget*>(sender());
  const QString window = form ? form->objectName() : QString();
  // Texts are recorded as "Window.Control", the form that wait and matches() look for.
  record(window + "." + control, text);
  // A transfer dialog: one line for each refresh (its batch gauge comes
  // last), when what it shows has changed.
  if (auto* dialog = qobject_cast<TransferDialog*>(form)) {
    // Changes to the dialog's other controls are only recorded, not printed.
    if (control != dialog->gauge(TransferDialog::kBatchGauge)->objectName()) return;
    const QString line = dialog->summary();
    QString& last = transfer_lines_[window];
    if (line == last) return;
    last = line;
    print(QString("%1: %2").arg(window, line));
    return;
  }
  auto* progress = qobject_cast<ProgressForm*>(form);
  if (!progress) {
    print(QString("%1: %2").arg(control, text));
    return;
  }
  // Progress in quarters, so the transcript stays short.
  if (control != progress->Perc->objectName()) return;
  // Example: values 0 to 24 are quarter 0 and 100 is quarter 4, so each showing prints at most
  // five progress lines.
  const int quarter = progress->Perc->value() / 25;
  auto it = progress_quarter_.find(window);
  if (it != progress_quarter_.end() && it->second == quarter) return;
  progress_quarter_[window] = quarter;
  print(QString("%1: %2 %3% (%4 of %5 bytes)")
            .arg(window, progress->FName->text())
            .arg(progress->Perc->value())
            .arg(progress->BytesOut->text(), progress->FSize->text()));
}

void ScriptRunner::record(const QString& object, const QString& text) { history_.push_back({object, text}); }

void ScriptRunner::print(const QString& line) {
  // Before start() the clock is invalid, and lines read 0.00s.
  const double seconds = clock_.isValid() ? (clock_.elapsed() + epoch_offset_ms_) / 1000.0 : 0.0;
  // Each line is flushed at once, so the line is already out if the process is later ended by
  // _Exit, which flushes nothing.
  std::fprintf(out_, "%6.2fs %-12s %s\n", seconds, name_.toLocal8Bit().constData(), line.toLocal8Bit().constData());
  std::fflush(out_);
}

void ScriptRunner::fail(const QString& why) {
  // Only the first failure is printed, and only it decides the status.
  if (finished_) return;
  // The line of the step in hand is added; once the index has passed the last step, nothing is
  // added.
  const QString where = index_ < steps_.size()
                            ? QString(" (line %1: %2)").arg(steps_[index_].line).arg(steps_[index_].source)
                            : QString();
  print("FAILED: " + why + where);
  finish(1);
}

void ScriptRunner::finish(int code) {
  if (finished_) return;
  finished_ = true;
  exit_code_ = code;
  timer_.stop();
  if (code == 0) print("script done");
  // done is emitted in every case. Only when the runner ends the program is the watchdog armed and
  // the loop told to exit with the code.
  emit done(code);
  if (!ends_program_) return;
  // A finish with status 0 whose program still fails to end turns into status 4 after the grace
  // period; a failed finish keeps its own status.
  arm_watchdog(kExitGraceSeconds, code == 0 ? 4 : code,
               QString("%1: the program did not end after its script").arg(name_));
  QCoreApplication::exit(code);
}

void ScriptRunner::tick() {
  // A step's action may run a nested loop that ticks again: that tick only
  // goes on with later steps, never re-enters the running one.
  if (in_tick_ || finished_) return;
  in_tick_ = true;
  // Windows made since the last tick.
  for (QWidget* w : QApplication::topLevelWidgets()) watch_form(w);
  // Steps that complete at once run back to back within one tick; the loop stops at the first step
  // that waits or fails.
  while (!finished_ && index_ < steps_.size()) {
    const Step& step = steps_[index_];
    if (!step_started_) {
      // The step's clock starts when the step is first tried, so its timeout counts from the end
      // of the step before.
      step_started_ = true;
      step_clock_.start();
    }
    const Outcome outcome = run(step);
    if (outcome == Outcome::Failed) {
      fail("the step failed");
      break;
    }
    if (outcome == Outcome::Waiting) {
      // For sleep, timeout_ms is the duration rather than a limit, so sleep never times out.
      const bool timed = step.kind != StepKind::Sleep;
      // Example: a wait with a timeout of 60000 ms fails on the first tick after 60 s without a
      // match.
      if (timed && step_clock_.elapsed() > step.timeout_ms) fail("timed out");
      break;
    }
    ++index_;
    step_started_ = false;
  }
  // This check also lets a script of no steps finish with status 0 on its first tick.
  if (!finished_ && index_ >= steps_.size()) finish(0);
  in_tick_ = false;
}

ScriptRunner::Outcome ScriptRunner::run(const Step& step) {
  switch (step.kind) {
    case StepKind::Click:
      return click(step);
    case StepKind::Choose:
      return choose(step);
    case StepKind::Type:
      return type_text(step);
    case StepKind::Open:
      return open_file(step);
    case StepKind::ExpectBox:
      return Outcome::Done;
    case StepKind::WaitBox:
      return wait_box(step);
    case StepKind::Wait:
      return wait_event(step, step.target, step.value);
    case StepKind::WaitShown:
      return wait_event(step, step.target, kShown);
    case StepKind::WaitHidden:
      return wait_event(step, step.target, kHidden);
    case StepKind::WaitFile: {
      // The path passes through platform::map_path before the check. The file must be exactly the
      // given size, so a file still growing, or one that grows past it, keeps the step waiting.
      const QFileInfo file(QString::fromStdString(platform::map_path(step.target.toStdString())));
      if (file.isFile() && file.size() == step.value.toLongLong()) {
        print(QString("%1 is complete (%2 bytes)").arg(step.target, step.value));
        return Outcome::Done;
      }
      return Outcome::Waiting;
    }
    case StepKind::Check:
    case StepKind::CheckEnabled:
      return check(step);
    case StepKind::Sleep:
      return step_clock_.elapsed() >= step.timeout_ms ? Outcome::Done : Outcome::Waiting;
    case StepKind::Echo:
      print(step.target);
      return Outcome::Done;
    case StepKind::Screenshot: {
      QWidget* w = find_control(step.target);
      if (!w || !w->isVisible()) {
        print(QString("no window %1 to take").arg(step.target));
        return Outcome::Failed;
      }
      // The whole window is grabbed, even when the target names a control inside it.
      if (!w->window()->grab().save(step.value)) {
        print(QString("could not write %1").arg(step.value));
        return Outcome::Failed;
      }
      print(QString("screenshot of %1 in %2").arg(step.target, step.value));
      return Outcome::Done;
    }
    case StepKind::Quit:
      // finish sets finished_, so the tick loop stops without moving past quit.
      finish(0);
      return Outcome::Done;
  }
  return Outcome::Failed;
}

bool ScriptRunner::usable(QWidget* w) const {
  if (!w || !w->isVisible() || !w->isEnabled()) return false;
  // The mouse is held by a wait: a person's click cannot land.
  if (QWidget::mouseGrabber()) return false;
  QWidget* modal = QApplication::activeModalWidget();
  // While a modal window is open, only controls inside that window count as usable.
  return !modal || w->window() == modal;
}

ScriptRunner::Outcome ScriptRunner::click(const Step& step) {
  // qobject_cast of nullptr gives nullptr, which usable() rejects, so a button that is missing or
  // of another type is waited for rather than failed.
  auto* button = qobject_cast<QAbstractButton*>(find_control(step.target));
  if (!usable(button)) return Outcome::Waiting;
  print(QString("> click %1 (%2)").arg(step.target, button->text()));
  QPointer<QAbstractButton> guard(button);
  // Queued, as a click comes from the window system: the handler runs from
  // the event loop and the script goes on while it waits.
  QTimer::singleShot(0, button, [guard] {
    // The guard skips the click if the button was deleted before the queued call runs.
    if (guard) guard->click();
  });
  return Outcome::Done;
}

ScriptRunner::Outcome ScriptRunner::choose(const Step& step) {
  auto* combo = qobject_cast<QComboBox*>(find_control(step.target));
  if (!usable(combo)) return Outcome::Waiting;
  const int index = combo->findText(step.value, Qt::MatchExactly);
  if (index < 0) {
    print(QString("%1 has no item \"%2\"").arg(step.target, step.value));
    return Outcome::Failed;
  }
  print(QString("> choose %1 \"%2\"").arg(step.target, step.value));
  QPointer<QComboBox> guard(combo);
  QTimer::singleShot(0, combo, [guard, index] {
    if (!guard) return;
    guard->setCurrentIndex(index);
    // setCurrentIndex alone does not emit activated, so it is emitted here as a user's choice
    // would emit it, for the handlers connected to activated.
    emit guard->activated(index);
  });
  return Outcome::Done;
}

ScriptRunner::Outcome ScriptRunner::type_text(const Step& step) {
  // Only a visible input dialog is answered. Until one opens the step waits, so type may come
  // before the click that opens the dialog.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QInputDialog*>(w);
    if (!dialog || !dialog->isVisible()) continue;
    print(QString("> type \"%1\" into \"%2\" (%3)").arg(step.target, dialog->windowTitle(), dialog->labelText()));
    // accept() hands the text to the code that opened the dialog.
    dialog->setTextValue(step.target);
    dialog->accept();
    return Outcome::Done;
  }
  return Outcome::Waiting;
}

ScriptRunner::Outcome ScriptRunner::open_file(const Step& step) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    if (!dialog || !dialog->isVisible()) continue;
    const QString path = QFileInfo(QString::fromStdString(platform::map_path(step.target.toStdString())))
                             .absoluteFilePath();
    print(QString("> open %1 in \"%2\"").arg(path, dialog->objectName()));
    // The mapped path is made absolute, and the dialog is moved to that file's directory before
    // the file is selected.
    dialog->setDirectory(QFileInfo(path).absolutePath());
    dialog->selectFile(path);
    // Typed into the name field, as a person would; the dialog reads it there.
    if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(path);
    // Open, as the dialog's own button would (accept() is the dialog's to call).
    static_cast<QDialog*>(dialog)->accept();
    return Outcome::Done;
  }
  return Outcome::Waiting;
}

ScriptRunner::Outcome ScriptRunner::wait_event(const Step& step, const QString& object, const QString& text) {
  // In order: each wait on an object looks only at what came after the
  // last one it matched.
  size_t& cursor = cursors_[object];
  for (size_t i = cursor; i < history_.size(); ++i) {
    if (!matches(history_[i].object, object) || history_[i].text != text) continue;
    cursor = i + 1;
    return Outcome::Done;
  }
  // If nothing was ever recorded for the object and no match was used, the control's present state
  // decides; once anything is recorded for it, only records can satisfy the wait.
  bool any = cursor > 0;
  for (size_t i = 0; !any && i < history_.size(); ++i) any = matches(history_[i].object, object);
  if (any) return Outcome::Waiting;
  // Nothing recorded yet: what the control shows now.
  QWidget* w = find_control(object);
  if (!w) return Outcome::Waiting;
  if (text == kShown) return w->isVisible() ? Outcome::Done : Outcome::Waiting;
  if (text == kHidden) return w->isVisible() ? Outcome::Waiting : Outcome::Done;
  return shown_text(w) == text ? Outcome::Done : Outcome::Waiting;
}

ScriptRunner::Outcome ScriptRunner::wait_box(const Step& step) {
  // Boxes are matched in the order they were shown. Each wait-box uses up the box it matched, and
  // boxes before that one are never looked at again.
  for (int i = boxes_waited_; i < boxes_.size(); ++i) {
    if (boxes_[i] != step.target) continue;
    boxes_waited_ = i + 1;
    return Outcome::Done;
  }
  return Outcome::Waiting;
}

// Checks do not wait: a missing control or a different text fails at once.
ScriptRunner::Outcome ScriptRunner::check(const Step& step) {
  QWidget* w = find_control(step.target);
  if (!w) {
    print(QString("no control %1").arg(step.target));
    return Outcome::Failed;
  }
  if (step.kind == StepKind::CheckEnabled) {
    // Any value but "yes" means disabled; the parser lets only yes or no through.
    const bool want = step.value == "yes";
    if (w->isEnabled() == want) return Outcome::Done;
    print(QString("%1 is %2").arg(step.target, w->isEnabled() ? "enabled" : "disabled"));
    return Outcome::Failed;
  }
  if (shown_text(w) == step.value) return Outcome::Done;
  print(QString("%1 shows \"%2\"").arg(step.target, shown_text(w)));
  return Outcome::Failed;
}

}  // namespace corvane::samples
