// demo_server's forms: what they show at start, the port choice, and the
// server meeting a caller over TCP (welcome, frames, the missing test file,
// logoff, carrier loss), with both event loops running.
#include <QApplication>
#include <QCursor>
#include <QProgressBar>
#include <QPushButton>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "corvlib/inprogram.h"
#include "platform/message_loop.h"
#include "platform/paths.h"
#include "samples/server/intro_dialog.h"
#include "samples/server/server_form.h"
#include "tests/samples/sample_test_support.h"

namespace corvane::samples::server {
namespace {

using testing::environment;
using testing::pump_until;
using testing::RawPeer;

// A missing label yields "<no Name>" instead of a null dereference, so the comparison fails with a
// message that names the label.
QString text_of(QWidget* parent, const char* name) {
  auto* label = parent->findChild<QLabel*>(name);
  return label ? label->text() : QString("<no %1>").arg(name);
}

class ServerForm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the first test in a process runs, and any later one is skipped with the reason shown,
    // so a suite run in one process exercises a single test.
    if (!testing::first_test_in_process()) GTEST_SKIP() << "each test runs in a process of its own (as CTest runs them)";
    env_ = &environment("demo_server");
    // The recorded message boxes are cleared so that box checks see only the boxes this test
    // raises.
    env_->boxes->clear();
    form_ = std::make_unique<TForm1>();
    form_->show();
  }
  void TearDown() override { form_.reset(); }

  // findText needs an exact match, so "Com-3 " and "Local " need their blanks. setCurrentIndex
  // alone does not emit activated in Qt, so the signal is emitted here to run the form's handler
  // as a user's choice would.
  void choose(const QString& item) {
    const int index = form_->PortSelection->findText(item);
    ASSERT_GE(index, 0) << item.toStdString();
    form_->PortSelection->setCurrentIndex(index);
    emit form_->PortSelection->activated(index);
  }

  // Chooses the network item and lets a TCP caller in; the caller answers
  // every frame (the server's welcome first).
  void connect_caller(const QString& item, RawPeer& peer) {
    choose(item);
    // The server must be listening on the link port before the caller connects, or connect_to
    // would find no one.
    ASSERT_TRUE(pump_until([&] { return testing::is_listening(env_->link_port); }, 5000));
    ASSERT_TRUE(peer.connect_to(env_->link_port));
    peer.serve(true);
    std::optional<testing::Frame> welcome = peer.await_frame(10000);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->command, 105);
    EXPECT_EQ(welcome->data, "Welcome!");
    ASSERT_TRUE(form_->connected());
    // The override cursor being gone marks the end of the server's wait for the welcome's answer,
    // so the test continues only once the form is idle again.
    ASSERT_TRUE(pump_until([] { return QApplication::overrideCursor() == nullptr; }, 10000));
  }

  testing::Environment* env_ = nullptr;
  std::unique_ptr<TForm1> form_;
};

