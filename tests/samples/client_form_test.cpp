// demo_client's forms: what they show at start, the "Local " and unusable
// address cases, connecting to a server at the TCP level (test frame,
// received frames, file request, logoff, carrier loss), and cancelling a file
// the real demo_server sends.
#include <QApplication>
#include <QCursor>
#include <QProgressBar>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "corvlib/inprogram.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/paths.h"
#include "samples/client/client_form.h"
#include "samples/common/script_runner.h"
#include "tests/samples/sample_test_support.h"

namespace corvane::samples::client {
namespace {

using testing::environment;
using testing::pump_until;
using testing::RawListener;
using testing::RawPeer;

// Returns the named QLabel's text, or "<no Name>" so that a missing label shows up in the failed
// comparison instead of dereferencing null.
QString text_of(QWidget* parent, const char* name) {
  auto* label = parent->findChild<QLabel*>(name);
  return label ? label->text() : QString("<no %1>").arg(name);
}

class ClientForm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::first_test_in_process()) GTEST_SKIP() << "each test runs in a process of its own (as CTest runs them)";
    // Clearing the recorded boxes means each test sees only the message boxes its own actions
    // opened.
    env_ = &environment("demo_client");
    env_->boxes->clear();
    form_ = std::make_unique<TForm1>();
    form_->show();
  }
  void TearDown() override {
    // The script runner is released before the form it drives.
    runner_.reset();
    form_.reset();
  }

  void choose(const QString& item) {
    // findText matches exactly by default, so item names must include trailing spaces such as
    // "Local ".
    const int index = form_->PortSelection->findText(item);
    // An ASSERT inside this void helper only returns from the helper; the calling test carries on.
    ASSERT_GE(index, 0) << item.toStdString();
    form_->PortSelection->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, so the signal is emitted by hand to run the form's
    // handler as a user's pick would.
    emit form_->PortSelection->activated(index);
  }

  // Answers the input box that the connect click opens, as a person would.
  void answer_address(const QString& address) {
    // Runs a one-step script that types the address into the box. set_ends_program(false) is set
    // so that finishing the script does not end the program.
    runner_ = std::make_unique<ScriptRunner>(parse_script("type \"" + address + "\"").steps, "test");
    runner_->set_ends_program(false);
    runner_->start();
  }

  // Clicks "Connect to Server" on Network-1 against a plain TCP listener that
  // acknowledges every frame.
  void connect_to_listener(RawListener& listener, RawPeer& peer) {
    choose("Network-1");
    ASSERT_TRUE(listener.listen_on(env_->link_port));
    listener.serve_into(peer, true);
    answer_address("127.0.0.1");
    // The click is queued rather than made directly, so it runs from inside the event pumping
    // below, while the runner answers the address box.
    QTimer::singleShot(0, form_->Button1, &QPushButton::click);
    // Waits up to 10000 for connected() to turn true.
    ASSERT_TRUE(pump_until([&] { return form_->connected(); }, 10000));
  }

  testing::Environment* env_ = nullptr;
  std::unique_ptr<TForm1> form_;
  std::unique_ptr<ScriptRunner> runner_;
};

