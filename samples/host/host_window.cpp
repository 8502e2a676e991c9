// HostWindow: the lines' table, the log, the transfer dialogs and the poll.
#include "samples/host/host_window.h"

#include <algorithm>

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPointer>
#include <QVBoxLayout>

namespace corvane::samples::host {
namespace {

// The timer period for poll, which reads the driver log and refreshes every row.
constexpr int kPollMs = 20;
// A finished batch's dialog stays a moment, so that its last texts are seen.
constexpr int kDialogLingerMs = 1000;
constexpr const char* kCaption = "Corvane demo host";

}  // namespace

HostWindow::HostWindow(LineDriver& driver, HostSettings settings, QWidget* parent)
    : SampleForm(parent), driver_(driver), settings_(std::move(settings)), tail_(settings_.telnet_log) {
  setObjectName("HostForm");
  setWindowTitle(kCaption);

  info_ = new QLabel(this);
  info_->setObjectName("Info");
  info_->setWordWrap(true);
  // An empty QString fills %3 when there are no serial lines. Traced: port 2323 and 4 nodes read
  // "Telnet port 2323, 4 node(s). Downloads from …".
  info_->setText(QString("Telnet port %1, %2 node(s)%3. Downloads from %4; uploads into %5.")
                     .arg(settings_.telnet_port)
                     .arg(settings_.nodes)
                     .arg(settings_.serial_lines.empty()
                              ? QString()
                              : QString(", %1 serial line(s)").arg(settings_.serial_lines.size()))
                     .arg(QString::fromStdString(settings_.files), QString::fromStdString(settings_.uploads)));

  table_ = new QTableWidget(0, kColumns, this);
  table_->setObjectName("Lines");
  table_->setHorizontalHeaderLabels({"Line", "State", "Caller", "Bytes in", "Bytes out", "Doing"});
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setWordWrap(false);

  hang_up_ = new QPushButton("&Hang up", this);
  hang_up_->setObjectName("HangUp");
  connect(hang_up_, &QPushButton::clicked, this, &HostWindow::hang_up_selected);

  log_ = new QPlainTextEdit(this);
  log_->setObjectName("Log");
  log_->setReadOnly(true);
  // Only the newest 5000 lines are kept.
  log_->setMaximumBlockCount(5000);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(hang_up_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(info_);
  layout->addWidget(table_, 3);
  layout->addLayout(buttons);
  layout->addWidget(new QLabel("Events:", this));
  layout->addWidget(log_, 2);
  resize(760, 520);

  timer_.setInterval(kPollMs);
  connect(&timer_, &QTimer::timeout, this, &HostWindow::poll);
}

HostWindow::~HostWindow() { stop(); }

int HostWindow::start() {
  LineSession::Events events;
  events.log = [this](const std::string& line) { log(QString::fromStdString(line)); };
  // Pending driver log lines are read first, so the tail knows the node's latest caller before it
  // is asked.
  events.caller_of = [this](int node) {
    read_driver_log();
    return tail_.caller_of(node);
  };
  // The line's dialog is made on first use, emptied and brought to the front. Its platform window
  // is returned for the batch to write into.
  events.transfer_starting = [this](LineSession& s) -> void* {
    TransferDialog* d = dialog(s);
    d->clear();
    d->show();
    d->raise();
    return d->display_window();
  };
  events.transfer_ended = [this](LineSession& s) {
    QPointer<TransferDialog> d = dialog(s);
    LineSession* session = &s;
    // The QPointer skips a dialog that was deleted meanwhile. The state test keeps the dialog
    // shown if another batch began within the linger time.
    QTimer::singleShot(kDialogLingerMs, this, [d, session] {
      if (d && session->state() != LineState::Transferring) d->hide();
    });
  };

  std::vector<int32_t> ports;
  // Telnet nodes use ports 256 + k, so node 0 is 256 and node 3 is 259. Serial lines use their
  // zero-based numbers.
  for (int k = 0; k < settings_.nodes; ++k) ports.push_back(256 + k);
  for (int line : settings_.serial_lines) ports.push_back(line);
  int opened = 0;
  for (int32_t port : ports) {
    auto s = std::make_unique<LineSession>(driver_, settings_, port, events);
    // A line that cannot be opened is logged and dropped. Table rows therefore match opened
    // sessions only, and the return value counts them.
    if (!s->open()) {
      log(QString("%1: cannot be opened").arg(QString::fromStdString(s->name())));
      continue;
    }
    ++opened;
    sessions_.push_back(std::move(s));
  }
  table_->setRowCount(int(sessions_.size()));
  for (size_t row = 0; row < sessions_.size(); ++row) {
    for (int c = 0; c < kColumns; ++c) table_->setItem(int(row), c, new QTableWidgetItem);
    table_->item(int(row), kLine)->setText(QString::fromStdString(sessions_[row]->name()));
    show_row(row);
  }
  const int widths[kColumns] = {60, 95, 110, 80, 80, 0};
  // The last column is left unsized because the header stretches it.
  for (int c = 0; c + 1 < kColumns; ++c) table_->setColumnWidth(c, widths[c]);
  log(QString("serving %1 line(s); callers reach the nodes on telnet port %2").arg(opened).arg(settings_.telnet_port));
  timer_.start();
  return opened;
}

void HostWindow::stop() {
  timer_.stop();
  for (auto& s : sessions_) s->close();
  sessions_.clear();
}

LineSession* HostWindow::session(const std::string& name) const {
  for (const auto& s : sessions_)
    if (s->name() == name) return s.get();
  return nullptr;
}

TransferDialog* HostWindow::dialog(const LineSession& s) {
  // The reference into dialogs_ stores the new pointer, so each port gets one dialog, owned by
  // this window. Its object name is "Transfer" plus the line's name, and its Cancel aborts that
  // port's batch.
  TransferDialog*& d = dialogs_[s.port()];
  if (d == nullptr) {
    const std::string name = "Transfer" + s.name();
    d = new TransferDialog(name.c_str(), this);
    d->setWindowTitle(QString("Transfer on %1").arg(QString::fromStdString(s.name())));
    const int32_t port = s.port();
    d->set_cancel([this, port] { driver_.abort_transfer(port); });
  }
  return d;
}

void HostWindow::read_driver_log() {
  for (const std::string& line : tail_.read_new()) log("driver: " + QString::fromStdString(line));
}

void HostWindow::poll() {
  read_driver_log();
  for (size_t row = 0; row < sessions_.size(); ++row) {
    sessions_[row]->poll();
    show_row(row);
  }
}

void HostWindow::show_row(size_t row) {
  const LineSession& s = *sessions_[row];
  auto set = [&](int column, const QString& text) {
    QTableWidgetItem* item = table_->item(int(row), column);
    // Text is set only when it changed, so unchanged cells are not rewritten every poll.
    if (item && item->text() != text) item->setText(text);
  };
  const QString state = state_text(s.state());
  const QString caller = QString::fromStdString(s.caller());
  set(kState, state);
  set(kCaller, caller);
  set(kBytesIn, QString::number(s.bytes_in()));
  set(kBytesOut, QString::number(s.bytes_out()));
  QString doing = QString::fromStdString(s.doing());
  // A batch under way: how far, as its dialog's batch gauge shows it.
  auto d = dialogs_.find(s.port());
  if (s.state() == LineState::Transferring && d != dialogs_.end())
    doing += QString(", %1%").arg(std::max(0, d->second->gauge(TransferDialog::kBatchGauge)->position()));
  set(kDoing, doing);
  const QString name = QString::fromStdString(s.name());
  // The maps start empty, so each line's state is reported on its first show_row and afterwards
  // only when it changes.
  QString& reported = reported_state_[s.port()];
  if (reported != state) {
    reported = state;
    report(name + "State", state);
  }
  QString& reported_caller = reported_caller_[s.port()];
  if (reported_caller != caller) {
    reported_caller = caller;
    // An emptied caller still updates the remembered value without a report. The same caller
    // returning later is reported again.
    if (!caller.isEmpty()) report(name + "Caller", caller);
  }
}

void HostWindow::log(const QString& text) {
  log_->appendPlainText(QDateTime::currentDateTime().toString("hh:mm:ss ") + text);
  // The report carries the text without the timestamp, under the log's object name.
  report(log_->objectName(), text);
}

void HostWindow::hang_up_selected() {
  const int row = table_->currentRow();
  // currentRow is -1 when nothing is selected, so no line is hung up.
  if (row >= 0 && size_t(row) < sessions_.size()) sessions_[size_t(row)]->hang_up();
}

}  // namespace corvane::samples::host