TEST_F(ServerForm, ShowsItsTextsAndStartsOnLocal) {
  TForm1& f = *form_;
  EXPECT_EQ(f.objectName(), "Form1");
  EXPECT_EQ(f.windowTitle(), "Sample 32-bit Server using Corvane");
  // frameGeometry includes the window frame, so this is the outer size, not the client area.
  EXPECT_EQ(f.frameGeometry().size(), QSize(454, 475));
  EXPECT_EQ(f.palette().color(QPalette::Window), QColor(192, 192, 192));

  EXPECT_EQ(f.GroupBox1->title(), "Activity");
  EXPECT_EQ(text_of(&f, "Label1"), "Status:");
  EXPECT_EQ(text_of(&f, "StatusText"), "Waiting for a Connection");
  EXPECT_EQ(text_of(&f, "Label3"), "Last Frame Command:");
  EXPECT_EQ(text_of(&f, "LastCommandNum"), "None");
  EXPECT_EQ(text_of(&f, "Label5"), "Last Frame Data:");
  EXPECT_EQ(text_of(&f, "LastCommandData"), "None");
  EXPECT_EQ(text_of(&f, "Label12"), "Beyond Communications!");
  EXPECT_EQ(text_of(&f, "Label2"), "Corvane Allows for the easy implementation of:");
  EXPECT_EQ(text_of(&f, "Label4"),
            "TCP/IP Internet (and Local Network) support!  Windows Communiations (COMM.DRV)!");
  EXPECT_EQ(text_of(&f, "Label6"), "Includes a complete Bi-Directional type Zmodem Protocol!");
  EXPECT_EQ(text_of(&f, "Label8"), "Years of reliable testing and optimizing!");
  EXPECT_NE(f.findChild<QWidget*>("Shape1"), nullptr);
  EXPECT_EQ(f.GroupBox2->title(), "Server Configuration");
  EXPECT_EQ(text_of(f.GroupBox2, "Label10"), "38400 Baud");
  EXPECT_EQ(text_of(&f, "Label11"), "Download Directory: ");

  QStringList ports;
  for (int i = 0; i < f.PortSelection->count(); ++i) ports << f.PortSelection->itemText(i);
  EXPECT_EQ(ports, QStringList({"Local ", "Com-1", "Com-2", "Com-3 ", "Com-4", "Com-5", "Com-6", "Com-7",
                                "Com-8", "Network-1", "Network-2", "Network-3", "Network-4", "Network-5",
                                "Network-6", "Network-7", "Network-8"}));
  EXPECT_FALSE(f.PortSelection->isEditable());
  EXPECT_EQ(f.PortSelection->currentIndex(), 0);
  EXPECT_TRUE(f.PortSelection->isEnabled());
  QStringList dirs;
  for (int i = 0; i < f.DownloadDir->count(); ++i) dirs << f.DownloadDir->itemText(i);
  EXPECT_EQ(dirs, QStringList({"C:\\DOWNLOAD", "D:\\DOWNLOAD", "E:\\DOWNLOAD", "F:\\DOWNLOAD", "G:\\DOWNLOAD",
                               "H:\\DOWNLOAD", "I:\\DOWNLOAD", "J:\\DOWNLOAD", "K:\\DOWNLOAD", "L:\\DOWNLOAD",
                               "M:\\DOWNLOAD"}));
  EXPECT_FALSE(f.DownloadDir->isEditable());
  EXPECT_EQ(f.DownloadDir->currentIndex(), 0);

  EXPECT_EQ(f.Timer1->objectName(), "Timer1");
  // At start the timer ticks every 1000 ms; the connected tests below expect 300.
  EXPECT_TRUE(f.Timer1->isActive());
  EXPECT_EQ(f.Timer1->interval(), 1000);
  // Local is port 0; network items map to 511 plus their number, for example Network-1 to 512,
  // Network-2 to 513 and Network-3 to 514.
  EXPECT_EQ(f.port(), 0);
  EXPECT_FALSE(f.connected());
  // The receive directory is made and set.
  EXPECT_TRUE(std::filesystem::is_directory(platform::map_path("C:\\Download")));
  // The default receive directory gets a trailing backslash, while map_path puts the drive path
  // onto the host file system where the test can find it.
  EXPECT_EQ(corvlib::inprogram::library().receive_directory().str(), "C:\\Download\\");
  EXPECT_TRUE(testing::box_texts().empty());
}

TEST_F(ServerForm, TransferFormWaitsHiddenWithItsTexts) {
  TTransferForm* t = form_->transfer_form();
  EXPECT_EQ(t->objectName(), "TransferForm");
  EXPECT_EQ(t->windowTitle(), "Transfer");
  EXPECT_FALSE(t->isVisible());
  EXPECT_TRUE(t->isWindow());
  EXPECT_EQ(text_of(t, "Label1"), "Sending:");
  EXPECT_EQ(text_of(t, "Label2"), "FileSize:");
  EXPECT_EQ(text_of(t, "Label3"), "Bytes Sent:");
  EXPECT_EQ(t->FName->text(), "FName");
  EXPECT_EQ(t->FSize->text(), "FSize");
  EXPECT_EQ(t->BytesOut->text(), "BytesOut");
  EXPECT_EQ(t->Perc->minimum(), 0);
  EXPECT_EQ(t->Perc->maximum(), 100);
  EXPECT_EQ(t->Perc->value(), 0);
  EXPECT_EQ(t->CancelButton->text(), "&Cancel");

  t->show_progress("TESTSEND.ZIP", 1000, 250);
  EXPECT_EQ(t->FName->text(), "TESTSEND.ZIP");
  EXPECT_EQ(t->FSize->text(), "1000");
  EXPECT_EQ(t->BytesOut->text(), "250");
  // 250 bytes of 1000 is 250 * 100 / 1000 = 25 percent.
  EXPECT_EQ(t->Perc->value(), 25);
}

