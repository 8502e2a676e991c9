// The example programs run against real peers: Debian's telnet (on a pty)
// and a plain TCP caller call telnet_host, socat's pty pair stands in for the
// serial line of serial_line, lrzsz's rz behind socat receives what
// zmodem_send sends, and link_client sends a frame and a file to
// link_server. Each program runs with a bare environment (no
// LD_LIBRARY_PATH), and the Corvane libraries it maps must come from the
// expected folder: the build's lib/ here, the prefix's when
// tests/examples/install_test.sh runs this against an installed Corvane.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string setting(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Where the programs under test are, and where their libraries must come from.
std::string examples_dir() { return setting("CORVANE_EXAMPLES_DIR", CORVANE_BUILD_EXAMPLES_DIR); }
std::string expected_lib_dir() { return setting("CORVANE_EXPECTED_LIBDIR", CORVANE_BUILD_LIB_DIR); }

bool eventually(const std::function<bool()>& cond, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A program with an environment of exactly the given variables, its output
// (standard output and error, or a pty when it needs a terminal) collected.
class Program {
 public:
  Program(std::vector<std::string> argv, std::map<std::string, std::string> env, bool on_pty = false,
          const std::string& folder = "") {
    int parent_end = -1, child_end = -1;
    if (on_pty) {
      if (::openpty(&parent_end, &child_end, nullptr, nullptr, nullptr) != 0) return;
    } else {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return;
      parent_end = fds[0];
      child_end = fds[1];
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
      if (on_pty) {
        ::setsid();
        ::ioctl(child_end, TIOCSCTTY, 0);
        ::dup2(child_end, 0);
      } else {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      }
      ::dup2(child_end, 1);
      ::dup2(child_end, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(child_end);
    fd_ = parent_end;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  pid_t pid() const { return pid_; }
  void type(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }
  bool wait_for(const std::string& wanted, int timeout_ms = 10000) {
    return eventually([&] {
      collect();
      return output_.find(wanted) != std::string::npos;
    }, timeout_ms);
  }
  // The exit status, or -1 when the program is still running at the end.
  int wait_exit(int timeout_ms = 10000) {
    eventually([&] {
      collect();
      int status = 0;
      if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      return exited_;
    }, timeout_ms);
    collect();
    return exited_ ? status_ : -1;
  }
  const std::string& output() {
    collect();
    return output_;
  }

 private:
  void collect() {
    char buffer[1024];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, size_t(n));
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string output_;
};

// The Corvane libraries the process has mapped, by file name, with the folder
// each came from.
std::map<std::string, std::string> corvane_libraries(pid_t pid) {
  std::map<std::string, std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const fs::path path = line.substr(slash);
    const std::string name = path.filename().string();
    for (const char* lib : {"libcorvlib.so", "liblinedrv.so", "libnetdrv.so", "libcorvane_platform.so"})
      if (name.rfind(lib, 0) == 0) found[lib] = fs::weakly_canonical(path.parent_path()).string();
  }
  return found;
}

void expect_libraries_from_expected_dir(pid_t pid, std::initializer_list<const char*> wanted) {
  const std::string expected = fs::weakly_canonical(expected_lib_dir()).string();
  const auto found = corvane_libraries(pid);
  for (const char* lib : wanted) {
    auto it = found.find(lib);
    ASSERT_NE(it, found.end()) << lib << " is not loaded";
    EXPECT_EQ(it->second, expected) << lib << " was loaded from elsewhere";
  }
}

class Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-examples-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "config");
    telnet_port_ = corvane::testing_support::free_tcp_port();
    link_port_ = corvane::testing_support::free_tcp_port();
    ASSERT_NE(telnet_port_, 0);
    ASSERT_NE(link_port_, 0);
    std::ofstream(dir_ / "config" / "DRVTCPIP.INI")
        << "[SETUP]\nPort=" << telnet_port_ << "\nLogFile=" << (dir_ / "iplog").string() << "\n";
    std::ofstream(dir_ / "config" / "LOCALTCP.INI") << "[Common]\nPort=" << link_port_ << "\n";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Only what the program needs: no library path of any kind.
  std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", dir_.string()},
                                           {"CORVANE_CONFIG_DIR", (dir_ / "config").string()},
                                           {"CORVANE_ROOT", (dir_ / "drives").string()}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  static std::string example(const char* name) { return (fs::path(examples_dir()) / name).string(); }

  fs::path dir_;
  uint16_t telnet_port_ = 0;
  uint16_t link_port_ = 0;
};

// A plain TCP caller; the host's telnet option offers are read as bytes.
class RawCaller {
 public:
  // The telnet service starts listening shortly after the first node opens.
  explicit RawCaller(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = eventually([&] {
      close();
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }, 5000);
  }
  ~RawCaller() { close(); }
  bool connected() const { return connected_; }
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool wait_for(const std::string& wanted, int timeout_ms = 10000) {
    return eventually([&] {
      read_some();
      return received_.find(wanted) != std::string::npos;
    }, timeout_ms);
  }
  bool wait_closed(int timeout_ms = 10000) {
    return eventually([&] { return read_some() == 0; }, timeout_ms);
  }
  const std::string& received() const { return received_; }

 private:
  // 0 once the host has closed the connection.
  ssize_t read_some() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return -1;
    char buffer[512];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) received_.append(buffer, size_t(n));
    return n;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

TEST_F(Examples, TelnetHostServesTelnetCallersUntilTheyHaveSaidBye) {
  Program host({example("telnet_host"), "2"}, environment());
  ASSERT_TRUE(host.wait_for("waiting for callers")) << host.output();
  expect_libraries_from_expected_dir(host.pid(), {"liblinedrv.so", "libcorvane_platform.so"});

  // A caller who leaves without a word frees the node and does not count.
  {
    RawCaller quiet(telnet_port_);
    ASSERT_TRUE(quiet.connected());
    ASSERT_TRUE(quiet.wait_for("Welcome! Type bye to leave.")) << quiet.received();
    quiet.close();
    ASSERT_TRUE(host.wait_for("TELN1: caller left")) << host.output();
  }

  // Debian's telnet: the echo, then "bye" in the middle of a line.
  Program telnet({"/usr/bin/telnet", "127.0.0.1", std::to_string(telnet_port_)}, environment({{"TERM", "dumb"}}),
                 /*on_pty=*/true);
  ASSERT_TRUE(telnet.wait_for("Welcome! Type bye to leave.")) << telnet.output();
  telnet.type("hello there\r");
  ASSERT_TRUE(telnet.wait_for("hello there")) << telnet.output();
  telnet.type("and now goodbye to all\r");
  EXPECT_TRUE(telnet.wait_for("Goodbye.")) << telnet.output();
  EXPECT_TRUE(telnet.wait_for("Connection closed by foreign host")) << telnet.output();
  EXPECT_NE(telnet.wait_exit(), -1) << telnet.output();
  ASSERT_TRUE(host.wait_for("caller said bye, hung up")) << host.output();

  // A caller whose "bye" arrives split over two reads, mid-line.
  RawCaller split(telnet_port_);
  ASSERT_TRUE(split.connected());
  ASSERT_TRUE(split.wait_for("Welcome!")) << split.received();
  split.send("so b");
  ASSERT_TRUE(split.wait_for("so b")) << split.received();  // echoed: the host has read it
  split.send("ye then");
  EXPECT_TRUE(split.wait_for("Goodbye.")) << split.received();
  EXPECT_TRUE(split.wait_closed()) << split.received();

  // Two goodbyes: the host shuts its nodes down and ends.
  EXPECT_EQ(host.wait_exit(), 0) << host.output();
  EXPECT_NE(host.output().find("shut down after 2 goodbyes"), std::string::npos) << host.output();
}

TEST_F(Examples, SerialLineTalksToWhatIsOnTheOtherEndOfAPty) {
  const std::string line = (dir_ / "com1").string(), terminal = (dir_ / "term").string();
  Program socat({"/usr/bin/socat", "pty,raw,echo=0,link=" + line, "pty,raw,echo=0,link=" + terminal}, environment());
  ASSERT_TRUE(eventually([&] { return fs::exists(line) && fs::exists(terminal); }, 10000)) << socat.output();

  const int term = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(term, 0);
  termios raw{};
  ::tcgetattr(term, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(term, TCSANOW, &raw);
  std::string heard;
  auto hear = [&](const std::string& wanted) {
    return eventually([&] {
      char buffer[512];
      ssize_t n;
      while ((n = ::read(term, buffer, sizeof buffer)) > 0) heard.append(buffer, size_t(n));
      return heard.find(wanted) != std::string::npos;
    }, 10000);
  };

  Program host({example("serial_line")}, environment({{"CORVANE_COM1", line}}));
  ASSERT_TRUE(host.wait_for("COM1 open")) << host.output();
  expect_libraries_from_expected_dir(host.pid(), {"liblinedrv.so", "libcorvane_platform.so"});
  ASSERT_TRUE(hear("Type a line; bye ends.\r\n")) << heard;
  EXPECT_EQ(heard.rfind(std::string(10, '\b') + "\r\nHello from COM1.", 0), 0u)
      << "every open sends ten backspaces first";

  ASSERT_EQ(::write(term, "hello\r", 6), 6);
  ASSERT_TRUE(hear("You typed: hello\r\n")) << heard;
  ASSERT_EQ(::write(term, "good", 4), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::write(term, "bye\r\n", 5), 5);
  EXPECT_TRUE(hear("You typed: goodbye\r\nGoodbye.\r\n")) << heard;
  EXPECT_EQ(host.wait_exit(), 0) << host.output();
  EXPECT_NE(host.output().find("COM1 closed"), std::string::npos) << host.output();
  ::close(term);
}

TEST_F(Examples, ZmodemSendSendsFilesToRzOnThePty) {
  const std::string line = (dir_ / "com1").string();
  const fs::path inbox = dir_ / "inbox", outbox = dir_ / "outbox";
  fs::create_directories(inbox);
  fs::create_directories(outbox);
  std::string data(150 * 1000, '\0');
  std::mt19937 random(23);
  for (char& c : data) c = char(random());
  std::ofstream(outbox / "data.bin", std::ios::binary) << data;
  std::ofstream(outbox / "notes.txt", std::ios::binary) << "line one\r\nline two\n";
  std::ofstream(outbox / "empty.txt", std::ios::binary) << "";

  // rz runs behind socat's end of the pty as a caller's terminal program
  // would; it starts a second late, so that the sender is still there to be
  // looked at (it waits for rz's answer).
  Program rz({"/usr/bin/socat", "pty,raw,echo=0,link=" + line,
              "system:sleep 1 && cd " + inbox.string() + " && rz -q"},
             environment());
  ASSERT_TRUE(eventually([&] { return fs::exists(line); }, 10000)) << rz.output();
  Program host({example("zmodem_send"), (outbox / "data.bin").string(), (outbox / "*.txt").string()},
               environment({{"CORVANE_COM1", line}}));
  ASSERT_TRUE(host.wait_for("zmodem_send: sending")) << host.output();
  expect_libraries_from_expected_dir(host.pid(), {"liblinedrv.so", "libcorvane_platform.so"});
  EXPECT_EQ(host.wait_exit(60000), 0) << host.output();
  EXPECT_NE(host.output().find("3 file(s) of 3, 150019 bytes"), std::string::npos) << host.output();
  EXPECT_NE(host.output().find("all sent"), std::string::npos) << host.output();
  EXPECT_NE(host.output().find("log / z 150000 "), std::string::npos) << host.output();
  EXPECT_EQ(rz.wait_exit(20000), 0) << rz.output();
  for (const char* name : {"data.bin", "notes.txt", "empty.txt"}) {
    std::ifstream sent(outbox / name, std::ios::binary), got(inbox / name, std::ios::binary);
    ASSERT_TRUE(got) << name << " did not arrive";
    std::stringstream a, b;
    a << sent.rdbuf();
    b << got.rdbuf();
    EXPECT_TRUE(a.str() == b.str()) << name << ": " << b.str().size() << " bytes arrived";
  }
}

// A name that finds no file is reported before the line is opened, and
// the program fails; the batch alone would pass over it and read as a
// success.
TEST_F(Examples, ZmodemSendReportsANameThatFindsNoFileAndSendsNothing) {
  int master = -1, slave = -1;
  char line[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, line, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  const fs::path outbox = dir_ / "outbox";
  fs::create_directories(outbox);
  std::ofstream(outbox / "a.txt") << "here\n";

  Program host({example("zmodem_send"), (outbox / "a.txt").string(), (outbox / "nosuchfile.bin").string(),
                (outbox / "*.nomatch").string()},
               environment({{"CORVANE_COM1", line}}));
  EXPECT_EQ(host.wait_exit(), 1) << host.output();
  EXPECT_NE(host.output().find("nosuchfile.bin: no such file"), std::string::npos) << host.output();
  EXPECT_NE(host.output().find("*.nomatch: no such file"), std::string::npos) << host.output();
  EXPECT_EQ(host.output().find("a.txt: no such file"), std::string::npos) << host.output();
  EXPECT_EQ(host.output().find("all sent"), std::string::npos) << host.output();
  char byte;
  EXPECT_EQ(::read(master, &byte, 1), -1) << "nothing reached the line";
  ::close(master);
  ::close(slave);
}

// --help and -h answer with a usage line; an unknown option is refused. No
// argument is taken for a folder, a port or a count: nothing is made in the
// current folder, and no line or network port is opened.
TEST_F(Examples, EveryExampleAnswersHelpAndRefusesAnUnknownOption) {
  const fs::path folder = dir_ / "here";
  fs::create_directories(folder);
  struct Case {
    const char* argument;
    int status;
    const char* says;  // after the program's name
  };
  const Case cases[] = {{"--help", 0, "usage: "}, {"-h", 0, "usage: "}, {"--bogus", 2, ": unknown option --bogus"}};
  for (const char* name : {"telnet_host", "serial_line", "zmodem_send", "link_server", "link_client"}) {
    for (const Case& c : cases) {
      Program program({example(name), c.argument}, environment({{"CORVANE_COM1", (dir_ / "no-line").string()}}),
                      /*on_pty=*/false, folder.string());
      const std::string said = c.status == 0 ? std::string(c.says) + name : std::string(name) + c.says;
      EXPECT_EQ(program.wait_exit(5000), c.status) << name << " " << c.argument << ": " << program.output();
      EXPECT_NE(program.output().find(said), std::string::npos) << name << " " << c.argument << ": "
                                                                 << program.output();
    }
  }
  for (const auto& made : fs::directory_iterator(folder)) ADD_FAILURE() << "an option was taken for a path: " << made.path();
}

TEST_F(Examples, LinkClientSendsAFrameAndAFileToLinkServer) {
  std::string data(100 * 1024, '\0');
  std::mt19937 random(17);
  for (char& c : data) c = char(random());
  const fs::path file = dir_ / "report.data";  // announced by its 8.3 name
  std::ofstream(file, std::ios::binary) << data;
  const fs::path inbox = dir_ / "inbox";

  Program server({example("link_server"), inbox.string()}, environment());
  ASSERT_TRUE(server.wait_for("waiting for a client")) << server.output();
  // The interface library found both drivers beside itself.
  expect_libraries_from_expected_dir(server.pid(),
                                     {"libcorvlib.so", "libnetdrv.so", "liblinedrv.so", "libcorvane_platform.so"});

  Program client({example("link_client"), "127.0.0.1", file.string()}, environment());
  EXPECT_EQ(client.wait_exit(60000), 0) << client.output();
  EXPECT_EQ(server.wait_exit(), 0) << server.output();

  EXPECT_NE(client.output().find("frame 105 \"Welcome!\""), std::string::npos) << client.output();
  EXPECT_NE(client.output().find("report.dat, 102400 bytes acknowledged"), std::string::npos) << client.output();
  EXPECT_NE(server.output().find("frame 500 \"Hello from link_client\""), std::string::npos) << server.output();
  EXPECT_NE(server.output().find("client logged off"), std::string::npos) << server.output();
  std::ifstream received(inbox / "report.dat", std::ios::binary);
  ASSERT_TRUE(received) << "the file is stored under its 8.3 name";
  std::stringstream content;
  content << received.rdbuf();
  EXPECT_TRUE(content.str() == data) << "received " << content.str().size() << " bytes";
}

}  // namespace
