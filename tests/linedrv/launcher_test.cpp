// The program launcher through its exports: results by port, the priority
// class rules, the interpreter and title, commands too long to run, and real
// programs started, polled until they end, and handed a serial line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/linedrv.h"
#include "linedrv/front/driver_lifecycle.h"
#include "linedrv/launcher/launcher.h"
#include "linedrv/line/port_object.h"
#include "linedrv/telnet/telnet_startup.h"
#include "tests/linedrv/test_support.h"
#include "tests/support/linedrv_seams.h"

namespace corvane::linedrv {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

// What the recording starter saw.
std::vector<LaunchRequest> g_requests;
// record_start returns this value, so a test can make the start fail with any error number.
int g_refusal = 0;
// Records each request and reports pid 0, so the port's slot holds no running program.
int record_start(const LaunchRequest& request, pid_t* pid) {
  g_requests.push_back(request);
  *pid = 0;  // nothing runs: the slot stays empty
  return g_refusal;
}
// Installed as the listener starter in SetUp, in place of the normal one, and reports 0.
int no_listener() { return 0; }

// Finds the first entry beginning "NAME=". "<unset>" tells a missing variable apart from an empty
// value.
std::string environment_value(const LaunchRequest& r, const std::string& name) {
  for (const std::string& e : r.environment)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return "<unset>";
}

class LauncherTest : public ::testing::Test {
 protected:
  // With COMSPEC unset, the default interpreter is used. COM1 to COM3 point at a file that does
  // not exist, so serial opens fail without touching real devices. No hot descriptors are handed
  // down.
  void SetUp() override {
    env.set("CORVANE_CONFIG_DIR", dir.path());
    env.set("COMSPEC", std::nullopt);
    for (int n = 1; n <= 3; ++n) {
      env.set("CORVANE_COM" + std::to_string(n), dir.file("no-such-device"));
      env.set("CORVANE_HOT_COM" + std::to_string(n), std::nullopt);
    }
    env.set("CORVANE_HOT_FD", std::nullopt);
    set_listener_starter(no_listener);
    g_requests.clear();
    g_refusal = 0;
    ASSERT_TRUE(load_driver());
  }
  // The real process starter is restored before unloading. Port exit cleanup then runs after
  // unload, and the listener starter is restored last.
  void TearDown() override {
    set_process_starter(nullptr);
    unload_driver();
    run_port_exit_cleanup();
    set_listener_starter(nullptr);
  }
  void configure(const std::string& priority) {
    dir.write("LINEDRV.INI", "[Execute]\nPriority=" + priority + "\n");
  }
  // Polls DRVCOM_DONE the caller's way until it answers 1 (at most ~5 s).
  bool wait_done(int32_t port) {
    // 1000 polls of 5 ms each. DRVCOM_DONE takes the port plus one.
    for (int i = 0; i < 1000; ++i) {
      if (DRVCOM_DONE(port + 1) == 1) return true;
      ::usleep(5000);
    }
    return false;
  }