TEST_F(ServerForm, IntroductionDialogClosesWithOk) {
  TIntroDialog intro;
  EXPECT_EQ(intro.objectName(), "IntroDialog");
  EXPECT_TRUE(intro.isModal());
  EXPECT_EQ(intro.OKBtn->text(), "OK");
  // exec runs its own event loop and blocks, so the click is queued beforehand, 50 ms ahead, or
  // the dialog would never close.
  QTimer::singleShot(50, intro.OKBtn, &QPushButton::click);
  EXPECT_EQ(intro.exec(), QDialog::Accepted);
}

// Index 2 is "E:\DOWNLOAD", which becomes the receive directory with a trailing backslash added
// and its upper case kept.
TEST_F(ServerForm, DownloadDirChoiceBecomesTheReceiveDirectory) {
  form_->DownloadDir->setCurrentIndex(2);
  emit form_->DownloadDir->activated(2);
  EXPECT_EQ(corvlib::inprogram::library().receive_directory().str(), "E:\\DOWNLOAD\\");
  EXPECT_TRUE(std::filesystem::is_directory(platform::map_path("E:\\DOWNLOAD")));
}

TEST_F(ServerForm, NetworkThreeListensOnPort514AndWelcomesACaller) {
  choose("Network-3");
  EXPECT_EQ(form_->port(), 514);
  EXPECT_EQ(form_->StatusText->text(), "Not Connected");
  ASSERT_TRUE(pump_until([&] { return testing::is_listening(env_->link_port); }, 5000));

  RawPeer peer;
  ASSERT_TRUE(peer.connect_to(env_->link_port));
  // The welcome is sent while the server waits for its answer with the
  // hourglass showing and the mouse held by the form.
  std::optional<testing::Frame> welcome;
  bool hourglass = false;
  bool captured = false;
  // The handler runs while the server still waits for the answer, so the cursor, the mouse
  // capture, the status and the 300 ms timer are sampled inside that wait. Acknowledging the
  // sequence is what lets the wait end.
  peer.on_frame = [&](const testing::Frame& f) {
    if (welcome) return;
    welcome = f;
    hourglass = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    captured = platform::capture_window() == static_cast<platform::Hwnd>(form_->window_handle());
    EXPECT_TRUE(form_->connected());
    EXPECT_EQ(form_->StatusText->text(), "Connected");
    EXPECT_FALSE(form_->PortSelection->isEnabled());
    EXPECT_EQ(form_->Timer1->interval(), 300);
    peer.acknowledge(f.sequence);
  };
  // With false the peer does not answer frames on its own, so on_frame alone acknowledges the
  // welcome.
  peer.serve(false);
  ASSERT_TRUE(pump_until([&] { return welcome && QApplication::overrideCursor() == nullptr; }, 10000));
  EXPECT_EQ(welcome->command, 105);
  EXPECT_EQ(welcome->data, "Welcome!");
  EXPECT_TRUE(hourglass);
  EXPECT_TRUE(captured);
  // Once the wait is over, the mouse capture has been released again.
  EXPECT_EQ(platform::capture_window(), nullptr);
  EXPECT_EQ(form_->port(), 514);
}