TEST_F(ClientForm, ShowsItsTextsAndStartsDisconnected) {
  TForm1& f = *form_;
  EXPECT_EQ(f.objectName(), "Form1");
  EXPECT_EQ(f.windowTitle(), "Sample 32-bit Client using Corvane");
  EXPECT_EQ(f.frameGeometry().size(), QSize(436, 402));
  EXPECT_EQ(f.palette().color(QPalette::Window), QColor(192, 192, 192));

  EXPECT_EQ(f.GroupBox1->title(), "Activity");
  EXPECT_EQ(text_of(&f, "Label1"), "Status:");
  EXPECT_EQ(f.StatusText->text(), "Waiting for a Connection");
  EXPECT_EQ(text_of(&f, "Label3"), "Last Frame Command:");
  EXPECT_EQ(f.LastCommandNum->text(), "None");
  EXPECT_EQ(text_of(&f, "Label5"), "Last Frame Data:");
  EXPECT_EQ(f.LastCommandData->text(), "None");
  EXPECT_EQ(f.GroupBox2->title(), "Server Configuration");
  EXPECT_EQ(text_of(f.GroupBox2, "Label2"), "38400 Baud");
  EXPECT_EQ(text_of(&f, "Label11"), "Download Directory: ");

  // 17 entries: "Local " at index 0, "Com-3 " at 3 and "Network-8" at 16, with "Local " chosen at
  // start.
  EXPECT_EQ(f.PortSelection->count(), 17);
  EXPECT_EQ(f.PortSelection->itemText(0), "Local ");
  EXPECT_EQ(f.PortSelection->itemText(3), "Com-3 ");
  EXPECT_EQ(f.PortSelection->itemText(16), "Network-8");
  EXPECT_EQ(f.PortSelection->currentIndex(), 0);
  EXPECT_FALSE(f.PortSelection->isEditable());
  // 11 entries from C:\DOWNLOAD at index 0 to M:\DOWNLOAD at 10, with the first chosen.
  EXPECT_EQ(f.DownloadDir->count(), 11);
  EXPECT_EQ(f.DownloadDir->itemText(0), "C:\\DOWNLOAD");
  EXPECT_EQ(f.DownloadDir->itemText(10), "M:\\DOWNLOAD");
  EXPECT_EQ(f.DownloadDir->currentIndex(), 0);

  EXPECT_EQ(f.Button1->text(), "Connect to Server");
  EXPECT_TRUE(f.Button1->isEnabled());
  EXPECT_EQ(f.SendAFile->text(), "Send A File (Bi-Protocol)");
  EXPECT_FALSE(f.SendAFile->isEnabled());
  EXPECT_EQ(f.Button2->text(), "Request File From Server");
  EXPECT_FALSE(f.Button2->isEnabled());
  EXPECT_TRUE(f.Timer1->isActive());
  EXPECT_EQ(f.Timer1->interval(), 1000);
  EXPECT_EQ(f.OpenDialog1->objectName(), "OpenDialog1");
  EXPECT_EQ(f.OpenDialog1->nameFilters(), QStringList({"ZIP Files (*.ZIP)", "ALL Files (*.*)"}));
  EXPECT_EQ(f.port(), 0);
  EXPECT_FALSE(f.connected());
  // The library's receive directory starts as C:\Download\, which differs in case from the combo's
  // first entry.
  EXPECT_EQ(corvlib::inprogram::library().receive_directory().str(), "C:\\Download\\");
  EXPECT_TRUE(testing::box_texts().empty());
}

TEST_F(ClientForm, ReceiveAndTransferFormsWaitHidden) {
  TReceiveForm* r = form_->receive_form();
  EXPECT_EQ(r->objectName(), "ReceiveForm");
  EXPECT_EQ(r->windowTitle(), "Client Receiving File");
  EXPECT_FALSE(r->isVisible());
  EXPECT_EQ(text_of(r, "Label1"), "Receiving:");
  EXPECT_EQ(text_of(r, "Label2"), "FileSize:");
  EXPECT_EQ(text_of(r, "Label3"), "Bytes Sent:");
  EXPECT_EQ(r->FName->text(), "FName");
  EXPECT_EQ(r->FSize->text(), "FSize");
  EXPECT_EQ(r->BytesOut->text(), "BytesOut");
  EXPECT_EQ(r->Perc->value(), 0);
  EXPECT_EQ(r->CancelButton->text(), "&Cancel");

  TTransferForm* t = form_->transfer_form();
  EXPECT_EQ(t->objectName(), "TransferForm");
  EXPECT_EQ(t->windowTitle(), "Transfer");
  EXPECT_FALSE(t->isVisible());
  EXPECT_EQ(text_of(t, "Label1"), "Sending:");
}

TEST_F(ClientForm, LocalShowsItsMessageAndDoesNotConnect) {
  // With "Local " still chosen, Connect opens exactly one box and changes none of the form's
  // state.
  form_->Button1->click();
  const std::vector<platform::BoxRequest> boxes = env_->boxes->boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Local support not available with 32-bit DLLs.  Use Network-#.");
  EXPECT_EQ(boxes[0].caption, "demo_client");
  EXPECT_FALSE(form_->connected());
  EXPECT_EQ(form_->Button1->text(), "Connect to Server");
  EXPECT_EQ(form_->StatusText->text(), "Waiting for a Connection");
  EXPECT_FALSE(form_->SendAFile->isEnabled());
  EXPECT_TRUE(form_->PortSelection->isEnabled());
  // The hourglass and the capture are gone again.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(platform::current_cursor(), platform::CursorShape::Arrow);
  EXPECT_EQ(platform::capture_window(), nullptr);
}

