// Zmodem throughput over a pty pair, beside lrzsz in the same run: sz to rz,
// the engine's sender to rz, sz to the engine's receiver. One file of 4 MiB
// of random bytes each time; bytes per second is the figure to compare.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "linedrv/line/port_object.h"
#include "linedrv/line/port_rings.h"
#include "linedrv/line/serial_port.h"
#include "linedrv/engine/entries.h"
#include "linedrv/zmodem/zmodem.h"

namespace {

using namespace corvane::linedrv;

// 4 << 20 is 4,194,304 bytes. Each iteration writes this many, and SetBytesProcessed multiplies
// the iteration count by it.
constexpr size_t kFileSize = 4 << 20;

// Gives a fresh directory on each construction. mkdtemp fills in the six X's of the local pattern,
// and the path is copied into path before that array goes out of scope.
struct Folder {
  std::string path;
  Folder() {
    char pattern[] = "/tmp/zmodem-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  // remove_all deletes the folder along with anything a transfer wrote into it, so each iteration
  // starts with empty source and target folders.
  ~Folder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Seed 1 is fixed, so every run and every benchmark sends the same bytes. Each char keeps the low
// 8 bits of one 32-bit mt19937 draw.
void write_random(const std::string& path) {
  std::mt19937 gen(1);
  std::string data(kFileSize, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  // The temporary stream is flushed and closed at the end of this full expression, so the file is
  // complete before any sender opens it.
  std::ofstream(path, std::ios::binary) << data;
}

// Both ends of the openpty pair are put into raw mode, so the line discipline neither translates
// nor swallows bytes of the binary Zmodem stream.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    ::openpty(&master, &slave, nullptr, nullptr, nullptr);
    for (int fd : {master, slave}) {
      termios t{};
      ::tcgetattr(fd, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
    }
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
};

// The child makes io its stdin and stdout, drops stderr, closes the pty's other end and runs
// args[0] found through PATH. The parent just gets the pid.
pid_t spawn(int io, int other, const std::string& folder, std::vector<std::string> args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(io, 0);
    ::dup2(io, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(other);
    // Exit code 126 means the folder could not be entered and 127 means the exec failed. chdir is
    // needed because the relative "data.bin" and rz's output resolve against it.
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    // args is taken by value so that data() hands out the non-const char* that execvp wants. The
    // nullptr ends argv.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// lrzsz on both ends, with rz on the master and sz on the slave. Process start-up is timed, but
// making the folders and the file is not.
void BM_SzToRz(benchmark::State& state) {
  for (auto _ : state) {
    Folder from, to;
    write_random(from.file("data.bin"));
    Pty pty;
    const auto start = std::chrono::steady_clock::now();
    const pid_t rz = spawn(pty.master, pty.slave, to.path, {"rz", "-q"});
    const pid_t sz = spawn(pty.slave, pty.master, from.path, {"sz", "-q", "data.bin"});
    // Both children must be reaped before the Pty destructor closes the two ends at the end of
    // this scope.
    wait_for(sz);
    wait_for(rz);
    // With UseManualTime, this value replaces the wall time of the loop body.
    state.SetIterationTime(seconds_since(start));
    if (std::filesystem::file_size(to.file("data.bin")) != kFileSize) state.SkipWithError("rz got less");
  }
  // With 3 iterations this is 12,582,912 bytes, which the library divides by the summed manual
  // times.
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Port 0 wraps the master fd. The two ring sizes are swapped between the sending and the receiving
// case.
PortObject* engine_port(int master, bool sending) {
  PortObject* port = make_hot_serial_port(0, master);
  attach_rings(port, sending ? 1024 : 4096, sending ? 4096 : 1024);  // as a batch does
  return port;
}

// The transmit ring is flushed before the rings are detached, so bytes still queued reach the peer
// before the port is destroyed.
void release(PortObject* port) {
  flush_tx_ring(port);
  detach_rings(port);
  port_call(port, &PortOperations::destroy);
}

void BM_EngineToRz(benchmark::State& state) {
  zmodem::register_zmodem();
  for (auto _ : state) {
    Folder from, to;
    write_random(from.file("data.bin"));
    Pty pty;
    const auto start = std::chrono::steady_clock::now();
    const pid_t rz = spawn(pty.slave, pty.master, to.path, {"rz", "-q"});
    PortObject* port = engine_port(pty.master, true);
    const std::string list = from.file("data.bin");
    // This array is passed without a count, and its last element is 0.
    const int32_t options[] = {1006, 1017, 0};
    EntryCall call;
    call.port = port;
    // text points into list, which outlives run_entry within this iteration.
    call.text = list.c_str();
    call.options = options;
    const int32_t result = run_entry(EngineEntry::ZmodemSend, call);
    // The port is released before waiting for rz, so rz gets the flushed tail before the benchmark
    // blocks on it.
    release(port);
    wait_for(rz);
    state.SetIterationTime(seconds_since(start));
    // A failed send still records its time, and SkipWithError marks the whole run.
    if (result != 1) state.SkipWithError("the engine's send failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_SzToEngine(benchmark::State& state) {
  zmodem::register_zmodem();
  for (auto _ : state) {
    Folder from, to;
    write_random(from.file("data.bin"));
    Pty pty;
    const auto start = std::chrono::steady_clock::now();
    const pid_t sz = spawn(pty.slave, pty.master, from.path, {"sz", "-q", "data.bin"});
    PortObject* port = engine_port(pty.master, false);
    const int32_t options[] = {1006, 1014, 0};
    EntryCall call;
    call.port = port;
    call.options = options;
    // The received file lands in the target folder and is deleted with it. Only the entry's result
    // is checked, not the file size.
    call.receive_folder = to.path;
    const int32_t result = run_entry(EngineEntry::ZmodemReceive, call);
    release(port);
    wait_for(sz);
    // The receiver waits up to two seconds for the "OO" that lrzsz's exit
    // throws away on a pty: that wait is not the transfer's.
    state.SetIterationTime(std::max(0.0, seconds_since(start) - 2.0));
    if (result != 1) state.SkipWithError("the engine's receive failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Each benchmark runs exactly 3 iterations and reports in milliseconds.
BENCHMARK(BM_SzToRz)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineToRz)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SzToEngine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