TEST_F(ServerForm, NestedTimerTicksWaitWhileTheWelcomeWaitsForItsAnswer) {
  choose("Network-1");
  ASSERT_TRUE(pump_until([&] { return testing::is_listening(env_->link_port); }, 5000));
  RawPeer peer;
  ASSERT_TRUE(peer.connect_to(env_->link_port));

  // The server waits for the welcome's answer inside its timer handler. A
  // frame of the caller's is taken in by that wait, and Qt's timer keeps
  // ticking, but no tick shows the frame before the handler has returned.
  int ticks = 0;
  QObject::connect(form_->Timer1, &QTimer::timeout, [&] { ++ticks; });
  QString shown_during_wait;
  int ticks_during_wait = 0;
  bool answered = false;
  // The caller sends its own frame during the welcome's wait and holds the acknowledgement for
  // 1500 ms. At a 300 ms interval that is about five timer ticks, and the test requires at least 3
  // while the label still reads "None".
  peer.on_frame = [&](const testing::Frame& welcome) {
    // Only the first welcome triggers this, so a repeated frame does not send a second test frame.
    if (welcome.command != 105 || answered) return;
    peer.send_frame(1, 500, "Testing Frame Send!");
    ticks = 0;
    QTimer::singleShot(1500, [&, welcome] {
      shown_during_wait = form_->LastCommandNum->text();
      ticks_during_wait = ticks;
      answered = true;
      peer.acknowledge(welcome.sequence);
    });
  };
  peer.serve(false);
  // The frame taken in during the wait appears only after the handler returns and a later tick
  // shows it.
  ASSERT_TRUE(pump_until([&] { return form_->LastCommandNum->text() == "500"; }, 15000));
  EXPECT_TRUE(answered);
  EXPECT_EQ(shown_during_wait, "None");
  EXPECT_GE(ticks_during_wait, 3);
  EXPECT_EQ(form_->LastCommandData->text(), "Testing Frame Send!");
}

TEST_F(ServerForm, MissingTestFileIsReportedAndTheCallerStays) {
  // The test file is removed so that the file request can only raise the "could not find" box.
  std::filesystem::remove(platform::map_path("C:\\TESTSEND.ZIP"));
  RawPeer peer;
  connect_caller("Network-1", peer);

  peer.send_frame(1, 2, "Request file send!!");
  ASSERT_TRUE(pump_until([] { return !testing::box_texts().empty(); }, 5000));
  const std::vector<platform::BoxRequest> boxes = env_->boxes->boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Could not find test send file C:\\TESTSEND.ZIP");
  EXPECT_EQ(boxes[0].caption, "demo_server");
  EXPECT_EQ(form_->LastCommandNum->text(), "2");
  EXPECT_EQ(form_->LastCommandData->text(), "Request file send!!");
  EXPECT_FALSE(form_->transfer_form()->isVisible());

  // Still connected a few ticks later.
  testing::pump_for(1000);
  EXPECT_TRUE(form_->connected());
  EXPECT_EQ(form_->StatusText->text(), "Connected");

  // The logoff frame ends the call and the port waits again.
  peer.send_frame(2, 1, "Logoff/Disconnect!");
  ASSERT_TRUE(pump_until([&] { return !form_->connected(); }, 5000));
  EXPECT_EQ(form_->StatusText->text(), "Not Connected");
  EXPECT_EQ(form_->LastCommandNum->text(), "1");
  EXPECT_EQ(form_->LastCommandData->text(), "Logoff/Disconnect!");
  EXPECT_TRUE(form_->PortSelection->isEnabled());
  // After logoff the selection stays Network-1, so the port remains 512.
  EXPECT_EQ(form_->port(), 512);
}

