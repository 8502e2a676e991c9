// demo_host's window serving real callers: telnet callers (tests/support's
// telnet_caller) walk through its menu and run lrzsz on their connection.
// Two callers at once on two nodes, one downloading while the other uploads;
// a caller who drops in the middle of a download frees the node for the next
// caller and the host goes on; with every node taken, the next caller hears
// the busy text; what callers upload lands in the upload folder only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "samples/host/host_window.h"
#include "tests/support/free_port.h"
#include "tests/support/peer_process.h"

namespace corvane::samples::host {
namespace {

namespace fs = std::filesystem;
using testing_support::PeerProcess;

std::string make_folder() {
  char pattern[] = "/tmp/corvane-host-test.XXXXXX";
  const char* made = ::mkdtemp(pattern);
  return made ? made : "/tmp";
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads or offers it.
void write_file(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each byte is the top eight bits of a state updated once per byte. The same n and seed always
// give the same bytes, so a test can rebuild the expected contents and compare them whole, and
// seeds 1, 2 and 3 keep the files apart.
std::string pattern_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Checks done() before every round and then runs a nested event loop for about 10 ms, so the
// window's sockets and timers keep working while the test waits. It returns false only after a
// failed check once the time is past timeout_ms.
bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// A plain TCP caller that reads what the node sends.
class RawCaller {
 public:
  ~RawCaller() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Connects over loopback without a telnet dialogue, so the node sees a bare TCP caller.
  bool connect_to(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Everything until the node closes the connection or the time is up.
  std::string read_until_closed(int timeout_ms) {
    // Each poll waits at most 50 ms, so the loop notices the deadline. recv returning 0 (closed)
    // or an error ends the read early, and the bytes gathered so far are returned either way.
    std::string got;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout_ms) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[1024];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, size_t(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

class HostTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The QApplication is static and never deleted because its argc
  // and argv must outlive it. SIGPIPE is ignored so that writing to a caller that has dropped
  // fails with an error instead of ending the test process.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::signal(SIGPIPE, SIG_IGN);
    static int argc = 1;
    static char name[] = "host_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }
  // Builds a fresh tree under a temporary folder for each test and points the environment at it.
  // Because CORVANE_CONFIG_DIR is switched to the prepared run folder after prepare_run, the
  // window reads the prepared configuration and not the plain one it came from.
  void SetUp() override {
    top = make_folder();
    for (const char* f : {"config", "run", "files", "uploads", "xdg", "a", "b"}) fs::create_directories(top + "/" + f);
    ::chmod((top + "/xdg").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (top + "/xdg").c_str(), 1);
    ::setenv("CORVANE_ROOT", (top + "/root").c_str(), 1);
    ::setenv("CORVANE_CONFIG_DIR", (top + "/config").c_str(), 1);
    // The driver's log goes to a file in the test's own folder; its events later appear in the
    // window's log view.
    write_file(top + "/config/DRVTCPIP.INI", "[SETUP]\r\nLogFile=" + top + "/iplog\r\n");
    ASSERT_TRUE(driver.load()) << "liblinedrv.so was not found";
    settings.nodes = 4;
    settings.telnet_port = testing_support::free_tcp_port();
    settings.files = top + "/files";
    settings.uploads = top + "/uploads";
    std::string error;
    ASSERT_TRUE(prepare_run(driver.config_directory(), top + "/run", settings, &error)) << error;
    ::setenv("CORVANE_CONFIG_DIR", (top + "/run").c_str(), 1);
    window = std::make_unique<HostWindow>(driver, settings);
    // The test requires start() to report 4, the node count set above.
    ASSERT_EQ(window->start(), 4);
    window->show();
    // The listener starts with the first node; callers may come once it listens.
    ASSERT_TRUE(pump_until([&] { return listening(); }, 10000));
  }
  // The window is stopped and destroyed before the driver it uses is unloaded, and the folder is
  // removed last; errors during removal are ignored.
  void TearDown() override {
    if (window) window->stop();
    window.reset();
    driver.unload();
    std::error_code ignored;
    fs::remove_all(top, ignored);
  }

  // From /proc/net/tcp: a socket in state LISTEN on the telnet port.
  bool listening() const {
    std::ifstream tcp("/proc/net/tcp");
    char wanted[8];
    // The local address column ends in the port as four upper-case hex digits; port 2323 gives
    // ":0913". Six characters plus the terminator fit in wanted. The match below also requires the
    // remote address to be all zeros and the state to be 0A.
    std::snprintf(wanted, sizeof wanted, ":%04X", settings.telnet_port);
    std::string line;
    while (std::getline(tcp, line))
      if (line.find(std::string(wanted) + " 00000000:0000 0A") != std::string::npos) return true;
    return false;
  }

  // telnet_caller in `folder` with the dialogue and the program; it says
  // goodbye ("G") once the program ends.
  void call(PeerProcess& caller, const std::string& folder, const std::vector<std::string>& dialogue,
            const std::vector<std::string>& program) {
    // Arguments go in this order: the caller program, the port, the expect/send dialogue,
    // "--finally G --", and then the program to run on the connection. The tests print folder +
    // ".err" when a caller fails.
    std::vector<std::string> args{TELNET_CALLER_PATH, std::to_string(settings.telnet_port)};
    args.insert(args.end(), dialogue.begin(), dialogue.end());
    args.insert(args.end(), {"--finally", "G", "--"});
    args.insert(args.end(), program.begin(), program.end());
    ASSERT_TRUE(caller.start(args, {folder, -1, folder + ".err"}));
  }
  int wait_for(PeerProcess& caller, int timeout_ms) {
    pump_until([&] { return !caller.running(); }, timeout_ms);
    return caller.wait(0);
  }
  LineSession& line(const char* name) { return *window->session(name); }
  // Each session adds 1 when it is in the given state and 0 when it is not.
  int count_in(LineState state) {
    int n = 0;
    for (const auto& s : window->sessions()) n += s->state() == state;
    return n;
  }
  std::vector<std::string> uploads() {
    std::vector<std::string> names;
    // The walk is recursive, so a file in a subfolder would show as "sub/name"; the test expects
    // exactly one plain name.
    for (const auto& e : fs::recursive_directory_iterator(settings.uploads))
      names.push_back(e.path().lexically_relative(settings.uploads).string());
    return names;
  }

  std::string top;
  LineDriver driver;
  HostSettings settings;
  std::unique_ptr<HostWindow> window;
};

// Pairs of expect and send walk the menu to a ZMODEM download of file number 1. The dialogue ends
// at "receive now.", after which the caller runs its program on the connection.
const std::vector<std::string> kDownloadFirstFile = {"--expect", "Your choice: ", "--send", "D",
                                                     "--expect", "Protocol: ",    "--send", "Z",
                                                     "--expect", "File number: ", "--send", "1\\r",
                                                     "--expect", "receive now."};
const std::vector<std::string> kUpload = {"--expect", "Your choice: ", "--send", "U",
                                          "--expect", "Protocol: ",    "--send", "z",
                                          "--expect", "send now."};

TEST_F(HostTest, TwoCallersAtOnceOneDownloadingOneUploading) {
  // The files are 3,000,000 and 2,500,000 bytes, large enough for the two batches to overlap in
  // time.
  const std::string offered = pattern_bytes(3000000, 1), sent = pattern_bytes(2500000, 2);
  write_file(settings.files + "/offered.bin", offered);
  write_file(top + "/b/sent.bin", sent);
  PeerProcess downloader, uploader;
  call(downloader, top + "/a", kDownloadFirstFile, {"rz", "-q"});
  call(uploader, top + "/b", kUpload, {"sz", "-q", "sent.bin"});
  // Sampled once per pump round. Reaching 2 means that in at least one round both lines were in
  // the transferring state together.
  int most_at_once = 0;
  ASSERT_TRUE(pump_until(
      [&] {
        most_at_once = std::max(most_at_once, count_in(LineState::Transferring));
        return !downloader.running() && !uploader.running();
      },
      60000));
  EXPECT_EQ(downloader.wait(0), 0) << read_file(top + "/a.err");
  EXPECT_EQ(uploader.wait(0), 0) << read_file(top + "/b.err");
  EXPECT_EQ(most_at_once, 2) << "both lines ran their batch at the same time";
  EXPECT_TRUE(read_file(top + "/a/offered.bin") == offered);
  EXPECT_TRUE(read_file(settings.uploads + "/sent.bin") == sent);
  EXPECT_EQ(uploads(), std::vector<std::string>{"sent.bin"});
  // The uploaded file must land only in the upload folder, not in the run folder that the host
  // works from.
  EXPECT_FALSE(fs::exists(top + "/run/sent.bin"));

  // Both said goodbye; the lines wait for the next callers.
  ASSERT_TRUE(pump_until([&] { return count_in(LineState::Idle) == 4; }, 10000));
  // Either node may have served either caller, so each flag is set by whichever line matches, and
  // both must end up set.
  bool download = false, upload = false;
  for (const char* name : {"TELN1", "TELN2"}) {
    const LineSession::Transfer& t = line(name).last_transfer();
    EXPECT_TRUE(t.success) << name;
    EXPECT_EQ(t.files, 1) << name;
    download = download || (t.download && t.bytes == int32_t(offered.size()) && t.file == "offered.bin");
    upload = upload || (!t.download && t.bytes == int32_t(sent.size()));
  }
  EXPECT_TRUE(download && upload);
  // The dialog of a line showed its batch to the end.
  TransferDialog* d = window->dialog(line("TELN1"));
  EXPECT_EQ(d->text(103), "ZMODEM");
  EXPECT_EQ(d->text(111), "File 1 of 1");
  EXPECT_EQ(d->gauge(TransferDialog::kFileGauge)->position(), 100);
  // Each caller's address, from the driver's log.
  const QString log = window->log_view()->toPlainText();
  EXPECT_TRUE(log.contains("TELN1: connected to 127.0.0.1")) << log.toStdString();
  EXPECT_TRUE(log.contains("TELN2: connected to 127.0.0.1")) << log.toStdString();
  EXPECT_TRUE(log.contains("driver: ")) << "the driver's own events";
}

TEST_F(HostTest, ACallerWhoDropsMidTransferFreesTheNode) {
  // At 40,000,000 bytes the download is still running when the caller is killed.
  write_file(settings.files + "/large.bin", pattern_bytes(40000000, 3));
  PeerProcess dropper;
  call(dropper, top + "/a", kDownloadFirstFile, {"rz", "-q"});
  TransferDialog* d = nullptr;
  ASSERT_TRUE(pump_until(
      [&] {
        if (line("TELN1").state() != LineState::Transferring) return false;
        d = window->dialog(line("TELN1"));
        // The caller is killed only once this field of the dialog shows text.
        return !d->text(117).trimmed().isEmpty();
      },
      30000))
      << "the download never got under way";
  // SIGKILL ends the caller without its "G" goodbye, so the node sees the connection drop in the
  // middle of the batch.
  dropper.signal(SIGKILL);
  ASSERT_TRUE(pump_until([&] { return line("TELN1").state() == LineState::Idle; }, 20000))
      << "the node was never freed";
  EXPECT_FALSE(line("TELN1").last_transfer().success);
  // Fewer bytes than the file's size were recorded, which shows the batch did not finish.
  EXPECT_LT(line("TELN1").last_transfer().bytes, 40000000);

  // The host goes on: the next caller gets the same node and its menu.
  PeerProcess next;
  // The freed node is the one handed out again, and the next caller hears its name before the
  // menu.
  call(next, top + "/b", {"--expect", "You are on line TELN1.", "--expect", "Your choice: ", "--send", "g"},
       {"true"});
  EXPECT_EQ(wait_for(next, 20000), 0) << read_file(top + "/b.err");
  EXPECT_TRUE(window->log_view()->toPlainText().contains("TELN1: hung up"));
}

TEST_F(HostTest, TheCallerPastTheLastNodeHearsTheBusyText) {
  std::vector<std::unique_ptr<RawCaller>> callers;
  // Four bare connections take all four nodes.
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::make_unique<RawCaller>());
    ASSERT_TRUE(callers.back()->connect_to(settings.telnet_port));
  }
  ASSERT_TRUE(pump_until([&] { return count_in(LineState::Connected) == 4; }, 10000));
  RawCaller fifth;
  ASSERT_TRUE(fifth.connect_to(settings.telnet_port));
  std::string heard;
  ASSERT_TRUE(pump_until(
      [&] {
        // Reads in slices of 50 ms and adds them to what was already heard, until the busy text
        // has arrived.
        heard += fifth.read_until_closed(50);
        return heard.find("currently busy") != std::string::npos;
      },
      10000))
      << heard;
  EXPECT_NE(heard.find("We are sorry, all TELNET nodes are currently busy, please try again later."),
            std::string::npos);
  EXPECT_EQ(count_in(LineState::Connected), 4) << "the four callers keep their nodes";
  // When they go, every node waits again.
  callers.clear();
  EXPECT_TRUE(pump_until([&] { return count_in(LineState::Idle) == 4; }, 10000));
}

}  // namespace
}  // namespace corvane::samples::host
