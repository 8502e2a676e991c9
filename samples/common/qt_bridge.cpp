// QtBridge: the platform's foreign-loop, cursor and box hooks realised with Qt.
#include "samples/common/qt_bridge.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "platform/message_loop.h"

namespace corvane::samples {
namespace {

// Messages dispatched per wake before Qt gets its turn again.
constexpr int kDispatchBatch = 200;
// Longest sleep of a library wait between two runs of Qt's events.
constexpr int kPumpIntervalMs = 10;

// The window handles the library is given are the forms themselves.
QWidget* widget_of(platform::Hwnd window) {
  auto* widget = reinterpret_cast<QWidget*>(window);
  return widget && QApplication::allWidgets().contains(widget) ? widget : nullptr;
}

void set_cursor(platform::CursorShape shape, void*) {
  if (shape == platform::CursorShape::Wait) {
    if (QApplication::overrideCursor())
      QApplication::changeOverrideCursor(Qt::WaitCursor);
    else
      QApplication::setOverrideCursor(Qt::WaitCursor);
    return;
  }
  while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
}

void set_capture(platform::Hwnd window, void*) {
  if (QWidget* w = widget_of(window); w && w->isVisible()) w->grabMouse();
}

void release_capture(void*) {
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
}

QMessageBox::Icon qt_icon(platform::BoxIcon icon) {
  switch (icon) {
    case platform::BoxIcon::Stop:
    case platform::BoxIcon::Error:
      return QMessageBox::Critical;
    case platform::BoxIcon::Warning:
      return QMessageBox::Warning;
    case platform::BoxIcon::Information:
      return QMessageBox::Information;
    case platform::BoxIcon::Question:
      return QMessageBox::Question;
    case platform::BoxIcon::None:
      break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

int QtBoxPresenter::present(const platform::BoxRequest& request) {
  QWidget* owner = widget_of(static_cast<platform::Hwnd>(request.owner));
  if (!owner) owner = QApplication::activeWindow();
  QMessageBox box(qt_icon(request.icon), QString::fromLocal8Bit(request.caption.c_str()),
                  QString::fromLocal8Bit(request.text.c_str()), QMessageBox::Ok, owner);
  box.setObjectName("MessageBox");
  // A box must be answerable while a wait holds the mouse and shows the
  // hourglass; both come back when it is closed.
  QPointer<QWidget> grabber = QWidget::mouseGrabber();
  if (grabber) grabber->releaseMouse();
  const bool waiting = QApplication::overrideCursor() != nullptr;
  if (waiting) QApplication::setOverrideCursor(Qt::ArrowCursor);
  box.exec();
  if (waiting && QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  if (grabber && grabber->isVisible()) grabber->grabMouse();
  return platform::kBoxOk;
}

QtBridge::QtBridge() {
  platform::ForeignLoop loop;
  loop.pump = &QtBridge::pump;
  loop.context = this;
  loop.max_sleep_ms = kPumpIntervalMs;
  platform::set_foreign_loop(loop);

  platform::CursorHooks hooks;
  hooks.set_cursor = &set_cursor;
  hooks.set_capture = &set_capture;
  hooks.release_capture = &release_capture;
  platform::set_cursor_hooks(hooks);

  platform::set_box_presenter(&presenter_);

  notifier_ = new QSocketNotifier(platform::wake_descriptor(), QSocketNotifier::Read, this);
  // Also inside a library wait: a dialog opened there runs a loop of its own,
  // and the network driver's events must go on meanwhile. Dispatching them
  // here is what the library's own wait would do with them.
  connect(notifier_, &QSocketNotifier::activated, this, [this] { dispatch_platform_messages(); });
}

QtBridge::~QtBridge() {
  platform::set_box_presenter(nullptr);
  platform::set_cursor_hooks(platform::CursorHooks{});
  platform::clear_foreign_loop();
}

void QtBridge::dispatch_platform_messages() {
  platform::Message msg;
  for (int i = 0; i < kDispatchBatch && platform::peek_message(&msg, true); ++i) {
    if (msg.message == platform::kMsgQuit) {
      QCoreApplication::quit();
      continue;
    }
    platform::dispatch_message(msg);
  }
}

void QtBridge::pump(void*) { QCoreApplication::processEvents(QEventLoop::AllEvents); }

}  // namespace corvane::samples

// Sanitizer builds. The font library Qt uses keeps its caches until the
// process ends, which is no leak of ours; and Qt's own threads (the file
// dialog's directory reader) synchronise inside Qt, which the thread checker
// cannot see, Qt not being built for it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n";
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libQt6Widgets.so\nrace:libglib-2.0.so\n"
         "called_from_lib:libQt6Core.so\ncalled_from_lib:libQt6Gui.so\ncalled_from_lib:libQt6Widgets.so\n";
}