TEST_F(ServerForm, CancelOnTheTransferFormStopsTheSend) {
  // The 1 << 20 bytes (1048576) are far more than a stalled send can get through before the
  // cancel.
  const int32_t size = 1 << 20;
  {
    const std::string path = platform::map_path("C:\\TESTSEND.ZIP");
    std::ofstream file(path, std::ios::binary);
    file << std::string(size_t(size), 'x');
  }
  RawPeer peer;
  connect_caller("Network-1", peer);

  // The caller never reports a position, so the send stalls after its first
  // blocks. Cancel is pressed while the send waits inside the timer handler.
  int blocks = 0;
  bool shown_while_sending = false;
  bool ended = false;
  peer.on_frame = [&](const testing::Frame& f) {
    // Command 2000 frames are counted as blocks. On the first one the transfer form's visibility
    // is sampled, and Cancel is queued 300 ms later so it lands while the send waits.
    if (f.command == 2000 && ++blocks == 1) {
      shown_while_sending = form_->transfer_form()->isVisible();
      QTimer::singleShot(300, form_->transfer_form()->CancelButton, &QPushButton::click);
    }
    // A command 1998 frame marks the end of the send for the pump below.
    if (f.command == 1998) ended = true;
  };
  peer.send_frame(1, 2, "Request file send!!");
  ASSERT_TRUE(pump_until([&] { return ended && !form_->transfer_form()->isVisible(); }, 20000));
  EXPECT_TRUE(shown_while_sending);
  EXPECT_GE(blocks, 1);
  // With 1048576 bytes this allows fewer than 4195 blocks, which shows the send stopped before the
  // whole file.
  EXPECT_LT(blocks * 250, size);
  EXPECT_EQ(form_->transfer_form()->FName->text(), "TESTSEND.ZIP");
  EXPECT_EQ(form_->transfer_form()->FSize->text(), QString::number(size));
  EXPECT_LT(form_->transfer_form()->Perc->value(), 100);
  EXPECT_TRUE(form_->connected());
  // Cancelling raises no message box and keeps the caller connected.
  EXPECT_TRUE(testing::box_texts().empty());
}

TEST_F(ServerForm, CarrierLossReturnsToNotConnectedAndWaitsAgain) {
  RawPeer peer;
  connect_caller("Network-2", peer);
  EXPECT_EQ(form_->port(), 513);
  // Closing the socket drops the carrier from the server's side.
  peer.close();
  ASSERT_TRUE(pump_until([&] { return !form_->connected(); }, 10000));
  EXPECT_EQ(form_->StatusText->text(), "Not Connected");
  EXPECT_TRUE(form_->PortSelection->isEnabled());
  EXPECT_EQ(form_->PortSelection->currentText(), "Network-2");
  EXPECT_EQ(form_->port(), 513);
  // After the drop the timer keeps its 300 ms interval and the chosen item stays selected.
  EXPECT_EQ(form_->Timer1->interval(), 300);

  // The reopened port takes the next caller once the timer has armed it
  // again (a caller before that is told the server is busy).
  testing::pump_for(800);
  RawPeer again;
  ASSERT_TRUE(again.connect_to(env_->link_port));
  again.serve(true);
  EXPECT_TRUE(pump_until([&] { return form_->connected(); }, 5000));
  // The new caller must have been taken as a call, not refused: nothing it received contains
  // "BUSY".
  EXPECT_EQ(again.received().find("BUSY"), std::string::npos);
}

TEST_F(ServerForm, ComOneIsTheLineDriversLineOneTheSecondSerialDevice) {
  // A pseudo terminal stands for the system's second serial device; like a
  // local line it has carrier as soon as it is open.
  int master = -1;
  int slave = -1;
  char name[128] = {};
  // The slave end is closed because the driver opens the device by the name stored in
  // CORVANE_COM2.
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::close(slave);
  ::setenv("CORVANE_COM1", "/nonexistent/first-serial-device", 1);
  ::setenv("CORVANE_COM2", name, 1);

  choose("Com-1");
  EXPECT_EQ(form_->port(), 1);
  ASSERT_TRUE(pump_until([&] { return form_->connected(); }, 5000));
  EXPECT_EQ(form_->StatusText->text(), "Connected");
  EXPECT_FALSE(form_->PortSelection->isEnabled());
  EXPECT_EQ(form_->Timer1->interval(), 300);

  // A frame over the line is shown and answered.
  RawPeer line;
  // The test talks on the master end of the pty, which stands as the far side of the line.
  line.adopt(master);
  line.send_frame(1, 500, "Testing Frame Send!");
  EXPECT_TRUE(pump_until([&] { return form_->LastCommandNum->text() == "500"; }, 5000));
  EXPECT_EQ(form_->LastCommandData->text(), "Testing Frame Send!");
  EXPECT_TRUE(pump_until(
      [&] {
        line.poll();
        // The expected bytes are built with an explicit length of 4 so the string keeps all four
        // exactly, and poll reads in what has arrived before each search.
        return line.received().find(std::string("\x01\x02" "A\x01", 4)) != std::string::npos;
      },
      5000));
}

}  // namespace
}  // namespace corvane::samples::server
