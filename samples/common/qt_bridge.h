// QtBridge: how a Qt program and the platform layer share one thread. While
// a library call waits, the platform runs Qt's pending events (repaint,
// timers, clicks); while Qt is idle, a socket notifier on the platform's wake
// descriptor dispatches the platform's messages (the network driver's socket
// events). Cursor, mouse capture and message boxes of the library and the
// drivers become Qt's own.
#pragma once
#include <QObject>
#include <QSocketNotifier>

#include "platform/message_box.h"

namespace corvane::samples {

// Message boxes as QMessageBox, with the system's texts and captions.
class QtBoxPresenter : public platform::BoxPresenter {
 public:
  int present(const platform::BoxRequest& request) override;
};

class QtBridge : public QObject {
  Q_OBJECT
 public:
  QtBridge();
  ~QtBridge() override;
  QtBridge(const QtBridge&) = delete;
  QtBridge& operator=(const QtBridge&) = delete;

  // Dispatches waiting platform messages (at most a batch, so Qt stays live).
  void dispatch_platform_messages();

 private:
  static void pump(void* context);

  QSocketNotifier* notifier_ = nullptr;
  QtBoxPresenter presenter_;
};

}  // namespace corvane::samples
