// The sample programs' widget tests: environment, waits, a raw frame peer, a
// second program.
#include "tests/samples/sample_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "corvlib/crc32.h"
#include "corvlib/inprogram.h"
#include "samples/common/qt_bridge.h"
#include "tests/support/free_port.h"

namespace corvane::samples::testing {
namespace {

// mkdtemp replaces the X's with a unique name and creates the directory with owner-only access.
// When that fails, "/tmp" is returned.
std::string make_directory() {
  char pattern[] = "/tmp/corvane-samples-test.XXXXXX";
  const char* made = ::mkdtemp(pattern);
  return made ? made : "/tmp";
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

int free_tcp_port() { return corvane::testing_support::free_tcp_port(); }

// Only the first call builds the environment; every later call returns the same one and ignores
// program_name. That is why environment("") is used elsewhere to fetch it.
Environment& environment(const char* program_name) {
  static Environment* env = nullptr;
  if (env) return *env;
  env = new Environment;
  env->directory = make_directory();
  // The directory goes with the process.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(environment("").directory, ignored);
  });
  env->root = env->directory + "/drives";
  env->config_dir = env->directory + "/config";
  env->link_port = free_tcp_port();
  ::mkdir(env->root.c_str(), 0700);
  ::mkdir(env->config_dir.c_str(), 0700);
  ::mkdir((env->directory + "/xdg").c_str(), 0700);
  // The link port is chosen now and written to the shared configuration, so every program started
  // with this configuration uses the same port.
  write_file(env->config_dir + "/LOCALTCP.INI", "[Common]\r\nPort=" + std::to_string(env->link_port) + "\r\n");
  // The line driver's telnet service listens on a port of the system's choosing.
  write_file(env->config_dir + "/DRVTCPIP.INI", "[SETUP]\r\nPort=0\r\n");
  ::setenv("CORVANE_ROOT", env->root.c_str(), 1);
  ::setenv("CORVANE_CONFIG_DIR", env->config_dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (env->directory + "/xdg").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A peer writes to connections the program may have closed.
  ::signal(SIGPIPE, SIG_IGN);

  // The QApplication keeps argc and argv, so both are static. A name longer than 63 characters is
  // cut short by snprintf.
  static int argc = 1;
  static char name[64];
  std::snprintf(name, sizeof name, "%s", program_name);
  static char* argv[] = {name, nullptr};
  auto* app = new QApplication(argc, argv);
  QApplication::setApplicationName(program_name);
  (void)app;
  new QtBridge;  // lives as long as the process
  env->boxes = new platform::CapturingPresenter;
  platform::set_box_presenter(env->boxes);
  if (!corvlib::inprogram::TryStartLibrary()) std::fprintf(stderr, "the interface library did not start\n");
  // Boxes shown while the library started are cleared, so tests see only their own.
  env->boxes->clear();
  return *env;
}

// The counter is static, so only the first call in a process returns true.
bool first_test_in_process() {
  static int tests = 0;
  return ++tests == 1;
}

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

void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

std::vector<std::string> box_texts() {
  std::vector<std::string> texts;
  for (const platform::BoxRequest& box : environment("").boxes->boxes()) texts.push_back(box.text);
  return texts;
}

bool is_listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  // Splits each line into its first four fields. The local address must end in the port as four
  // upper-case hex digits, and the state must be 0A.
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

// --- RawPeer ---------------------------------------------------------------

RawPeer::RawPeer() = default;
RawPeer::~RawPeer() { close(); }

// Any earlier connection is closed first. On a failed connect the new socket is closed and the
// peer stays unconnected.
bool RawPeer::connect_to(int port) {
  close();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  adopt(fd);
  return true;
}

void RawPeer::adopt(int fd) {
  close();
  // Sockets and terminals alike: read what is there, never wait.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  fd_ = fd;
}

// The timer is created once; later calls only change the acknowledgement flag and restart it.
void RawPeer::serve(bool auto_acknowledge) {
  auto_acknowledge_ = auto_acknowledge;
  if (!timer_) {
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(5);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { poll(); });
  }
  timer_->start();
}

// Drains the descriptor into in_ (unparsed bytes) and all_ (everything). A frame is a five-byte
// header, a four-byte check, a sequence byte, a four-byte little-endian command, a length byte and
// the data. With 3 data bytes it is 15 + 3 = 18 bytes.
void RawPeer::poll() {
  if (fd_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    in_.append(buffer, size_t(n));
    all_.append(buffer, size_t(n));
  }
  static const std::string kHeader("\x0F\x32\x01\x02\x42", 5);
  for (;;) {
    const size_t at = in_.find(kHeader);
    // An incomplete header or incomplete data leaves in_ as it is, so the rest can arrive in the
    // next poll.
    if (at == std::string::npos || in_.size() < at + 15) return;
    const auto* h = reinterpret_cast<const uint8_t*>(in_.data() + at);
    const size_t length = h[14];
    if (in_.size() < at + 15 + length) return;
    Frame f;
    f.sequence = h[9];
    f.command = int32_t(uint32_t(h[10]) | uint32_t(h[11]) << 8 | uint32_t(h[12]) << 16 | uint32_t(h[13]) << 24);
    f.data = in_.substr(at + 15, length);
    // Bytes before the header are thrown away together with the frame.
    in_.erase(0, at + 15 + length);
    // The callback sees each frame before the acknowledgement goes out and before the frame is
    // queued for await_frame.
    if (on_frame) on_frame(f);
    if (auto_acknowledge_) acknowledge(f.sequence);
    frames_.push_back(f);
  }
}

// Polls inside each round as well, so frames are found even when the timer is not running. It
// returns the oldest queued frame.
std::optional<Frame> RawPeer::await_frame(int timeout_ms) {
  if (!pump_until(
          [&] {
            poll();
            return !frames_.empty();
          },
          timeout_ms))
    return std::nullopt;
  Frame f = frames_.front();
  frames_.pop_front();
  return f;
}

void RawPeer::acknowledge(uint8_t sequence) {
  if (fd_ < 0) return;
  // The four-byte answer ends in the frame's sequence; it is written five times in one write of 20
  // bytes. Short writes are not retried.
  const char answer[4] = {0x01, 0x02, 'A', char(sequence)};
  std::string five;
  for (int i = 0; i < 5; ++i) five.append(answer, 4);
  ssize_t ignored = ::write(fd_, five.data(), five.size());
  (void)ignored;
}

void RawPeer::send_frame(uint8_t sequence, int32_t command, const std::string& data) {
  if (fd_ < 0) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // The data length is cut to one byte, matching the single length byte that poll() reads, so data
  // longer than 255 bytes does not fit.
  const uint32_t check = corvlib::frame_check_value(sequence, command, bytes, uint8_t(data.size()));
  std::string frame("\x0F\x32\x01\x02\x42", 5);
  // The check value and the command are written least significant byte first, the same order in
  // which poll() rebuilds the command.
  for (int i = 0; i < 4; ++i) frame += char((check >> (8 * i)) & 0xFF);
  frame += char(sequence);
  for (int i = 0; i < 4; ++i) frame += char((uint32_t(command) >> (8 * i)) & 0xFF);
  frame += char(data.size());
  frame += data;
  ssize_t ignored = ::write(fd_, frame.data(), frame.size());
  (void)ignored;
}

// Stops reading and drops unparsed bytes. all_ and any queued frames are kept, so received() still
// shows what came before.
void RawPeer::close() {
  if (timer_) timer_->stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
}

// --- RawListener -------------------------------------------------------------

RawListener::~RawListener() { close(); }

bool RawListener::listen_on(int port) {
  close();
  // The listening socket is non-blocking, so accept4 in the timer returns at once when nobody is
  // waiting.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
    close();
    return false;
  }
  return true;
}