  ScratchDir dir;
  ScopedEnv env;
};

// The result is the port plus 32: port 2 gives 34.
TEST_F(LauncherTest, ResultNamesThePortTheCallingThreadOpened) {
  set_process_starter(record_start);
  // The owner is recorded even when the open fails (no device here).
  EXPECT_EQ(DRVCOM_OPENPORT(2, 9600), 0);
  // The process starter returns 0 here, the value a successful start gives.
  EXPECT_EQ(DRVCOM_WINEXEC("door", 1), 2 + 32);

  int32_t other_thread_result = -1, telnet_result = -1;
  // A thread that opened no port gets 8, and no request is made for it.
  std::thread([&] { other_thread_result = DRVCOM_WINEXEC("door", 1); }).join();
  EXPECT_EQ(other_thread_result, 8) << "a thread that opened no port";
  std::thread([&] {
    DRVCOM_OPENPORT(256 + 0, 0);
    telnet_result = DRVCOM_WINEXEC("door", 1);
  }).join();
  // A telnet port 256 gives 256 + 32 = 288. No hot COM variable is set for it.
  EXPECT_EQ(telnet_result, 288);
  ASSERT_EQ(g_requests.size(), 2u) << "nothing is started for the thread without a port";
  EXPECT_EQ(environment_value(g_requests[1], "CORVANE_HOT_COM257"), "<unset>");

  // The lowest index wins.
  EXPECT_EQ(DRVCOM_OPENPORT(1, 9600), 0);
  EXPECT_EQ(DRVCOM_WINEXEC("door", 1), 1 + 32);
  // A refused start gives its error number, which reads as failure.
  g_refusal = ENOENT;
  EXPECT_EQ(DRVCOM_WINEXEC("door", 1), ENOENT);
  // ENOENT is below 32 and passes through. ENAMETOOLONG is 36, at or above 32, so it is reported
  // as EIO instead.
  g_refusal = ENAMETOOLONG;  // 36 would read as success
  EXPECT_EQ(DRVCOM_WINEXEC("door", 1), EIO);
}

struct PriorityCase {
  const char* setting;
  const char* command;
  PriorityClass expected;
};

class PriorityRuleTest : public LauncherTest, public ::testing::WithParamInterface<PriorityCase> {};

// Port 0 is opened, so every start answers 32. Only the requested priority class differs between
// cases.
TEST_P(PriorityRuleTest, ConfiguredClassAppliesToBatchFilesAndDotlessCommands) {
  set_process_starter(record_start);
  configure(GetParam().setting);
  DRVCOM_OPENPORT(0, 9600);
  EXPECT_EQ(DRVCOM_WINEXEC(GetParam().command, 1), 32);
  ASSERT_EQ(g_requests.size(), 1u);
  EXPECT_EQ(g_requests[0].priority, GetParam().expected);
}

// The configured class applies to .BAT names in either case and to names without a dot. It does
// not apply to .EXE, to a command with arguments, or to a dot anywhere in the path. "Low" maps to
// Idle regardless of case. "IDLE" and an empty setting leave Normal.
INSTANTIATE_TEST_SUITE_P(
    Table, PriorityRuleTest,
    ::testing::Values(PriorityCase{"HIGH", "RUN.BAT", PriorityClass::High},
                      PriorityCase{"HIGH", "run.bat", PriorityClass::High},
                      PriorityCase{"HIGH", "RUN.EXE", PriorityClass::Normal},
                      PriorityCase{"HIGH", "RUN.BAT 1", PriorityClass::Normal},
                      PriorityCase{"HIGH", "RUNME", PriorityClass::High},
                      PriorityCase{"HIGH", "DOORS.D/RUN", PriorityClass::Normal},
                      PriorityCase{"Low", "RUN.BAT", PriorityClass::Idle},
                      PriorityCase{"IDLE", "RUN.BAT", PriorityClass::Normal},
                      PriorityCase{"NORMAL", "RUNME", PriorityClass::Normal},
                      PriorityCase{"", "RUNME", PriorityClass::Normal}));

// High needs only to be below 0, unlike the exact 0 and 19. The setting is read
// case-insensitively.
TEST(PriorityClasses, NiceValues) {
  EXPECT_EQ(nice_value(PriorityClass::Normal), 0);
  EXPECT_EQ(nice_value(PriorityClass::Idle), 19);
  EXPECT_LT(nice_value(PriorityClass::High), 0);
  EXPECT_EQ(priority_from_setting("high"), PriorityClass::High);
}

// The command is run as the interpreter with "-c" and the command. COMSPEC is used as given. A
// bare name is resolved through PATH to a path ending in "/sh". An interpreter that cannot be
// found gives ENOENT and no request, which is why only 3 were recorded.
TEST_F(LauncherTest, InterpreterIsShOrComspecWithTheCommandAndTitle) {
  set_process_starter(record_start);
  DRVCOM_OPENPORT(0, 9600);
  ASSERT_EQ(DRVCOM_WINEXEC("DOOR.BAT", 1), 32);
  env.set("COMSPEC", "/bin/bash");
  ASSERT_EQ(DRVCOM_WINEXEC("DOOR.BAT", 1), 32);
  env.set("COMSPEC", "sh");  // a bare name is found on PATH
  ASSERT_EQ(DRVCOM_WINEXEC("DOOR.BAT", 1), 32);
  env.set("COMSPEC", "no-such-interpreter-here");
  EXPECT_EQ(DRVCOM_WINEXEC("DOOR.BAT", 1), ENOENT);

  ASSERT_EQ(g_requests.size(), 3u);
  EXPECT_EQ(g_requests[0].arguments, (std::vector<std::string>{"/bin/sh", "-c", "DOOR.BAT"}));
  EXPECT_EQ(g_requests[1].arguments, (std::vector<std::string>{"/bin/bash", "-c", "DOOR.BAT"}));
  EXPECT_EQ(g_requests[2].arguments.size(), 3u);
  EXPECT_EQ(g_requests[2].interpreter.substr(g_requests[2].interpreter.size() - 3), "/sh");
  EXPECT_EQ(environment_value(g_requests[0], "CORVANE_WINDOW_TITLE"), "Marlow: DOOR.BAT");
}

// Each buffer is allocated at exactly its size, so any read past the terminator would leave the
// buffer.
TEST_F(LauncherTest, LongCommandsAreRunWholeOrRefusedNeverCut) {
  set_process_starter(record_start);
  DRVCOM_OPENPORT(0, 9600);
  // Exactly 128 bytes without a NUL: read no further, run nothing.
  std::unique_ptr<char[]> unterminated(new char[128]);
  std::memset(unterminated.get(), 'x', 128);
  // 128 bytes with no terminator give E2BIG and record nothing. A null command gives EFAULT.
  EXPECT_EQ(DRVCOM_WINEXEC(unterminated.get(), 1), E2BIG);
  EXPECT_TRUE(g_requests.empty());
  EXPECT_EQ(DRVCOM_WINEXEC(nullptr, 1), EFAULT);

  std::unique_ptr<char[]> longest(new char[128]);
  std::memset(longest.get(), 'y', 127);
  longest[127] = '\0';
  // 127 characters plus the terminator are run whole.
  EXPECT_EQ(DRVCOM_WINEXEC(longest.get(), 1), 32);
  std::unique_ptr<char[]> tiny(new char[3]{'l', 's', '\0'});  // shorter than 128
  EXPECT_EQ(DRVCOM_WINEXEC(tiny.get(), 1), 32);
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(g_requests[0].arguments[2], std::string(127, 'y'));
  // "Marlow: " takes 8 of the 79 characters, leaving 71 of the command.
  EXPECT_EQ(environment_value(g_requests[0], "CORVANE_WINDOW_TITLE"),
            "Marlow: " + std::string(79 - 8, 'y'))
      << "the title is cut to 79 characters";
  EXPECT_EQ(g_requests[1].arguments[2], "ls");
}

// The real process starter is used. A FIFO holds the shell in "read" until the test writes to it,
// so DONE can be seen answering 0 while the program runs.
TEST_F(LauncherTest, DoneFollowsARealProgramUntilItEnds) {
  DRVCOM_OPENPORT(1, 9600);
  EXPECT_EQ(DRVCOM_DONE(2), 1) << "nothing started yet";
  const std::string fifo = dir.file("gate");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string command = "read line < " + fifo + "; exit 3";
  ASSERT_EQ(DRVCOM_WINEXEC(command.c_str(), 1), 33);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(DRVCOM_DONE(2), 0) << "blocked on the gate";
  // 1 + 256 + 1 asks about telnet port 257, whose slot never held a program.
  EXPECT_EQ(DRVCOM_DONE(1 + 256 + 1), 1) << "another port's slot is empty";

  const int gate = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(gate, 0);
  ASSERT_EQ(::write(gate, "go\n", 3), 3);
  ::close(gate);
  EXPECT_TRUE(wait_done(1));
  EXPECT_EQ(DRVCOM_DONE(2), 1) << "the slot was cleared";

  // A command naming no program still starts; the interpreter ends.
  ASSERT_EQ(DRVCOM_WINEXEC("no-such-program-anywhere 2>/dev/null", 1), 33);
  EXPECT_TRUE(wait_done(1));
}

TEST_F(LauncherTest, ProgramsRunInASessionOfTheirOwnAtTheConfiguredNiceValue) {
  configure("LOW");
  // A stand-in interpreter that records how it was called and how it runs.
  env.set("COMSPEC", dir.file("interp"));
  dir.write("interp", "#!/bin/sh\nprintf '%s|' \"$@\" > " + dir.file("args") +
                          "\ncut -d' ' -f6,19 /proc/$$/stat > " + dir.file("stat") +
                          "\necho $$ > " + dir.file("pid") +
                          "\necho \"$CORVANE_WINDOW_TITLE\" > " + dir.file("title") +
                          "\nexec /bin/sh \"$@\"\n");
  ASSERT_EQ(::chmod(dir.file("interp").c_str(), 0700), 0);
  DRVCOM_OPENPORT(0, 9600);
  ASSERT_EQ(DRVCOM_WINEXEC("exit 0", 1), 32);
  ASSERT_TRUE(wait_done(0));
  EXPECT_EQ(dir.read("args"), "-c|exit 0|");
  const std::string pid = dir.read("pid");
  ASSERT_FALSE(pid.empty());
  // The pid file ends in a newline, which is stripped. A session id equal to the pid means the
  // program leads its own session.
  EXPECT_EQ(dir.read("stat"), pid.substr(0, pid.size() - 1) + " 19\n") << "session leader, nice 19";
  EXPECT_EQ(dir.read("title"), "Marlow: exit 0\n");
}

// The slave end is closed after its name is taken, so the driver's own open is the only one on the
// line.
TEST_F(LauncherTest, TheProgramGetsTheSerialLineAndNoOtherDescriptor) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  env.set("CORVANE_COM1", ::ttyname(slave));
  ::close(slave);
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);  // inheritable, but not the program's business
  ASSERT_EQ(DRVCOM_OPENPORT(0, 9600), 1);
  // Opening the port writes 10 bytes to the line. They are drained so that only the program's
  // output is read later.
  char backspaces[10];
  for (size_t got = 0; got < sizeof backspaces;) {
    pollfd p{master, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    ssize_t n = ::read(master, backspaces + got, sizeof backspaces - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  dir.write("door", "printf door >&$CORVANE_HOT_COM1\nls /proc/$$/fd > " + dir.file("fds") +
                        "\necho $CORVANE_HOT_COM1 > " + dir.file("hot") + "\n");
  // "." runs the script inside the shell the launcher started, so /proc/$$/fd lists that process's
  // descriptors.
  const std::string command = ". " + dir.file("door");
  ASSERT_EQ(DRVCOM_WINEXEC(command.c_str(), 1), 32);
  ASSERT_TRUE(wait_done(0));
  pollfd p{master, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char got[8] = {};
  EXPECT_EQ(::read(master, got, sizeof got), 4);
  EXPECT_STREQ(got, "door");

  const std::string hot = dir.read("hot");
  const std::string fds = "\n" + dir.read("fds");
  // The hot descriptor named in the environment is open in the program. Neither end of the pipe
  // is, although both were inheritable.
  EXPECT_NE(fds.find("\n" + hot), std::string::npos) << fds;
  EXPECT_EQ(fds.find("\n" + std::to_string(stray[0]) + "\n"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("\n" + std::to_string(stray[1]) + "\n"), std::string::npos) << fds;
  DRVCOM_CLOSEPORT(0);
  ::close(stray[0]);
  ::close(stray[1]);
  ::close(master);
}

// SETHANDLE answers 0 for 31 and 1 for 32. -1, taken as unsigned, lands above 32 and answers 1.
TEST(LauncherCompanions, StartAppAndSetHandle) {
  EXPECT_EQ(DRVCOM_STARTAPP(0), 1);
  EXPECT_EQ(DRVCOM_SETHANDLE(0, 31), 0);
  EXPECT_EQ(DRVCOM_SETHANDLE(0, 32), 1);
  EXPECT_EQ(DRVCOM_SETHANDLE(0, -1), 1) << "taken as unsigned";
}

}  // namespace
}  // namespace corvane::linedrv
