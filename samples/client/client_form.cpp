// The sample client's main form: its controls, its start, connecting and
// logging off, sending a file, asking for the server's file, and the timer
// that reads frames and watches the carrier.
#include "samples/client/client_form.h"

#include <QCoreApplication>
#include <QInputDialog>

#include "corvlib/inprogram.h"
#include "platform/message_box.h"
#include "platform/message_loop.h"
#include "samples/common/file_filter.h"
#include "samples/common/form_groups.h"
#include "samples/common/port_selection.h"

namespace corvane::samples::client {
namespace {

namespace lib = corvlib::inprogram;

constexpr const char* kCaption = "Sample 32-bit Client using Corvane";
constexpr int kOuterWidth = 436;
constexpr int kOuterHeight = 402;

constexpr const char* kConnectText = "Connect to Server";
constexpr const char* kDisconnectText = "Disconnect";
constexpr const char* kSendAFileText = "Send A File (Bi-Protocol)";
constexpr const char* kRequestFileText = "Request File From Server";
constexpr const char* kOpenFilter = "ZIP Files|*.ZIP|ALL Files|*.*";
constexpr const char* kOpenFileName = "*.ZIP";

constexpr const char* kAddressTitle = "IP Address";
constexpr const char* kAddressPrompt = "Enter IP Address of Server: ";
constexpr const char* kLocalText = "Local support not available with 32-bit DLLs.  Use Network-#.";
constexpr const char* kDialText =
    "This demo was not designed to demonstrate the normal comm routines, since it requires 2 modems/lines.";
constexpr const char* kFailedText = "Client failed to connect to Server!";

constexpr int32_t kLogoffCommand = 1;
constexpr const char* kLogoffData = "Logoff/Disconnect!";
constexpr int32_t kRequestFileCommand = 2;
constexpr const char* kRequestFileData = "Request file send!!";
constexpr int32_t kTestFrameCommand = 500;
constexpr const char* kTestFrameData = "Testing Frame Send!";

// Both are written with explicit lengths: kReturn as 1 byte and kDialCommand as 12, its length
// including the closing carriage return, so no terminating zero is sent.
constexpr char kReturn[] = "\r";
constexpr char kDialCommand[] = "ATDT5555555\r";
// Dial polls the carrier once a second, so it gives up after about 61 seconds; ConnectToServer
// waits about 20 seconds for acceptance in the same way.
constexpr int kDialPolls = 61;
constexpr int kAcceptPolls = 20;
// Written as a single byte right after the network port is opened.
constexpr char kLinkStart[] = "B";

}  // namespace

// build_controls must run before FormCreate, which sets up the controls it creates.
TForm1::TForm1(QWidget* parent) : SampleForm(parent) {
  setObjectName("Form1");
  setWindowTitle(kCaption);
  set_outer_size(kOuterWidth, kOuterHeight);
  set_centred(true);
  build_controls();
  receive_form_shown_ = false;
  // The library reports arriving files through this lambda into ReceiveProgress; the destructor
  // removes it again.
  lib::SetReceiveProgress([this](uint8_t kind, const corvlib::ShortString& name, int32_t size,
                                 int32_t position) { ReceiveProgress(kind, name, size, position); });
  // Both forms read Port through the lambda each time, so they follow the values that
  // ConnectToServer and ApplyPortSelection write later.
  TransferForm = new TTransferForm([this] { return Port; }, this);
  ReceiveForm = new TReceiveForm([this] { return Port; }, this);
  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
  // Cleared so that the library keeps no callback into a form that is being destroyed.
  lib::SetReceiveProgress(nullptr);
}

void TForm1::build_controls() {
  const ActivityGroup activity = make_activity_group(this, QRect(12, 8, 412, 108), 250);
  GroupBox1 = activity.box;
  StatusText = activity.status;
  LastCommandNum = activity.last_command;
  LastCommandData = activity.last_data;

  const ConfigurationGroup configuration = make_configuration_group(this, QRect(12, 126, 412, 64), "Label2");
  GroupBox2 = configuration.box;
  PortSelection = configuration.ports;
  // activated fires only when the user picks an item, so FormCreate's setCurrentIndex does not
  // close the port through PortSelectionChange.
  connect(PortSelection, &QComboBox::activated, this, &TForm1::PortSelectionChange);

  Button1 = new QPushButton(kConnectText, this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(12, 204, 200, 30);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  SendAFile = new QPushButton(kSendAFileText, this);
  SendAFile->setObjectName("SendAFile");
  SendAFile->setGeometry(224, 204, 200, 30);
  connect(SendAFile, &QPushButton::clicked, this, &TForm1::SendAFileClick);
  Button2 = new QPushButton(kRequestFileText, this);
  Button2->setObjectName("Button2");
  Button2->setGeometry(224, 242, 200, 30);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);

  DownloadDir = make_download_dir_choice(this, 24, 300);
  connect(DownloadDir, &QComboBox::activated, this, &TForm1::DownloadDirChange);

  // The timer runs at 1000 ms from the start; Timer1Timer does nothing until Connected is set, and
  // the interval drops to 300 ms once a network connection is made.
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(kStartIntervalMs);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
  Timer1->start();

  // A single dialog, reused by every SendAFileClick.
  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName("OpenDialog1");
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  // The same dialog on every desktop (and one a script can answer).
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  // kOpenFilter becomes the two filters "ZIP Files (*.ZIP)" and "ALL Files (*.*)".
  OpenDialog1->setNameFilters(qt_name_filters(kOpenFilter));
}

// The form starts disconnected: the first port item is selected, the file buttons stay off until
// SetConnected, and Port is taken from that item.
void TForm1::FormCreate() {
  PortSelection->setCurrentIndex(0);
  SendAFile->setEnabled(false);
  Button2->setEnabled(false);
  ApplyPortSelection();
  DownloadDir->setCurrentIndex(0);
  lib::COM_SETRECEIVEDIRECTORY(kStartReceiveDirectory);
}

void TForm1::FormDestroy() {}

void TForm1::ApplyPortSelection() {
  // Port first holds the combo index, then whatever number apply_port_selection returns for it.
  Port = PortSelection->currentIndex();
  Port = apply_port_selection(Port);
}

void TForm1::PortSelectionChange() {
  // The old port is closed before ApplyPortSelection overwrites Port, because its number is lost
  // after that.
  lib::COM_CLOSEPORT(Port);
  Connected = false;
  show_text(StatusText, kNotConnectedText);
  ApplyPortSelection();
}

// The text of the chosen item becomes the receive directory.
void TForm1::DownloadDirChange() { lib::COM_SETRECEIVEDIRECTORY(DownloadDir->currentText().toStdString()); }

void TForm1::set_button1(const QString& text) {
  Button1->setText(text);
  report(Button1->objectName(), text);
}

void TForm1::ShowMessage(const char* text) {
  // The box is owned by the form's window and captioned with the application's name, which is
  // demo_client in this program.
  platform::message_box(window_handle(), text, QCoreApplication::applicationName().toStdString());
}

void TForm1::Button1Click() {
  // The same button connects and, while connected, logs off.
  if (Connected) {
    LogOff();
    return;
  }
  const int item = PortSelection->currentIndex();
  corvlib::ShortString address;
  // Only items beyond the serial ones ask for an address; a cancelled box gives an empty address,
  // and ConnectToServer still uses it.
  if (item > kLastSerialItem) {
    // An input box answers its default (empty) when cancelled.
    const QString typed = QInputDialog::getText(this, kAddressTitle, kAddressPrompt, QLineEdit::Normal, "");
    address = corvlib::ShortString(typed.toStdString());
  }
  // The wait cursor and capture last for the whole attempt, which can take about a minute; Dial
  // and ConnectToServer restore the arrow themselves, the item-0 branch restores it here, and
  // capture is released after every branch.
  platform::set_cursor(platform::CursorShape::Wait);
  platform::set_capture(static_cast<platform::Hwnd>(window_handle()));
  if (item == 0) {
    ShowMessage(kLocalText);
    platform::set_cursor(platform::CursorShape::Arrow);
  } else if (is_serial_item(item)) {
    Dial();
  } else {
    ConnectToServer(address);
  }
  platform::release_capture();
}

void TForm1::LogOff() {
  // The logoff frame goes out while the port is still open.
  lib::COM_SENDFRAME(Port, kLogoffCommand, kLogoffData);
  lib::COM_CLOSEPORT(Port);
  // Port is restored from the selection, because ConnectToServer replaced it with the connection's
  // number.
  ApplyPortSelection();
  Connected = false;
  set_button1(kConnectText);
  show_text(StatusText, kNotConnectedText);
  SendAFile->setEnabled(false);
  Button2->setEnabled(false);
  PortSelection->setEnabled(true);
}

void TForm1::SetConnected() {
  Connected = true;
  SendAFile->setEnabled(true);
  Button2->setEnabled(true);
  // PortSelection is locked while connected so that Port cannot change under an open connection.
  PortSelection->setEnabled(false);
  set_button1(kDisconnectText);
  show_text(StatusText, kConnectedText);
}

void TForm1::Dial() {
  ShowMessage(kDialText);
  // A carriage return, a 100 ms wait, then the dial command; the loop stops at the first poll that
  // sees a carrier.
  lib::WRITEALLTOPORT(Port, 1, kReturn);
  lib::pump_delay(100);
  lib::WRITEALLTOPORT(Port, 12, kDialCommand);
  bool carrier = false;
  for (int i = 0; i < kDialPolls && !carrier; ++i) {
    lib::pump_delay(1000);
    carrier = lib::CARRIERDETECT(Port) != 0;
  }
  if (carrier)
    SetConnected();
  else
    ShowMessage(kFailedText);
  platform::set_cursor(platform::CursorShape::Arrow);
}

void TForm1::ConnectToServer(const corvlib::ShortString& address) {
  // Port takes the answer of REQUEST_SERVER_CONNECT; if the server never accepts, Port keeps that
  // number until PortSelectionChange or LogOff restores it.
  lib::COM_CLOSEPORT(Port);
  lib::SETIPADDRESS(address);
  Port = lib::REQUEST_SERVER_CONNECT(0);
  bool accepted = false;
  for (int i = 0; i < kAcceptPolls && !accepted; ++i) {
    lib::pump_delay(1000);
    accepted = lib::HAS_SERVER_ACCEPTED(Port) != 0;
  }
  if (accepted) {
    // After acceptance the order is: controls set to connected, local TCP/IP mode, port opened at
    // kBaudRate, the one-byte link start, the faster timer, a 100 ms wait, then the test frame.
    SetConnected();
    lib::COM_SETTCPIP_LOCAL();
    lib::COM_OPENPORT(Port, kBaudRate);
    lib::WRITETOPORT(Port, 1, kLinkStart);
    Timer1->setInterval(kConnectedIntervalMs);
    lib::pump_delay(100);
    lib::COM_SENDFRAME(Port, kTestFrameCommand, kTestFrameData);
  } else {
    ShowMessage(kFailedText);
  }
  platform::set_cursor(platform::CursorShape::Arrow);
}

void TForm1::Timer1Timer() {
  // A tick that comes while a library call of the last one waits does nothing.
  if (timer_busy_) return;
  timer_busy_ = true;
  if (Connected) {
    lib::COM_RECEIVEDATA(Port);
    // At most one frame is taken per tick; its data is shown as Latin-1 text of data.length bytes,
    // with its command number beside it.
    if (lib::COM_FRAMEREADY(Port)) {
      corvlib::FrameRecord frame;
      lib::COM_REMOVEFRAME(frame, Port);
      const corvlib::ShortString& data = lib::frame_data(frame);
      show_text(LastCommandData, QString::fromLatin1(data.text, data.length));
      show_text(LastCommandNum, QString::number(frame.command));
    }
    if (!lib::CARRIERDETECT(Port)) {
      // The port stays open and the status as it was.
      set_button1(kConnectText);
      Connected = false;
      Timer1->setInterval(kStartIntervalMs);
      SendAFile->setEnabled(false);
      Button2->setEnabled(false);
      PortSelection->setEnabled(true);
    }
  }
  timer_busy_ = false;
}

void TForm1::SendAFileClick() {
  // "*.ZIP" is preset as the file name each time; a cancel or an empty selection sends nothing.
  OpenDialog1->selectFile(kOpenFileName);
  if (OpenDialog1->exec() != QDialog::Accepted) return;
  const QStringList chosen = OpenDialog1->selectedFiles();
  if (chosen.isEmpty()) return;
  // The button stays off, and the transfer form stays shown, for the length of the COM_SENDFILE
  // call.
  SendAFile->setEnabled(false);
  TransferForm->show();
  // While the file goes out, each frame callback removes one waiting frame unread, or waits 1 ms
  // when none is waiting.
  auto on_frame = [this](int32_t) {
    // Frames that come during a send are not shown.
    if (lib::COM_FRAMEREADY(Port)) {
      corvlib::FrameRecord scratch;
      lib::COM_REMOVEFRAME(scratch, Port);
    } else {
      lib::pump_delay(1);
    }
  };
  auto on_idle = [](int32_t) {};
  auto on_progress = [this](uint8_t, const corvlib::ShortString& name, int32_t size, int32_t position) {
    TransferForm->show_progress(name, size, position);
  };
  // Only the first selected file is sent.
  lib::COM_SENDFILE(Port, chosen.first().toStdString(), on_frame, on_idle, on_progress);
  TransferForm->hide();
  SendAFile->setEnabled(true);
}

void TForm1::Button2Click() {
  if (Connected) lib::COM_SENDFRAME_IDCWAIT(Port, kRequestFileCommand, kRequestFileData, window_handle());
}

void TForm1::ReceiveProgress(uint8_t kind, const corvlib::ShortString& name, int32_t size, int32_t position) {
  // Kind 1 hides the form and clears the flag, so the next file shows the form again.
  if (kind == 1) {
    ReceiveForm->hide();
    receive_form_shown_ = false;
    return;
  }
  // Any other kind shows the form on its first report only, then updates the progress on each
  // report.
  if (!receive_form_shown_) {
    receive_form_shown_ = true;
    ReceiveForm->show();
  }
  ReceiveForm->show_progress(name, size, position);
}

}  // namespace corvane::samples::client