// Every call replaces the timer. The peer is held by reference and must outlive this listener
// while the timer runs.
void RawListener::serve_into(RawPeer& peer, bool auto_acknowledge) {
  timer_ = std::make_unique<QTimer>();
  timer_->setInterval(5);
  QObject::connect(timer_.get(), &QTimer::timeout, [this, &peer, auto_acknowledge] {
    // After the first caller is accepted, further callers stay in the backlog unaccepted.
    if (accepted_ || fd_ < 0) return;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    accepted_ = true;
    timer_->stop();
    peer.adopt(fd);
    peer.serve(auto_acknowledge);
  });
  timer_->start();
}

void RawListener::close() {
  if (timer_) timer_->stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- ChildProgram -------------------------------------------------------------

ChildProgram::ChildProgram(const QString& program, const std::string& name) : program_(program), name_(name) {
  const Environment& env = environment("");
  root_ = env.directory + "/" + name + "-drives";
  ::mkdir(root_.c_str(), 0700);
  ::mkdir((root_ + "/c").c_str(), 0700);
}

// A program still running is killed, and the destructor waits up to 5 s for it to end.
ChildProgram::~ChildProgram() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

bool ChildProgram::start(const std::string& script) {
  const Environment& env = environment("");
  // The script file is named after the child, so two children with different names do not
  // overwrite each other's scripts.
  const std::string path = env.directory + "/" + name_ + ".script";
  write_file(path, script);
  QProcessEnvironment vars = QProcessEnvironment::systemEnvironment();
  vars.insert("CORVANE_ROOT", QString::fromStdString(root_));
  vars.insert("CORVANE_CONFIG_DIR", QString::fromStdString(env.config_dir));
  vars.insert("QT_QPA_PLATFORM", "offscreen");
  process_.setProcessEnvironment(vars);
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  // The program also gets a 90 s timeout of its own through its arguments.
  process_.start(program_, {"--script", QString::fromStdString(path), "--timeout", "90"});
  return process_.waitForStarted(10000);
}

// Returns -1 when the program is still running after the wait or ended abnormally; otherwise it
// returns its exit code.
int ChildProgram::wait_for_end(int timeout_ms) {
  pump_until([&] { return process_.state() == QProcess::NotRunning; }, timeout_ms);
  if (process_.state() != QProcess::NotRunning) return -1;
  return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

std::string ChildProgram::transcript() {
  // With separate channels, standard output comes first and standard error after it, not
  // interleaved. Reading uses up the buffers, so a later call returns only what has arrived since.
  return process_.readAllStandardOutput().toStdString() + process_.readAllStandardError().toStdString();
}

}  // namespace corvane::samples::testing

// Thread-sanitizer builds. QProcess starts its children with vfork, so the
// sanitizer's bookkeeping for the child lands in this process's memory and
// marks it as a forked child, which may then start no thread. The child
// replaces itself with the program at once, so the mark is wrong here.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "die_after_fork=0";
}
