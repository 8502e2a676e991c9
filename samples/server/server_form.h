// The sample server's main form: waits on the chosen port for a caller,
// shows the last frame received, logs the caller off on request and sends
// the test file when the client asks for it.
#pragma once
#include <cstdint>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QTimer>

#include "corvlib/short_string.h"
#include "samples/common/progress_form.h"
#include "samples/common/sample_form.h"

namespace corvane::samples::server {

// Application commands of the sample protocol.
constexpr int32_t kLogoffCommand = 1;
constexpr int32_t kRequestFileCommand = 2;
constexpr int32_t kWelcomeCommand = 105;
constexpr int32_t kTestFrameCommand = 500;

class TForm1 : public SampleForm {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  int32_t port() const { return Port; }
  bool connected() const { return Connected; }
  TTransferForm* transfer_form() const { return TransferForm; }

  QGroupBox* GroupBox1;
  QLabel* StatusText;
  QLabel* LastCommandNum;
  QLabel* LastCommandData;
  QGroupBox* GroupBox2;
  QComboBox* PortSelection;
  QComboBox* DownloadDir;
  QTimer* Timer1;

 public slots:
  void FormCreate();
  void FormDestroy();
  void PortSelectionChange();
  void DownloadDirChange();
  void Timer1Timer();

 private:
  void build_controls();
  void ApplyPortSelection();
  void Disconnect();
  void ShowFrame();
  void AcceptCaller();
  void SendTestFile();

  int32_t Port = 0;
  bool Connected = false;
  bool form_ready_ = false;
  bool timer_busy_ = false;
  TTransferForm* TransferForm = nullptr;
};

}  // namespace corvane::samples::server
