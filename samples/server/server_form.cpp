// The sample server's main form: its controls, its start, the port choice
// and the timer that waits for callers and serves them.
#include "samples/server/server_form.h"

#include <filesystem>

#include <QCoreApplication>
#include <QFont>
#include <QPalette>

#include "corvlib/inprogram.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "samples/common/form_groups.h"
#include "samples/common/port_selection.h"
#include "samples/common/rounded_shape.h"

namespace corvane::samples::server {
namespace {

namespace lib = corvlib::inprogram;

constexpr const char* kCaption = "Sample 32-bit Server using Corvane";
constexpr int kOuterWidth = 454;
constexpr int kOuterHeight = 475;

constexpr const char* kWelcomeData = "Welcome!";
constexpr const char* kTestFile = "C:\\TESTSEND.ZIP";
constexpr const char* kNoTestFileText = "Could not find test send file C:\\TESTSEND.ZIP";

// Places the label through place_label, colours its text through the palette's WindowText role,
// centres and wraps it, and returns it so a caller can change its font.
QLabel* colour_label(QWidget* parent, const char* name, const QString& text, const QColor& colour,
                     int x, int y, int width, int height) {
  QLabel* label = place_label(parent, name, text, x, y, width, height);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, colour);
  label->setPalette(p);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// build_controls must come before FormCreate, which uses PortSelection and DownloadDir; the
// transfer form gets a lambda, so it reads Port at each call rather than its value here.
TForm1::TForm1(QWidget* parent) : SampleForm(parent) {
  setObjectName("Form1");
  setWindowTitle(kCaption);
  set_outer_size(kOuterWidth, kOuterHeight);
  set_centred(true);
  build_controls();
  TransferForm = new TTransferForm([this] { return Port; }, this);
  FormCreate();
}

TForm1::~TForm1() { FormDestroy(); }

void TForm1::build_controls() {
  QLabel* title = colour_label(this, "Label12", "Beyond Communications!", QColor(128, 0, 128), 16, 6, 422, 36);
  QFont serif("Times New Roman", 20, QFont::Bold);
  serif.setStyleHint(QFont::Serif);
  title->setFont(serif);

  auto* shape = new RoundedShape(this);
  shape->setObjectName("Shape1");
  shape->setGeometry(16, 46, 422, 128);
  place_label(this, "Label2", "Corvane Allows for the easy implementation of:", 24, 54, 406, 20)
      ->setAlignment(Qt::AlignCenter);
  QLabel* red = colour_label(this, "Label4",
                             "TCP/IP Internet (and Local Network) support!  Windows Communiations (COMM.DRV)!",
                             QColor(255, 0, 0), 24, 76, 406, 40);
  QFont bold = red->font();
  bold.setBold(true);
  red->setFont(bold);
  colour_label(this, "Label6", "Includes a complete Bi-Directional type Zmodem Protocol!", QColor(0, 128, 0),
               24, 120, 406, 20);
  colour_label(this, "Label8", "Years of reliable testing and optimizing!", QColor(0, 0, 0), 24, 144, 406, 20);

  const ActivityGroup activity = make_activity_group(this, QRect(16, 184, 422, 108), 260);
  GroupBox1 = activity.box;
  StatusText = activity.status;
  LastCommandNum = activity.last_command;
  LastCommandData = activity.last_data;

  const ConfigurationGroup configuration = make_configuration_group(this, QRect(16, 302, 422, 64), "Label10");
  GroupBox2 = configuration.box;
  PortSelection = configuration.ports;
  // activated is emitted only for a choice the user makes, so the setCurrentIndex calls in
  // FormCreate do not run PortSelectionChange.
  connect(PortSelection, &QComboBox::activated, this, &TForm1::PortSelectionChange);

  DownloadDir = make_download_dir_choice(this, 28, 386);
  connect(DownloadDir, &QComboBox::activated, this, &TForm1::DownloadDirChange);

  // The timer is started before FormCreate has run; Timer1Timer returns at once until form_ready_
  // is set.
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(kStartIntervalMs);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
  Timer1->start();
}

void TForm1::FormCreate() {
  PortSelection->setCurrentIndex(0);
  Connected = false;
  PortSelection->setEnabled(true);

  lib::COM_SETTCPIP_LOCAL();
  Port = 0;
  lib::COM_OPENPORT(0, kBaudRate);  // the library refuses port 0
  lib::COM_NETWORK(0, 1);

  // Port becomes whatever apply_port_selection returns for the chosen item's index.
  ApplyPortSelection();

  DownloadDir->setCurrentIndex(0);
  lib::COM_SETRECEIVEDIRECTORY(kStartReceiveDirectory);
  // From here on the timer ticks do their work.
  form_ready_ = true;
}

void TForm1::FormDestroy() {}

// Port briefly holds the combo index before it takes the value apply_port_selection returns for
// it.
void TForm1::ApplyPortSelection() {
  Port = PortSelection->currentIndex();
  Port = apply_port_selection(Port);
}

// Closes the current port and resets Port to 0; the callers shown follow with ApplyPortSelection
// to set up the chosen port for the next caller.
void TForm1::Disconnect() {
  lib::COM_CLOSEPORT(Port);
  Connected = false;
  PortSelection->setEnabled(true);
  show_text(StatusText, kNotConnectedText);
  Port = 0;
}

void TForm1::PortSelectionChange() {
  Disconnect();
  ApplyPortSelection();
}

void TForm1::DownloadDirChange() { lib::COM_SETRECEIVEDIRECTORY(DownloadDir->currentText().toStdString()); }

// Connected, it takes in data, shows a ready frame and watches the carrier; not connected on a
// serial item, it waits for carrier; otherwise it polls CLIENT_REQUEST and welcomes a caller it
// finds with frame kWelcomeCommand.
void TForm1::Timer1Timer() {
  // A tick that comes while a library call of the last one waits does nothing.
  if (!form_ready_ || timer_busy_) return;
  timer_busy_ = true;
  if (Connected) {
    lib::COM_RECEIVEDATA(Port);
    if (lib::COM_FRAMEREADY(Port)) ShowFrame();
    // Lost carrier ends the session and prepares the selected port again for the next caller.
    if (!lib::CARRIERDETECT(Port)) {
      Disconnect();
      ApplyPortSelection();
    }
  } else if (is_serial_item(PortSelection->currentIndex())) {
    if (lib::CARRIERDETECT(Port)) AcceptCaller();
  } else if (lib::CLIENT_REQUEST(Port)) {
    AcceptCaller();
    // Sends "Welcome!" under command 105 and passes the form's window handle to the library.
    lib::COM_SENDFRAME_IDCWAIT(Port, kWelcomeCommand, kWelcomeData, window_handle());
  }
  timer_busy_ = false;
}

void TForm1::AcceptCaller() {
  Connected = true;
  PortSelection->setEnabled(false);
  show_text(StatusText, kConnectedText);
  Timer1->setInterval(kConnectedIntervalMs);
}

// Removes one frame and shows its data as Latin-1 text of the stored length, then its command
// number; command 1 logs the caller off, 2 starts the test file send, and any other is only shown.
void TForm1::ShowFrame() {
  corvlib::FrameRecord frame;
  lib::COM_REMOVEFRAME(frame, Port);
  const corvlib::ShortString& data = lib::frame_data(frame);
  show_text(LastCommandData, QString::fromLatin1(data.text, data.length));
  show_text(LastCommandNum, QString::number(frame.command));
  if (frame.command == kLogoffCommand) {
    Disconnect();
    ApplyPortSelection();
  } else if (frame.command == kRequestFileCommand) {
    SendTestFile();
  }
}

void TForm1::SendTestFile() {
  std::error_code ec;
  // The Windows-style name is mapped to a local path first; a check that fails with an error
  // counts as missing, and the box uses the application name as its caption.
  if (!std::filesystem::is_regular_file(platform::map_path(kTestFile), ec)) {
    platform::message_box(window_handle(), kNoTestFileText, QCoreApplication::applicationName().toStdString());
    return;
  }
  TransferForm->show();
  // Any frame that arrives during the send is removed and dropped so it is neither shown nor left
  // queued; with none ready it waits briefly instead.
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
  // The progress of the send is passed on to the transfer form.
  auto on_progress = [this](uint8_t, const corvlib::ShortString& name, int32_t size, int32_t position) {
    TransferForm->show_progress(name, size, position);
  };
  lib::COM_SENDFILE(Port, kTestFile, on_frame, on_idle, on_progress);
  // The transfer form is hidden once COM_SENDFILE returns, however the send ended.
  TransferForm->hide();
}

}  // namespace corvane::samples::server