TEST_F(ClientForm, UnusableAddressEndsInTheFailureMessage) {
  choose("Network-4");
  // Choosing Network-4 sets the port to 515 before any connect.
  EXPECT_EQ(form_->port(), 515);
  answer_address("300.1.1.1");
  // The twenty one-second polls run on a clock that skips its waits.
  platform::ManualClock clock;
  // The clock is swapped only around the click, so the waits inside it use the manual clock and
  // later code uses the real one.
  platform::set_clock(&clock);
  form_->Button1->click();
  platform::set_clock(nullptr);

  // The two boxes come in this order: the invalid address first, then the overall failure.
  EXPECT_EQ(testing::box_texts(),
            std::vector<std::string>({"The network address you entered is not a valid address.",
                                      "Client failed to connect to Server!"}));
  EXPECT_EQ(env_->boxes->boxes().back().caption, "demo_client");
  EXPECT_FALSE(form_->connected());
  EXPECT_EQ(form_->Button1->text(), "Connect to Server");
  EXPECT_FALSE(form_->Button2->isEnabled());
  EXPECT_EQ(platform::capture_window(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ClientForm, ConnectsSendsItsTestFrameAndLogsOff) {
  RawListener listener;
  RawPeer peer;
  // While the connect waits, the hourglass shows and the form holds the mouse.
  bool waited_visibly = false;
  // Samples every 5 ms during the connect. A single sample with the wait cursor and capture on the
  // form's window is enough.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor &&
        platform::capture_window() == static_cast<platform::Hwnd>(form_->window_handle()))
      waited_visibly = true;
  });
  watch.start(5);
  connect_to_listener(listener, peer);
  EXPECT_TRUE(waited_visibly);

  EXPECT_EQ(form_->StatusText->text(), "Connected");
  EXPECT_EQ(form_->Button1->text(), "Disconnect");
  EXPECT_TRUE(form_->SendAFile->isEnabled());
  EXPECT_TRUE(form_->Button2->isEnabled());
  EXPECT_FALSE(form_->PortSelection->isEnabled());
  // While connected, port() reports 99.
  EXPECT_EQ(form_->port(), 99);

  // The first frame the client sends is command 500 with its fixed test text.
  std::optional<testing::Frame> test_frame = peer.await_frame(10000);
  ASSERT_TRUE(test_frame);
  EXPECT_EQ(test_frame->command, 500);
  EXPECT_EQ(test_frame->data, "Testing Frame Send!");
  EXPECT_EQ(peer.received().substr(0, 1), "B");  // the link's first byte
  // Once the wait is over, the hourglass goes, and Timer1 runs at 300 instead of 1000 while
  // connected.
  EXPECT_TRUE(pump_until([&] { return QApplication::overrideCursor() == nullptr; }, 5000));
  EXPECT_EQ(form_->Timer1->interval(), 300);

  // What the server sends is shown.
  peer.send_frame(1, 105, "Welcome!");
  ASSERT_TRUE(pump_until([&] { return form_->LastCommandNum->text() == "105"; }, 5000));
  EXPECT_EQ(form_->LastCommandData->text(), "Welcome!");

  // Request File sends command 2.
  form_->Button2->click();
  std::optional<testing::Frame> request = peer.await_frame(5000);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->command, 2);
  EXPECT_EQ(request->data, "Request file send!!");

  // Button1 now reads "Disconnect". It sends the logoff frame, command 1, and the form is reset by
  // the time the click returns.
  form_->Button1->click();
  std::optional<testing::Frame> logoff = peer.await_frame(5000);
  ASSERT_TRUE(logoff);
  EXPECT_EQ(logoff->command, 1);
  EXPECT_EQ(logoff->data, "Logoff/Disconnect!");
  EXPECT_FALSE(form_->connected());
  EXPECT_EQ(form_->StatusText->text(), "Not Connected");
  EXPECT_EQ(form_->Button1->text(), "Connect to Server");
  EXPECT_FALSE(form_->SendAFile->isEnabled());
  EXPECT_FALSE(form_->Button2->isEnabled());
  EXPECT_TRUE(form_->PortSelection->isEnabled());
  // After logoff, port() reads 512.
  EXPECT_EQ(form_->port(), 512);
}

