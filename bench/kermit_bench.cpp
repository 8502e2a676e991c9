// Kermit over a line paced at 115200 bit/s by the pace relay, beside
// G-Kermit and C-Kermit in the same run: 100 kB of random bytes, on a clean
// line, with 50 ms latency each way, and with 1 byte in 10^4 corrupted
// (relay seeds 1 to 3 for each program against itself, seed 1 for the
// engine against the others). Each row is one transfer, sender to receiver:
// its elapsed time from the relay's start to the end of both sides, its
// efficiency (bytes per second over the line's 11520) when the file arrived
// identical. G-Kermit and C-Kermit pause about a second before they send
// their first packet; that second is in their rows.
// Usage: kermit_bench [clean] [latency] [noise]   (default: all three)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linedrv/line/port_object.h"
#include "linedrv/line/port_rings.h"
#include "linedrv/line/serial_port.h"
#include "linedrv/engine/entries.h"
#include "linedrv/kermit/kermit.h"

namespace {

using namespace corvane::linedrv;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kBytes = 100 * 1000;
constexpr double kBps = 115200;
constexpr int kLimitSeconds = 600;

double now_s() { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); }

struct Folder {
  std::string path;
  Folder() {
    char pattern[] = "/tmp/kermit-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The line's conditions.
struct Line {
  const char* name;
  double latency;
  double corrupt;
  int seed = 1;
};

// One side of a row: a peer program run by the relay on a pty of its own,
// or the engine on a pty the relay offers at a path.
enum class Side { GKermit, CKermit, Engine };

const char* side_name(Side s) {
  switch (s) {
    case Side::GKermit: return "G-Kermit";
    case Side::CKermit: return "C-Kermit";
    case Side::Engine: return "engine";
  }
  return "";
}

constexpr char kCKermitSettings[] =
    "set transfer mode manual,set file type binary,set file names literal,set file collision overwrite";

std::string endpoint(Side side, bool sending, const std::string& folder, const std::string& pty_path) {
  switch (side) {
    case Side::GKermit:
      return "ptyexec:cd " + folder + " && exec gkermit -q -i -P -w " + (sending ? "-s data.bin" : "-r");
    case Side::CKermit:
      // C-Kermit talks on its controlling terminal: the relay's pty becomes it.
      return "ptyexec:cd " + folder + " && exec setsid -c -w kermit -Y -q -C '" + kCKermitSettings + "," +
             (sending ? "send data.bin" : "receive") + ",exit'";
    case Side::Engine:
      return "pty:" + pty_path;
  }
  return "";
}

pid_t start_relay(const Line& line, const std::string& a, const std::string& b) {
  char latency[32], corrupt[32];
  std::snprintf(latency, sizeof latency, "%g", line.latency);
  std::snprintf(corrupt, sizeof corrupt, "%g", line.corrupt);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<std::string> args = {"python3", PACE_SCRIPT, "--bps", "115200", "--latency", latency,
                                     "--corrupt", corrupt,  "--seed", std::to_string(line.seed), "--timeout",
                                     std::to_string(kLimitSeconds), a, b};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// The engine's end of the relay, once the relay has made it.
PortObject* open_engine_port(const std::string& path, bool sending) {
  for (int i = 0; i < 500 && ::access(path.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return nullptr;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  PortObject* port = make_hot_serial_port(0, fd);
  attach_rings(port, sending ? 1024 : 4096, sending ? 4096 : 1024);  // as a batch does
  return port;
}

int32_t run_engine(const std::string& path, bool sending, const std::string& folder) {
  PortObject* port = open_engine_port(path, sending);
  if (port == nullptr) return -1;
  const int32_t options[] = {1006, 0};
  const std::string list = folder + "/data.bin";
  EntryCall call;
  call.port = port;
  call.options = options;
  if (sending)
    call.text = list.c_str();
  else
    call.receive_folder = folder;
  const int32_t result = run_entry(sending ? EngineEntry::KermitSend : EngineEntry::KermitReceive, call);
  flush_tx_ring(port);
  detach_rings(port);
  port_call(port, &PortOperations::destroy);
  return result;
}

void row(const Line& line, Side sender, Side receiver) {
  Folder from, to;
  {
    std::mt19937 gen(1);
    std::string data(kBytes, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    std::ofstream(from.file("data.bin"), std::ios::binary) << data;
  }
  Folder ptys;
  const std::string send_pty = ptys.file("send"), receive_pty = ptys.file("receive");
  // The receiver first: a sender that speaks first must find it listening.
  const std::string a = endpoint(receiver, false, to.path, receive_pty);
  const std::string b = endpoint(sender, true, from.path, send_pty);
  const double start = now_s();
  const pid_t relay = start_relay(line, a, b);
  std::thread receiving, sending;
  int32_t received = 0, sent = 0;
  if (receiver == Side::Engine) receiving = std::thread([&] { received = run_engine(receive_pty, false, to.path); });
  if (sender == Side::Engine) sending = std::thread([&] { sent = run_engine(send_pty, true, from.path); });
  if (receiving.joinable()) receiving.join();
  if (sending.joinable()) sending.join();
  if (receiver == Side::Engine && sender == Side::Engine) ::kill(relay, SIGTERM);  // no programs to end it
  int status = 0;
  ::waitpid(relay, &status, 0);
  const double elapsed = now_s() - start;
  const bool same = read_file(to.file("data.bin")) == read_file(from.file("data.bin"));
  char name[32];
  if (line.corrupt > 0)
    std::snprintf(name, sizeof name, "%s/%d", line.name, line.seed);
  else
    std::snprintf(name, sizeof name, "%s", line.name);
  if (same)
    std::printf("%-9s %-9s -> %-9s %8.2f s %6.1f %%  identical", name, side_name(sender), side_name(receiver),
                elapsed, 100.0 * kBytes / elapsed / (kBps / 10));
  else
    std::printf("%-9s %-9s -> %-9s %8.2f s      -    NOT ARRIVED", name, side_name(sender), side_name(receiver),
                elapsed);
  if (sender == Side::Engine) std::printf("  (sender %d)", sent);
  if (receiver == Side::Engine) std::printf("  (receiver %d)", received);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kermit::register_kermit();
  const Line lines[] = {{"clean", 0, 0},          {"latency", 0.05, 0},    {"noise", 0, 1e-4, 1},
                        {"noise", 0, 1e-4, 2}, {"noise", 0, 1e-4, 3}};
  std::printf("%zu bytes of random data at 115200 bit/s; efficiency = bytes/s / 11520\n", kBytes);
  for (const Line& line : lines) {
    if (argc > 1) {
      bool wanted = false;
      for (int i = 1; i < argc; ++i) wanted |= std::strcmp(argv[i], line.name) == 0;
      if (!wanted) continue;
    }
    row(line, Side::GKermit, Side::GKermit);
    row(line, Side::CKermit, Side::CKermit);
    row(line, Side::Engine, Side::Engine);
    // Stop-and-wait: with latency the engine's rows against the peers add
    // nothing new; the other seeds repeat the programs against themselves.
    if (line.latency > 0 || line.seed > 1) continue;
    row(line, Side::Engine, Side::GKermit);
    row(line, Side::GKermit, Side::Engine);
    row(line, Side::Engine, Side::CKermit);
    row(line, Side::CKermit, Side::Engine);
  }
  return 0;
}
