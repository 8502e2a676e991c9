// liblinedrv.so as applications meet it: loaded by path, exports bound by
// name, serial lines driven through a pty pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "corvane/linedrv.h"
#include "platform/library_loader.h"
#include "platform/sockets.h"
#include "platform/message_box.h"
#include "tests/linedrv/test_support.h"

namespace corvane::linedrv {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

// Each of these must appear in the export map. The test at 711 then requires the library to export
// exactly the map.
const std::set<std::string> kCoreExports = {
    "DRVCOM_OPENPORT",     "DRVCOM_ASSIGN",        "DRVCOM_OPENPORTHOT", "DRVCOM_CLOSEPORT",
    "DRVCOM_NEW_CLOSEPORT", "DRVCOM_CLOSEPORTHOT", "DRVCOM_SHUTDOWNNODE", "DRVCOM_CARRIER",
    "DRVCOM_RING",         "DRVCOM_RECEIVE_READY", "DRVCOM_READCHAR",    "DRVCOM_READBLOCK",
    "DRVCOM_WRITEBLOCK",   "TRANSMIT_BYTES_AVAILABLE", "DRVCOM_ISNT",    "GETDLLVERSION",
    "SIZEOF_PORT",         "SIZEOF_WINDATA",       "TIMESECS"};

// The 30 entries CORVLIB binds by name at start-up; each one missing shows
// the user an "Error on N" box.
const char* const kBoundByCorvlib[] = {
    "DRVCOM_OPENPORT",        "DRVCOM_CLOSEPORT",     "DRVCOM_CARRIER",         "DRVCOM_RING",
    "DRVCOM_RECEIVE_READY",   "DRVCOM_READCHAR",      "DRVCOM_READBLOCK",       "DRVCOM_WRITEBLOCK",
    "DRVCOM_RECEIVE_FILES",   "DRVCOM_SEND_FILES",    "DRVCOM_NUM_FILES_SENT",  "DRVCOM_NUM_BYTES_SENT",
    "DRVCOM_ABORT_TRANSFER",  "DRVCOM_SET_HWND",      "DRVCOM_NEW_CLOSEPORT",   "DRVCOM_ASSIGN",
    "DRVCOM_CPS",             "DRVCOM_SETLOGFILE",    "DRVCOM_STARTAPP",        "DRVCOM_SETHANDLE",
    "DRVCOM_DONE",            "DRVCOM_ISNT",          "DRVCOM_OPENPORTHOT",     "DRVCOM_CLOSEPORTHOT",
    "TRANSMIT_BYTES_AVAILABLE", "SIZEOF_PORT",        "SIZEOF_WINDATA",         "DRVCOM_LAST_FILE_SUCCESS",
    "DRVCOM_SHUTDOWNNODE",    "DRVCOM_WINEXEC"};

// Reads the version script, keeps the text between "global:" and "local:", splits it on ';' and
// trims whitespace. If either keyword is missing, the set is empty.
std::set<std::string> map_exports() {
  std::ifstream in(LINEDRV_EXPORT_MAP);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  std::set<std::string> names;
  auto global = s.find("global:");
  auto local = s.find("local:");
  if (global == std::string::npos || local == std::string::npos) return names;
  // 7 is the length of "global:".
  std::istringstream body(s.substr(global + 7, local - global - 7));
  std::string entry;
  while (std::getline(body, entry, ';')) {
    entry.erase(0, entry.find_first_not_of(" \t\r\n"));
    entry.erase(entry.find_last_not_of(" \t\r\n") + 1);
    if (!entry.empty()) names.insert(entry);
  }
  return names;
}

// Runs nm on the library and keeps the third field of each line. The version suffix from '@' on is
// dropped so names compare with the map. If popen fails, the set is empty.
std::set<std::string> dynamic_symbols(const std::string& path) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, symbol;
    if (fields >> address >> type >> symbol) names.insert(symbol.substr(0, symbol.find('@')));
  }
  ::pclose(pipe);
  return names;
}

