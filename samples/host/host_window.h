// HostWindow: demo_host's main window. A table of the host's lines (state,
// caller, bytes, what the caller is doing), a log of the host's and the
// driver's events, and a transfer dialog for each line while it runs a
// batch. Its timer polls every line, as a modem host's main loop does.
#pragma once
#include <map>
#include <memory>
#include <vector>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include "samples/common/sample_form.h"
#include "samples/common/transfer_dialog.h"
#include "samples/host/host_settings.h"
#include "samples/host/line_driver.h"
#include "samples/host/line_session.h"
#include "samples/host/telnet_log_tail.h"

namespace corvane::samples::host {

class HostWindow : public SampleForm {
  Q_OBJECT
 public:
  HostWindow(LineDriver& driver, HostSettings settings, QWidget* parent = nullptr);
  ~HostWindow() override;

  // Opens the telnet nodes and the serial lines; the number opened (a line
  // that cannot be opened is logged and left out).
  int start();
  // Ends every call and takes the lines out of service.
  void stop();

  const std::vector<std::unique_ptr<LineSession>>& sessions() const { return sessions_; }
  LineSession* session(const std::string& name) const;
  TransferDialog* dialog(const LineSession& session);
  QTableWidget* table() const { return table_; }
  QPlainTextEdit* log_view() const { return log_; }

 public slots:
  void poll();

 private:
  enum Column { kLine, kState, kCaller, kBytesIn, kBytesOut, kDoing, kColumns };
  void log(const QString& text);
  // The driver's new telnet log records, into the log.
  void read_driver_log();
  void show_row(size_t row);
  void hang_up_selected();

  LineDriver& driver_;
  HostSettings settings_;
  TelnetLogTail tail_;
  std::vector<std::unique_ptr<LineSession>> sessions_;
  std::map<int32_t, TransferDialog*> dialogs_;
  std::map<int32_t, QString> reported_state_, reported_caller_;
  QLabel* info_;
  QTableWidget* table_;
  QPushButton* hang_up_;
  QPlainTextEdit* log_;
  QTimer timer_;
};

}  // namespace corvane::samples::host
