// The sample client's main form: connects to the sample server, shows the
// last frame received, sends a file with the bi-directional transfer, asks
// the server for its test file and logs off.
#pragma once
#include <cstdint>

#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "corvlib/short_string.h"
#include "samples/client/receive_form.h"
#include "samples/common/progress_form.h"
#include "samples/common/sample_form.h"

namespace corvane::samples::client {

class TForm1 : public SampleForm {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  int32_t port() const { return Port; }
  bool connected() const { return Connected; }
  TTransferForm* transfer_form() const { return TransferForm; }
  TReceiveForm* receive_form() const { return ReceiveForm; }

  QGroupBox* GroupBox1;
  QLabel* StatusText;
  QLabel* LastCommandNum;
  QLabel* LastCommandData;
  QGroupBox* GroupBox2;
  QComboBox* PortSelection;
  QPushButton* Button1;
  QPushButton* SendAFile;
  QPushButton* Button2;
  QComboBox* DownloadDir;
  QTimer* Timer1;
  QFileDialog* OpenDialog1;

 public slots:
  void FormCreate();
  void FormDestroy();
  void PortSelectionChange();
  void DownloadDirChange();
  void Button1Click();
  void SendAFileClick();
  void Button2Click();
  void Timer1Timer();

 private:
  void build_controls();
  void ApplyPortSelection();
  void LogOff();
  void Dial();
  void ConnectToServer(const corvlib::ShortString& address);
  void SetConnected();
  void ShowMessage(const char* text);
  void set_button1(const QString& text);
  // The receive progress routine the library calls while a file arrives.
  void ReceiveProgress(uint8_t kind, const corvlib::ShortString& name, int32_t size, int32_t position);

  int32_t Port = 0;
  bool Connected = false;
  bool timer_busy_ = false;
  bool receive_form_shown_ = false;
  TTransferForm* TransferForm = nullptr;
  TReceiveForm* ReceiveForm = nullptr;
};

}  // namespace corvane::samples::client