TEST(LinedrvExports, TheLibraryExportsExactlyItsMap) {
  std::set<std::string> contract = map_exports();
  for (const auto& name : kCoreExports) EXPECT_TRUE(contract.count(name)) << name << " missing from the map";
  EXPECT_EQ(dynamic_symbols(LINEDRV_LIBRARY_PATH), contract);
}

TEST(LinedrvExports, EveryEntryTheInterfaceLibraryBindsIsThere) {
  const std::set<std::string> exported = dynamic_symbols(LINEDRV_LIBRARY_PATH);
  // DRVCOM_ISTRANSFILESDONE is not in this list but is checked as exported too, since the transfer
  // tests bind it.
  EXPECT_EQ(std::size(kBoundByCorvlib), 30u);
  for (const char* name : kBoundByCorvlib) EXPECT_TRUE(exported.count(name)) << name;
  EXPECT_TRUE(exported.count("DRVCOM_ISTRANSFILESDONE"));
}

// Reads from a descriptor until `count` bytes came or two seconds passed.
std::string read_some(int fd, size_t count, int timeout_ms = 2000) {
  std::string got;
  while (got.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) break;
    char buffer[4096];
    // Never asks for more than the bytes still wanted, so nothing past count is taken from the
    // descriptor.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

class LibraryTest : public ::testing::Test {
 protected:
  // Port 0 is the pty's slave end. The other serial and hot variables are cleared so that only
  // what a test sets is named.
  void SetUp() override {
    env.set("CORVANE_CONFIG_DIR", dir.path());
    for (const char* name : {"CORVANE_COM1", "CORVANE_COM2", "CORVANE_HOT_COM1", "CORVANE_HOT_COM2", "CORVANE_HOT_FD"})
      env.set(name, std::nullopt);
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    env.set("CORVANE_COM1", ::ttyname(slave));
    // A telnet open starts the listener: on a port of the system's choice,
    // logging into the test's own directory.
    dir.write("DRVTCPIP.INI", "[SETUP]\nLogFile=" + dir.file("iplog") + "\nPort=0\n");
  }
  // The library is unloaded first, so the driver lets go of its lines before the pty ends close.
  void TearDown() override {
    unload();
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Every export is looked up by name, as an application would. A missing one fails the test, but
  // binding continues.
  void load() {
    library = platform::load_library(LINEDRV_LIBRARY_PATH);
    ASSERT_NE(library, nullptr);
    open_port = bind<DRVCOM_OPENPORT_FN>("DRVCOM_OPENPORT");
    open_hot = bind<DRVCOM_OPENPORTHOT_FN>("DRVCOM_OPENPORTHOT");
    assign = bind<DRVCOM_ASSIGN_FN>("DRVCOM_ASSIGN");
    close_port = bind<DRVCOM_CLOSEPORT_FN>("DRVCOM_CLOSEPORT");
    close_hot = bind<DRVCOM_CLOSEPORT_FN>("DRVCOM_CLOSEPORTHOT");
    shutdown = bind<DRVCOM_CLOSEPORT_FN>("DRVCOM_SHUTDOWNNODE");
    carrier = bind<DRVCOM_PORT_QUERY_FN>("DRVCOM_CARRIER");
    ring = bind<DRVCOM_PORT_QUERY_FN>("DRVCOM_RING");
    ready = bind<DRVCOM_PORT_QUERY_FN>("DRVCOM_RECEIVE_READY");
    read_char = bind<DRVCOM_PORT_QUERY_FN>("DRVCOM_READCHAR");
    tx_available = bind<DRVCOM_PORT_QUERY_FN>("TRANSMIT_BYTES_AVAILABLE");
    read_block = bind<DRVCOM_READBLOCK_FN>("DRVCOM_READBLOCK");
    write_block = bind<DRVCOM_WRITEBLOCK_FN>("DRVCOM_WRITEBLOCK");
    version = bind<DRVCOM_CONSTANT_FN>("GETDLLVERSION");
  }
  void unload() {
    if (library != nullptr) platform::free_library(library);
    library = nullptr;
  }
  template <typename F>
  F bind(const char* name) {
    void* symbol = platform::find_symbol(library, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F>(symbol);
  }
  // Polls until a byte waits on the port (the caller's way: no driver call waits).
  bool wait_ready(int32_t port) {
    for (int i = 0; i < 400; ++i) {
      if (ready(port) == 1) return true;
      ::usleep(5000);
    }
    return false;
  }

  ScratchDir dir;
  ScopedEnv env;
  int master = -1, slave = -1;
  platform::LibraryHandle library = nullptr;
  DRVCOM_OPENPORT_FN open_port = nullptr;
  DRVCOM_OPENPORTHOT_FN open_hot = nullptr;
  DRVCOM_ASSIGN_FN assign = nullptr;
  DRVCOM_CLOSEPORT_FN close_port = nullptr, close_hot = nullptr, shutdown = nullptr;
  DRVCOM_PORT_QUERY_FN carrier = nullptr, ring = nullptr, ready = nullptr, read_char = nullptr,
                       tx_available = nullptr;
  DRVCOM_READBLOCK_FN read_block = nullptr;
  DRVCOM_WRITEBLOCK_FN write_block = nullptr;
  DRVCOM_CONSTANT_FN version = nullptr;
};

// The slave end is closed, so once the driver closes its line the master sees a hang-up.
TEST_F(LibraryTest, DataFlowsBothWaysThroughAPty) {
  ::close(slave);  // the driver is the only one holding the line
  slave = -1;
  load();
  // An open writes 10 backspaces. With nothing waiting, read_char answers -8.
  EXPECT_EQ(version(), 5);
  ASSERT_EQ(open_port(0, 57600), 1);
  EXPECT_EQ(read_some(master, 10), std::string(10, '\b'));
  EXPECT_EQ(carrier(0), 1) << "a pty reports carrier as a local line";
  EXPECT_EQ(ring(0), 0);
  EXPECT_EQ(read_char(0), -8);

  // The length is given explicitly because the data holds NUL. It also holds 0xFF, CR LF and the
  // flow-control characters, which must arrive unchanged.
  const std::string incoming("hello\0\xff\r\n\x11\x13 binary", 17);
  ASSERT_EQ(::write(master, incoming.data(), incoming.size()), static_cast<ssize_t>(incoming.size()));
  std::string got;
  for (int i = 0; i < 400 && got.size() < incoming.size(); ++i) {
    if (!wait_ready(0)) break;
    char buffer[64];
    // read_block returns how many bytes it stored. The loop gathers pieces until all 17 arrived or
    // a wait fails.
    int32_t n = read_block(0, sizeof buffer, buffer);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, incoming);

  const std::string outgoing("world\xff\0\n", 8);
  EXPECT_EQ(write_block(0, static_cast<int32_t>(outgoing.size()), outgoing.data()), 8);
  EXPECT_EQ(read_some(master, outgoing.size()), outgoing);
  EXPECT_GT(tx_available(0), 0);

  close_port(0);
  pollfd p{master, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_TRUE(p.revents & POLLHUP) << "the line was closed";
  EXPECT_EQ(carrier(0), 0);
}

// The hot variable for the second line holds the slave's descriptor number. Port 1 takes over that
// descriptor instead of opening a device, which is why no backspaces are written.
TEST_F(LibraryTest, HotOpenTakesOverTheHandedDownDescriptor) {
  env.set("CORVANE_HOT_COM2", std::to_string(slave));
  load();
  ASSERT_EQ(open_hot(1, 1), 1);
  EXPECT_EQ(read_some(master, 1, 200), "") << "no backspaces on a hot open";
  ASSERT_EQ(::write(master, "xyz", 3), 3);
  ASSERT_TRUE(wait_ready(1));
  char buffer[8] = {};
  EXPECT_EQ(read_block(1, 3, buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
  EXPECT_EQ(write_block(1, 2, "ok"), 2);
  EXPECT_EQ(read_some(master, 2), "ok");
  close_port(1);
  // Closing port 1 leaves the handed-down descriptor open.
  EXPECT_NE(::fcntl(slave, F_GETFD), -1) << "the handed-down descriptor stays open";
  EXPECT_EQ(carrier(1), 0);
  EXPECT_EQ(open_hot(2, 2), 0) << "nothing named for the third line";
}

// Once the master closes, every call must keep returning values within its usual range for 50
// rounds.
TEST_F(LibraryTest, AVanishingDeviceNeverCrashesTheCaller) {
  ::close(slave);
  slave = -1;
  load();
  ASSERT_EQ(open_port(0, 9600), 1);
  EXPECT_EQ(read_some(master, 10), std::string(10, '\b'));
  ::close(master);  // the adapter is pulled
  master = -1;
  char buffer[256] = {};
  for (int round = 0; round < 50; ++round) {
    carrier(0);
    ring(0);
    ready(0);
    EXPECT_LE(read_char(0), 255);
    EXPECT_EQ(read_block(0, sizeof buffer, buffer), 0);
    EXPECT_GE(write_block(0, sizeof buffer, buffer), 0);
    EXPECT_GE(tx_available(0), 0);
  }
  close_port(0);
  EXPECT_EQ(carrier(0), 0);
}

// A second descriptor on the same slave is handed down as the hot line. After unload, this
// descriptor still carries data. Only after the test closes it does the master see the hang-up, so
// the driver's own descriptor must already be closed.
TEST_F(LibraryTest, UnloadClosesOpenedLinesAndLeavesHotOnesOpen) {
  int hot = ::open(::ttyname(slave), O_RDWR | O_NOCTTY);
  ASSERT_GE(hot, 0);
  env.set("CORVANE_HOT_COM2", std::to_string(hot));
  ::close(slave);
  slave = -1;
  load();
  ASSERT_EQ(open_port(0, 9600), 1);
  ASSERT_EQ(open_hot(1, 1), 1);
  EXPECT_EQ(read_some(master, 10), std::string(10, '\b'));
  unload();
  EXPECT_NE(::fcntl(hot, F_GETFD), -1) << "the hot line's descriptor is untouched";
  ASSERT_EQ(::write(hot, "!", 1), 1);
  EXPECT_EQ(read_some(master, 1), "!");
  ::close(hot);
  pollfd p{master, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_TRUE(p.revents & POLLHUP) << "every line the driver opened was closed";
}

// Each INITINSTANCETEL call starts the socket library once more. Unloading must bring the count
// back to 0.
TEST_F(LibraryTest, UnloadUndoesEveryStartOfTheSocketLibrary) {
  const int32_t before = platform::ws_startup_count();
  load();
  auto init = bind<int32_t (*)()>("INITINSTANCETEL");
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(init(), 0);
  EXPECT_GE(platform::ws_startup_count(), before + 2);
  unload();
  EXPECT_EQ(platform::ws_startup_count(), 0);
}

// A hot close ends the port for the driver. The line stays open, so no hang-up appears within 100
// ms.
TEST_F(LibraryTest, AHotCloseKeepsTheLineForTheNextHotOpen) {
  ::close(slave);
  slave = -1;
  load();
  ASSERT_EQ(open_port(0, 9600), 1);
  EXPECT_EQ(read_some(master, 10), std::string(10, '\b'));
  close_hot(0);
  EXPECT_EQ(carrier(0), 0) << "closed for the driver";
  pollfd p{master, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "but the line stays open";
  EXPECT_EQ(open_port(0, 9600), 1) << "a fresh open lets the kept line go first";
  EXPECT_EQ(read_some(master, 10), std::string(10, '\b'));
  close_hot(0);
  // Nothing named in the environment: the hot open takes the kept line.
  ASSERT_EQ(open_hot(0, 0), 1);
  EXPECT_EQ(read_some(master, 1, 100), "");
  EXPECT_EQ(write_block(0, 4, "kept"), 4);
  EXPECT_EQ(read_some(master, 4), "kept");
  close_port(0);
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "a hot-opened line stays open after its close";
}

// Ports from 512 have no device: they open and report no carrier. After assign, telnet port 261
// opens but refuses a hot open. It offers 4095 bytes of transmit room until its node shuts down.
TEST_F(LibraryTest, NoDeviceAndTelnetPortsThroughTheLibrary) {
  load();
  EXPECT_EQ(open_port(512 + 1, 9600), 1);
  EXPECT_EQ(open_hot(512 + 1, 0), 1);
  EXPECT_EQ(carrier(512 + 1), 0);
  EXPECT_EQ(assign(5, 6, 256 + 5, 0), 1);
  EXPECT_EQ(open_port(256 + 5, 0), 1);
  EXPECT_EQ(open_hot(256 + 5, 0), 0);
  EXPECT_EQ(tx_available(256 + 5), 4095);
  shutdown(256 + 5);
  EXPECT_EQ(tx_available(256 + 5), 0);
}

// The sender's opening header is read from the master and nothing answers it. The abort answers 0,
// and completion is polled for up to about 10 seconds.
TEST_F(LibraryTest, AnAbortedBatchEndsAsAFailureAndTheLauncherRunsAProgram) {
  ::close(slave);
  slave = -1;
  load();
  auto send_files = bind<DRVCOM_FILES_FN>("DRVCOM_SEND_FILES");
  auto done = bind<DRVCOM_PORT_QUERY_FN>("DRVCOM_ISTRANSFILESDONE");
  auto success = bind<DRVCOM_PORT_QUERY_FN>("DRVCOM_LAST_FILE_SUCCESS");
  auto files = bind<DRVCOM_PORT_QUERY_FN>("DRVCOM_NUM_FILES_SENT");
  auto abort_transfer = bind<DRVCOM_PORT_QUERY_FN>("DRVCOM_ABORT_TRANSFER");
  auto winexec = bind<DRVCOM_WINEXEC_FN>("DRVCOM_WINEXEC");
  auto program_done = bind<DRVCOM_PORT_QUERY_FN>("DRVCOM_DONE");
  ASSERT_EQ(open_port(0, 57600), 1);
  EXPECT_EQ(read_some(master, 10), std::string(10, '\b'));

  // Nobody answers the Zmodem sender's ZRQINIT; the user gives up.
  dir.write("a.bin", "abc");
  send_files(0, 1, dir.file("a.bin").c_str(), nullptr);
  const std::string zrqinit = "**\x18" "B00000000000000\r\n\x11";
  EXPECT_EQ(read_some(master, zrqinit.size()), zrqinit);
  EXPECT_EQ(abort_transfer(0), 0);
  int polls = 0;
  while (done(0) == 0 && polls++ < 2000) ::usleep(5000);
  EXPECT_EQ(done(0), 1);
  EXPECT_EQ(success(0), 0) << "an aborted batch is never reported as sent";
  EXPECT_EQ(files(0), 0);
  // The 20 bytes are 10 cancel bytes followed by 10 backspaces.
  EXPECT_EQ(read_some(master, 20), std::string(10, '\x18') + std::string(10, '\b')) << "the cancel sequence";

  const std::string command = "printf bye >&$CORVANE_HOT_COM1";
  // Port 0 gives 32. DONE takes the port plus one, and the program writes "bye" to the line
  // through its hot descriptor.
  ASSERT_EQ(winexec(command.c_str(), 1), 32);
  polls = 0;
  while (program_done(0 + 1) == 0 && polls++ < 1000) ::usleep(5000);
  EXPECT_EQ(program_done(0 + 1), 1);
  EXPECT_EQ(read_some(master, 3), "bye");
  close_port(0);
}

// A line closed, or its node shut down, while a batch runs on it: the batch
// is aborted and waited for before the line's port object (or the node's
// rings) goes, the cancel sequence still reaches the line, and the batch's
// results are published for the host.
struct LineClose {
  const char* name;
  int32_t port;
  const char* closer;  // the export that ends the line
};
// Gives the case's name in test output in place of a byte dump.
void PrintTo(const LineClose& c, std::ostream* os) { *os << c.name; }

class LineCloseTest : public LibraryTest, public ::testing::WithParamInterface<LineClose> {};

TEST_P(LineCloseTest, StopsTheRunningBatchFirst) {
  const LineClose& c = GetParam();
  // Ports below 256 use the pty, so only they have bytes to check. The node case on port 259 only
  // waits.
  const bool serial = c.port < 256;
  ::close(slave);
  slave = -1;
  load();
  auto send_files = bind<DRVCOM_FILES_FN>("DRVCOM_SEND_FILES");
  auto done = bind<DRVCOM_PORT_QUERY_FN>("DRVCOM_ISTRANSFILESDONE");
  auto success = bind<DRVCOM_PORT_QUERY_FN>("DRVCOM_LAST_FILE_SUCCESS");
  auto end_line = bind<DRVCOM_CLOSEPORT_FN>(c.closer);
  ASSERT_EQ(open_port(c.port, 57600), 1);
  if (serial) {
    EXPECT_EQ(read_some(master, 10), std::string(10, '\b'));
  }

  // Nobody answers the sender's ZRQINIT; the run would wait for a minute
  // and more.
  dir.write("a.bin", "abc");
  send_files(c.port, 1, dir.file("a.bin").c_str(), nullptr);
  if (serial) {
    const std::string zrqinit = "**\x18" "B00000000000000\r\n\x11";
    EXPECT_EQ(read_some(master, zrqinit.size()), zrqinit);
  } else {
    ::usleep(100000);  // the run waits for its answer by now
  }
  end_line(c.port);
  if (serial) {
    EXPECT_EQ(read_some(master, 20), std::string(10, '\x18') + std::string(10, '\b')) << "the cancel sequence";
  }
  // The batch is already done when the closing export returns, so the close waited for it.
  EXPECT_EQ(done(c.port), 1);
  ASSERT_EQ(open_port(c.port, 57600), 1);
  EXPECT_EQ(done(c.port), 1) << "no batch is left on the line";
  EXPECT_EQ(success(c.port), 0) << "the stopped batch is a failure";
  if (serial) close_port(c.port);
  else shutdown(c.port);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineCloseTest,
                         ::testing::Values(LineClose{"Closed", 0, "DRVCOM_CLOSEPORT"},
                                           LineClose{"ClosedHot", 0, "DRVCOM_CLOSEPORTHOT"},
                                           LineClose{"NodeShutDown", 256 + 3, "DRVCOM_SHUTDOWNNODE"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hiding the bridge symbol makes loading show exactly one box. After that, both serial port 0 and
// port 512 refuse to open.
TEST_F(LibraryTest, ALibraryWithoutItsBridgeShowsWhyAndServesNothing) {
  platform::ScopedCapture boxes;
  platform::hide_library_symbol("WOW32", "WOWGetVDMPointerFix");
  load();
  platform::clear_library_faults();
  auto shown = boxes.capture.boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Could not connect to WOW32 - WOWGetVDMPointerFix");
  EXPECT_EQ(shown[0].caption, "LINEDRV.DLL");
  EXPECT_EQ(open_port(512, 9600), 0);
  EXPECT_EQ(open_port(0, 9600), 0);
}

}  // namespace
}  // namespace corvane::linedrv
