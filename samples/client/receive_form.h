// The sample client's receive form: the progress of a file the server sends,
// with a Cancel that asks the server to stop.
#pragma once
#include <cstdint>
#include <functional>

#include "samples/common/progress_form.h"

namespace corvane::samples::client {

class TReceiveForm : public ProgressForm {
  Q_OBJECT
 public:
  explicit TReceiveForm(std::function<int32_t()> port, QWidget* parent = nullptr);

 public slots:
  // Sends FILE_ABORT to the sender.
  void CancelButtonClick() override;

 private:
  std::function<int32_t()> port_;
};

}  // namespace corvane::samples::client
