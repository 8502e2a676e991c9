// The transfer dialog through a real batch: liblinedrv.so sends two files by
// Zmodem on a serial line whose far end is lrzsz's rz behind the pace relay
// (a 115200 bit/s line, so the batch lasts a few seconds), while the test
// polls DRVCOM_ISTRANSFILESDONE as a host does. The dialog's texts change as
// the batches' refresh rules say: never sooner than two clock seconds apart,
// but at once when a file ends or starts; "File 1 of 2" comes before
// "File 2 of 2"; both gauges reach 100 and paint their bar.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include "platform/library_loader.h"
#include "samples/common/transfer_dialog.h"
#include "tests/support/linedrv_entries.h"
#include "tests/support/peer_process.h"

namespace corvane::samples {
namespace {

using testing_support::LinedrvEntries;
using testing_support::PeerProcess;

constexpr int32_t kZmodem = 1;
constexpr int32_t kLine = 0;  // COM1

std::string make_folder(const std::string& name) {
  std::string pattern = "/tmp/corvane-dialog-" + name + ".XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  return made ? made : "/tmp";
}

void write_file(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pattern_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// One poll that wrote the dialog: what it wrote, and the clock seconds
// (TIMESECS) between which the batch computed it: from before the poll
// before it to after this one.
struct Refresh {
  std::map<QString, QString> texts;
  int computed_after = 0, shown_by = 0;
  bool file_change() const { return texts.count("FileCount") != 0; }
};

class TransferDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "transfer_dialog_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }
  void SetUp() override {
    config = make_folder("config");
    ours = make_folder("ours");
    theirs = make_folder("theirs");
    ::setenv("CORVANE_CONFIG_DIR", config.c_str(), 1);
    const std::string xdg = config + "/xdg";
    ::mkdir(xdg.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    library = platform::load_library(LINEDRV_LIBRARY_PATH);
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(testing_support::bind_linedrv(library, &drv));
    timesecs = reinterpret_cast<DRVCOM_CONSTANT_FN>(platform::find_symbol(library, "TIMESECS"));
    ASSERT_NE(timesecs, nullptr);
  }
  void TearDown() override {
    if (open) drv.close_port(kLine);
    if (library) platform::free_library(library);
    std::error_code ignored;
    for (const std::string& f : {config, ours, theirs}) std::filesystem::remove_all(f, ignored);
  }

  // rz behind the pace relay; our end is the pty the relay makes.
  void connect_rz(const char* bps) {
    std::vector<std::string> args = words(PACE_COMMAND);
    const std::string line = config + "/com1";
    for (const std::string& w : {std::string("--bps"), std::string(bps), std::string("--timeout"),
                                 std::string("60"), "pty:" + line, std::string("exec:rz -q")})
      args.push_back(w);
    ASSERT_TRUE(relay.start(args, {theirs, -1, config + "/relay.err"}));
    QElapsedTimer waited;
    waited.start();
    while (!std::filesystem::exists(line) && waited.elapsed() < 20000) pump(20);
    ASSERT_TRUE(std::filesystem::exists(line)) << "the relay made no line";
    ::setenv("CORVANE_COM1", line.c_str(), 1);
    ASSERT_EQ(drv.open_port(kLine, 57600), 1);
    open = true;
  }

  std::string config, ours, theirs;
  platform::LibraryHandle library = nullptr;
  LinedrvEntries drv{};
  DRVCOM_CONSTANT_FN timesecs = nullptr;
  PeerProcess relay;
  bool open = false;
};

TEST_F(TransferDialogTest, ShowsABatchAsItsRefreshRulesSay) {
  const std::string one = pattern_bytes(4000, 1), two = pattern_bytes(36000, 2);
  write_file(ours + "/one.bin", one);
  write_file(ours + "/two.bin", two);
  connect_rz("115200");

  TransferDialog dialog;
  dialog.show();
  std::vector<Refresh> refreshes;
  Refresh current;
  QObject::connect(&dialog, &SampleForm::textShown,
                   [&](const QString& control, const QString& text) { current.texts[control] = text; });

  const std::string list = ours + "/one.bin " + ours + "/two.bin";
  drv.send_files(kLine, kZmodem, list.c_str(), dialog.display_window());
  int before_last_poll = timesecs();
  bool done = false;
  QElapsedTimer clock;
  clock.start();
  while (!done && clock.elapsed() < 60000) {
    const int before = timesecs();
    done = drv.files_done(kLine) == 1;
    if (!current.texts.empty()) {
      current.computed_after = before_last_poll;
      current.shown_by = timesecs();
      refreshes.push_back(current);
      current = Refresh{};
    }
    before_last_poll = before;
    pump(50);
  }
  ASSERT_TRUE(done) << "the batch did not end";
  EXPECT_EQ(drv.last_file_success(kLine), 1);
  EXPECT_EQ(drv.files_sent(kLine), 2);
  EXPECT_EQ(relay.wait(20000), 0) << read_file(config + "/relay.err");
  EXPECT_EQ(read_file(theirs + "/one.bin"), one);
  EXPECT_EQ(read_file(theirs + "/two.bin"), two);

  ASSERT_GE(refreshes.size(), 3u);
  // The files in order, each announced when it starts.
  std::vector<QString> counts;
  for (const Refresh& r : refreshes)
    if (r.file_change() && (counts.empty() || counts.back() != r.texts.at("FileCount")))
      counts.push_back(r.texts.at("FileCount"));
  EXPECT_EQ(counts, (std::vector<QString>{"File 1 of 2", "File 2 of 2"}));
  EXPECT_EQ(refreshes.front().texts.at("Protocol"), "ZMODEM");
  EXPECT_EQ(refreshes.front().texts.at("FileName"), QString::fromStdString(ours + "/one.bin").section('/', -1));

  // A refresh never comes sooner than two clock seconds after the one
  // before it, unless a file changed: that refresh, and the first of the
  // next file's bytes after it, come at once.
  for (size_t i = 1; i < refreshes.size(); ++i) {
    if (refreshes[i].file_change() || refreshes[i - 1].file_change()) continue;
    EXPECT_GE(refreshes[i].shown_by, refreshes[i - 1].computed_after + 2) << "refresh " << i;
  }
  // The first file ends well within two seconds of its first refresh, and
  // its end shows at once: its gauge at 100. (When the second file has
  // begun by the next poll already, that poll shows the second file's
  // start instead, at once all the same.)
  size_t end_of_one = refreshes.size();
  for (size_t i = 0; i < refreshes.size() && end_of_one == refreshes.size(); ++i) {
    const auto bytes = refreshes[i].texts.find("FileBytes");
    const auto count = refreshes[i].texts.find("FileCount");
    if ((bytes != refreshes[i].texts.end() && bytes->second.trimmed() == "4000") ||
        (count != refreshes[i].texts.end() && count->second == "File 2 of 2"))
      end_of_one = i;
  }
  ASSERT_LT(end_of_one, refreshes.size()) << "the first file's end was never shown";
  ASSERT_GT(end_of_one, 0u) << "the first refresh already shows the first file's end";
  EXPECT_TRUE(refreshes[end_of_one].file_change());
  EXPECT_LT(refreshes[end_of_one].shown_by, refreshes[0].computed_after + 2);

  // The end: both gauges full, the last file whole.
  const Refresh& last = refreshes.back();
  EXPECT_EQ(last.texts.at("FileBytes").trimmed(), "36000");
  EXPECT_EQ(dialog.text(111), "File 2 of 2");
  EXPECT_EQ(dialog.gauge(TransferDialog::kFileGauge)->position(), 100);
  EXPECT_EQ(dialog.gauge(TransferDialog::kBatchGauge)->position(), 100);
  EXPECT_EQ(dialog.text(154).trimmed(), "0");

  // What the gauge painted: the bar blue from end to end, the text white on it.
  GaugeWidget* gauge = dialog.gauge(TransferDialog::kBatchGauge);
  const QImage picture = gauge->grab().toImage();
  ASSERT_GT(picture.width(), 10);
  const int y = picture.height() / 2;
  EXPECT_EQ(picture.pixelColor(3, y), QColor(0, 0, 255));
  EXPECT_EQ(picture.pixelColor(picture.width() - 4, y), QColor(0, 0, 255));
  bool white = false;
  for (int x = 0; x < picture.width() && !white; ++x) white = picture.pixelColor(x, y) == QColor(255, 255, 255);
  EXPECT_TRUE(white) << "the percentage is drawn white on the bar";
}

TEST_F(TransferDialogTest, ALaterWindowTakesTheDisplayAndNoWindowShowsNothing) {
  const std::string data = pattern_bytes(20000, 3);
  write_file(ours + "/data.bin", data);
  connect_rz("0");
  auto first = std::make_unique<TransferDialog>();
  TransferDialog second;
  int first_texts = 0, second_texts = 0;
  QObject::connect(first.get(), &SampleForm::textShown, [&] { ++first_texts; });
  QObject::connect(&second, &SampleForm::textShown, [&] { ++second_texts; });
  const std::string list = ours + "/data.bin";
  drv.send_files(kLine, kZmodem, list.c_str(), first->display_window());
  // The first dialog goes before the batch writes to it: a window that is
  // gone shows nothing and harms nothing.
  first.reset();
  drv.set_hwnd(kLine, second.display_window());
  QElapsedTimer clock;
  clock.start();
  while (drv.files_done(kLine) == 0 && clock.elapsed() < 30000) pump(20);
  EXPECT_EQ(drv.last_file_success(kLine), 1);
  EXPECT_EQ(first_texts, 0);
  EXPECT_GT(second_texts, 0);
  EXPECT_EQ(second.text(111), "File 1 of 1");
  EXPECT_EQ(relay.wait(20000), 0);
}

}  // namespace
}  // namespace corvane::samples
