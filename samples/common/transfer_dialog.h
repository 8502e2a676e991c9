// TransferDialog: the display dialog of a transfer batch. It is a dialog of
// the platform (a window whose controls are children with identifiers), so
// a batch's poll (DRVCOM_ISTRANSFILESDONE) writes its texts and percents
// straight into it: controls 103 to 154 are labels, laid out as a person
// reads them, and 300 and 301 are the line driver's gauge controls. Pass
// display_window() as the batch's window.
#pragma once
#include <functional>
#include <map>

#include <QLabel>
#include <QPushButton>

#include "platform/message_loop.h"
#include "samples/common/gauge_widget.h"
#include "samples/common/sample_form.h"

namespace corvane::samples {

class TransferDialog : public SampleForm {
  Q_OBJECT
 public:
  // The text controls the batches write, by identifier, with the names the
  // script runner knows them by.
  static const std::map<int, const char*>& control_names();
  static constexpr int kFileGauge = 300;
  static constexpr int kBatchGauge = 301;

  explicit TransferDialog(const char* name = "TransferDialog", QWidget* parent = nullptr);
  ~TransferDialog() override;

  // The window to give DRVCOM_SEND_FILES, DRVCOM_RECEIVE_FILES or DRVCOM_SET_HWND.
  void* display_window() const { return dialog_; }
  // What Cancel does (the host aborts the line's batch).
  void set_cancel(std::function<void()> cancel) { cancel_ = std::move(cancel); }
  // Empties every text and sets both gauges to 0, for the next batch.
  void clear();

  // A control's label (nullptr for a gauge or an identifier it does not have).
  QLabel* label(int id) const;
  GaugeWidget* gauge(int id) const { return id == kFileGauge ? file_gauge_ : id == kBatchGauge ? batch_gauge_ : nullptr; }
  QString text(int id) const;
  // One line of what the dialog shows, for transcripts.
  QString summary() const;

  // The text a control was sent (its window procedure calls this).
  void control_text(int id, const QString& text);

 private:
  platform::Hwnd dialog_ = nullptr;
  std::map<int, QLabel*> labels_;
  std::map<int, platform::Hwnd> text_controls_;
  GaugeWidget* file_gauge_ = nullptr;
  GaugeWidget* batch_gauge_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  std::function<void()> cancel_;
};

}  // namespace corvane::samples