TEST_F(ClientForm, CarrierLossEndsTheConnectionButKeepsTheStatusText) {
  RawListener listener;
  RawPeer peer;
  connect_to_listener(listener, peer);
  ASSERT_TRUE(peer.await_frame(10000));
  // Closing the peer's end is the carrier loss. The form may take up to 15000 to notice it.
  peer.close();
  ASSERT_TRUE(pump_until([&] { return !form_->connected(); }, 15000));
  EXPECT_EQ(form_->Button1->text(), "Connect to Server");
  EXPECT_FALSE(form_->SendAFile->isEnabled());
  EXPECT_FALSE(form_->Button2->isEnabled());
  EXPECT_TRUE(form_->PortSelection->isEnabled());
  EXPECT_EQ(form_->Timer1->interval(), 1000);
  // The buttons and timer reset, but StatusText keeps "Connected".
  EXPECT_EQ(form_->StatusText->text(), "Connected");
}

// The client in this process, the real demo_server in another.
TEST_F(ClientForm, CancellingTheReceiveFormStopsTheServersSend) {
  // The server runs as a child program with its own root directory; its test file is written under
  // that root's c directory.
  testing::ChildProgram server(DEMO_SERVER, "server");
  // A 4 MiB file makes the send last long enough for the cancel to land mid-transfer.
  const int32_t size = 4 * 1024 * 1024;
  {
    std::ofstream test_file(server.root() + "/c/TESTSEND.ZIP", std::ios::binary);
    std::string block(size, '\0');
    // Fills the file with a pattern computed from each byte's index, so it is not all zeros.
    for (int32_t i = 0; i < size; ++i) block[size_t(i)] = char((uint32_t(i) * 7919u) >> 3);
    test_file << block;
  }
  // The server's send must end long before the whole file could have gone.
  ASSERT_TRUE(server.start(
      "click OKBtn\n"
      "choose PortSelection Network-1\n"
      "wait StatusText Connected 30\n"
      "wait LastCommandNum 2 30\n"
      "wait-shown TransferForm 10\n"
      "wait-hidden TransferForm 20\n"
      "check StatusText Connected\n"
      "quit\n"));
  // The client may only connect once the server listens on the link port; the server's transcript
  // is printed if it never does.
  ASSERT_TRUE(pump_until([&] { return testing::is_listening(env_->link_port); }, 20000)) << server.transcript();

  choose("Network-1");
  answer_address("127.0.0.1");
  QTimer::singleShot(0, form_->Button1, &QPushButton::click);
  ASSERT_TRUE(pump_until([&] { return form_->connected() && !QApplication::overrideCursor(); }, 20000));

  form_->Button2->click();
  TReceiveForm* receive = form_->receive_form();
  // Waiting for a byte count above zero ensures the transfer is under way before the cancel.
  ASSERT_TRUE(pump_until([&] { return receive->isVisible() && receive->BytesOut->text().toInt() > 0; }, 20000));
  EXPECT_EQ(receive->FName->text(), "TESTSEND.ZIP");
  EXPECT_EQ(receive->FSize->text(), QString::number(size));

  // Queued so that the cancel is handled from inside the following event pumping.
  QTimer::singleShot(0, receive->CancelButton, &QPushButton::click);
  // The server stops, ends the file, and the form closes at that end.
  ASSERT_TRUE(pump_until([&] { return !receive->isVisible(); }, 20000));
  // map_path turns the DOS-style path into the host path. The file must exist, be non-empty and be
  // smaller than 4 MiB, showing a partial receive.
  const std::string received = platform::map_path("C:\\Download\\TESTSEND.ZIP");
  ASSERT_TRUE(std::filesystem::exists(received));
  EXPECT_GT(std::filesystem::file_size(received), 0u);
  EXPECT_LT(std::filesystem::file_size(received), uintmax_t(size));

  // The server's script checked that its transfer form closed and its status stayed Connected. An
  // end code of 0 within 30000 confirms that.
  EXPECT_EQ(server.wait_for_end(30000), 0) << server.transcript();
}

}  // namespace
}  // namespace corvane::samples::client
