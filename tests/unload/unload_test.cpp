// How the libraries end: a host that loads LINEDRV or CORVLIB at run time
// with callers on telnet nodes, a NETDRV link up, batches started and (on
// LINEDRV) an outgoing telnet connection of the client, and then returns
// from main (or unloads the library first), ends with status 0, writes
// nothing on stdout or stderr and leaves no file in its current folder.
// The end races the library's threads, so every case runs the host several
// times. Sanitizer builds run the same hosts under the sanitizer.
// Below, the rule those hosts rely on, checked in the libraries' symbols.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/linedrv/test_support.h"
#include "tests/support/free_port.h"

namespace {

using corvane::linedrv::testing::ScratchDir;
using corvane::testing_support::free_tcp_port;

constexpr int kRuns = 10;
constexpr auto kHostLimit = std::chrono::seconds(60);

struct Ending {
  const char* library;  // "linedrv" or "corvlib"
  const char* file;     // the library the host loads
  const char* ending;   // "return" or "dlclose"
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.library << " then " << e.ending; }

struct HostResult {
  int status = -1;  // the wait status; -1 when the host had to be killed
  std::string out, err;
  std::vector<std::string> left_in_cwd;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the host once in an empty current folder of its own.
HostResult run_host(const Ending& e) {
  ScratchDir config, cwd, output;
  const uint16_t telnet_port = free_tcp_port();
  uint16_t net_port = free_tcp_port();
  while (net_port == telnet_port) net_port = free_tcp_port();
  config.write("DRVTCPIP.INI", "[SETUP]\nLogFile=" + config.file("ip.log") + "\nPort=" +
                                   std::to_string(telnet_port) + "\n");
  config.write("LOCALTCP.INI", "[Common]\nLogFile=" + config.file("net.log") + "\nPort=" +
                                   std::to_string(net_port) + "\n");
  config.write("send.txt", std::string(2000, 'x'));

  std::vector<std::string> args = {UNLOAD_HOST, e.library, e.file, std::to_string(telnet_port),
                                   config.file("send.txt"), e.ending};
  if (std::string(e.library) == "corvlib") args.push_back(std::to_string(net_port));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The configuration through CORVANE_CONFIG_DIR; any Windows-form path
  // lands under CORVANE_ROOT here, not in the home folder.
  std::vector<std::string> env = {"CORVANE_CONFIG_DIR=" + config.path(),
                                  "CORVANE_ROOT=" + config.file("drives")};
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string item = *v;
    if (item.rfind("CORVANE_", 0) != 0) env.push_back(item);
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string out_path = output.file("out"), err_path = output.file("err");
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  const pid_t pid = out >= 0 && err >= 0 ? ::fork() : -1;
  if (pid == 0) {
    if (::chdir(cwd.path().c_str()) != 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(121);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  HostResult r;
  if (pid < 0) return r;
  const auto limit = std::chrono::steady_clock::now() + kHostLimit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.status = status;
  r.out = read_all(out_path);
  r.err = read_all(err_path);
  for (const auto& entry : std::filesystem::directory_iterator(cwd.path()))
    r.left_in_cwd.push_back(entry.path().filename().string());
  return r;
}

std::string describe(int status) {
  if (status == -1) return "killed after the time limit";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

class HostEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(HostEnding, EndsCleanlyEveryTime) {
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const HostResult r = run_host(GetParam());
    ASSERT_TRUE(r.status != -1 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << describe(r.status) << "\nstderr:\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.left_in_cwd.empty()) << "first stray file: " << r.left_in_cwd.front();
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Libraries, HostEnding,
                         ::testing::Values(Ending{"linedrv", LINEDRV_LIBRARY, "return"},
                                           Ending{"linedrv", LINEDRV_LIBRARY, "dlclose"},
                                           Ending{"corvlib", CORVLIB_LIBRARY, "return"},
                                           Ending{"corvlib", CORVLIB_LIBRARY, "dlclose"}),
                         [](const auto& info) {
                           return std::string(info.param.library) + "_" + info.param.ending;
                         });

// The rule the hosts above depend on, checked where a new static object
// would break it first: no library of the system hands a destructor to the
// C++ run time's exit steps (which run before the unload steps at process
// exit); what a library holds is released by its unload step alone.
TEST(ExitSteps, NoLibraryRegistersAnExitDestructor) {
  for (const char* library : {PLATFORM_LIBRARY, LINEDRV_LIBRARY, NETDRV_LIBRARY, CORVLIB_LIBRARY}) {
    const std::string command = std::string("nm -D --undefined-only '") + library + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) symbols += line;
    ASSERT_EQ(::pclose(pipe), 0) << command;
    ASSERT_NE(symbols.find("__cxa_finalize"), std::string::npos) << "nm listed nothing for " << library;
    EXPECT_EQ(symbols.find("__cxa_atexit"), std::string::npos) << library;
  }
}

}  // namespace
