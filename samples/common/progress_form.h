// ProgressForm: the small window that follows one file of the bi-directional
// transfer (name, size, bytes so far, a percentage bar and a Cancel button).
// The transfer form of both programs and the client's receive form are made
// from it.
#pragma once
#include <cstdint>
#include <functional>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "corvlib/short_string.h"
#include "samples/common/sample_form.h"

namespace corvane::samples {

// The bar's value for a position within a file of the given size.
int percent_of(int32_t size, int32_t position);

class ProgressForm : public SampleForm {
  Q_OBJECT
 public:
  // name: the form's name; caption: its title; first_label: "Sending:" or "Receiving:".
  ProgressForm(const char* name, const QString& caption, const QString& first_label,
               QWidget* parent = nullptr);

  // FName = name; FSize = size; BytesOut = position; the bar as percent_of.
  void show_progress(const corvlib::ShortString& name, int32_t size, int32_t position);

  QLabel* FName;
  QLabel* FSize;
  QLabel* BytesOut;
  QProgressBar* Perc;
  QPushButton* CancelButton;

 public slots:
  virtual void CancelButtonClick() = 0;
};

// TTransferForm: "Transfer", shown while this program sends a file.
class TTransferForm : public ProgressForm {
  Q_OBJECT
 public:
  // port: where the form finds the port of the transfer it may stop.
  explicit TTransferForm(std::function<int32_t()> port, QWidget* parent = nullptr);

 public slots:
  // Stops the running send.
  void CancelButtonClick() override;

 private:
  std::function<int32_t()> port_;
};

}  // namespace corvane::samples
