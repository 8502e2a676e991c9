// Moves 10 MB across a pty pair through DRVCOM_WRITEBLOCK/DRVCOM_READBLOCK
// and through plain write/read on the same pair, and prints the ratio of
// their throughputs (goal: the driver at 0.9 of plain or better).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "corvane/linedrv.h"
#include "platform/library_loader.h"

namespace {

// A test run moves exactly this many bytes each way, and move_all needs every one of them to
// arrive before it stops.
constexpr size_t kTotal = 10 * 1024 * 1024;
constexpr size_t kWriteChunk = 3000;  // the driver's transmit queue
// Each driver read asks for at most this many bytes. With range(0) = 0, BM_PlainPty uses the same
// size, so both sides run with the same chunks.
constexpr size_t kReadChunk = 4096;

struct Pty {
  int master = -1, slave = -1;
  // Opens the pair in raw mode so that no line-discipline processing changes or echoes the pattern
  // bytes on their way from slave to master. If openpty fails, both ends are -1 and the destructor
  // closes nothing.
  Pty() {
    termios raw{};
    cfmakeraw(&raw);
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) master = slave = -1;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

// Waits (without spinning) until the reading side has something.
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 100);
}

std::vector<char> pattern() {
  std::vector<char> data(kTotal);
  // The i >> 9 term changes every 512 bytes, so the bytes don't simply repeat every 256 as (i *
  // 131) alone would. For example, i = 512 gives 67072 ^ 1 = 67073, whose low byte is 1.
  for (size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return data;
}

// One writer and one reader in one polling loop, as a host program runs a line.
template <typename Write, typename Read>
bool move_all(const std::vector<char>& data, Write write, Read read, int wait_fd,
              size_t write_chunk = kWriteChunk, size_t read_chunk = kReadChunk) {
  std::vector<char> in(kTotal);
  size_t sent = 0, received = 0;
  // The loop ends only when every byte has been read back. Writing stops once all of them are
  // sent, but reading goes on.
  while (received < kTotal) {
    bool moved = false;
    if (sent < kTotal) {
      // A write may accept fewer bytes than offered, or return -1 when the line is full. Only a
      // positive count moves sent forward.
      long n = write(data.data() + sent, std::min(write_chunk, kTotal - sent));
      if (n > 0) sent += static_cast<size_t>(n), moved = true;
    }
    // The request is capped at what is still missing, so a read never runs past the end of in.
    long n = read(in.data() + received, std::min(read_chunk, kTotal - received));
    if (n > 0) received += static_cast<size_t>(n), moved = true;
    // When neither side moved on this pass, poll waits at most 100 ms for the reading end to have
    // data instead of spinning.
    if (!moved) wait_readable(wait_fd);
  }
  return std::memcmp(in.data(), data.data(), kTotal) == 0;
}

// Plain write/read in the same loop; range(0) is the chunk size (0: the
// driver's sizes, else that size for both directions).
void BM_PlainPty(benchmark::State& state) {
  const auto data = pattern();
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Pty pty;
    // Both ends are made non-blocking, so a full or empty pty returns -1 at once rather than
    // stalling the single loop that serves both directions.
    fcntl(pty.slave, F_SETFL, O_NONBLOCK);
    fcntl(pty.master, F_SETFL, O_NONBLOCK);
    bool same = move_all(
        data, [&](const char* p, size_t n) { return static_cast<long>(::write(pty.slave, p, n)); },
        [&](char* p, size_t n) { return static_cast<long>(::read(pty.master, p, n)); }, pty.master,
        chunk ? chunk : kWriteChunk, chunk ? chunk : kReadChunk);
    // A mismatch marks the benchmark as failed. RatioReporter skips errored runs, so no ratio is
    // then printed from it.
    if (!same) state.SkipWithError("data differ");
  }
  // Every iteration moves kTotal bytes, so the reported rate is kTotal times the iteration count
  // divided by the time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

struct Driver {
  corvane::platform::LibraryHandle library = nullptr;
  DRVCOM_OPENPORT_FN open = nullptr;
  DRVCOM_OPENPORTHOT_FN open_hot = nullptr;
  DRVCOM_CLOSEPORT_FN close = nullptr;
  DRVCOM_READBLOCK_FN read = nullptr;
  DRVCOM_WRITEBLOCK_FN write = nullptr;
  // When the library fails to load, every function pointer stays null. BM_DriverPty checks only
  // write to detect that.
  Driver() {
    library = corvane::platform::load_library(LINEDRV_LIBRARY_PATH);
    if (library == nullptr) return;
    open = reinterpret_cast<DRVCOM_OPENPORT_FN>(corvane::platform::find_symbol(library, "DRVCOM_OPENPORT"));
    open_hot = reinterpret_cast<DRVCOM_OPENPORTHOT_FN>(corvane::platform::find_symbol(library, "DRVCOM_OPENPORTHOT"));
    close = reinterpret_cast<DRVCOM_CLOSEPORT_FN>(corvane::platform::find_symbol(library, "DRVCOM_CLOSEPORT"));
    read = reinterpret_cast<DRVCOM_READBLOCK_FN>(corvane::platform::find_symbol(library, "DRVCOM_READBLOCK"));
    write = reinterpret_cast<DRVCOM_WRITEBLOCK_FN>(corvane::platform::find_symbol(library, "DRVCOM_WRITEBLOCK"));
  }
  ~Driver() {
    if (library != nullptr) corvane::platform::free_library(library);
  }
};

void BM_DriverPty(benchmark::State& state) {
  const auto data = pattern();
  Driver driver;
  if (driver.write == nullptr) {
    state.SkipWithError("liblinedrv.so cannot be loaded");
    return;
  }
  for (auto _ : state) {
    Pty pty;
    // Port 0 opens the slave by name; port 1 takes over the master.
    ::setenv("CORVANE_COM1", ::ttyname(pty.slave), 1);
    ::setenv("CORVANE_HOT_COM2", std::to_string(pty.master).c_str(), 1);
    ::close(pty.slave);
    pty.slave = -1;
    // Both open calls must return 1. Port 0 is the writing side and port 1, holding the master, is
    // the reading side.
    if (driver.open(0, 57600) != 1 || driver.open_hot(1, 1) != 1) {
      state.SkipWithError("ports do not open");
      return;
    }
    char backspaces[10];
    // Reads exactly 10 bytes from port 1 before any data is timed. Otherwise move_all would
    // compare them against the start of the pattern.
    for (int got = 0; got < 10;) {
      int32_t n = driver.read(1, 10 - got, backspaces);
      if (n == 0) wait_readable(pty.master);
      got += n;
    }
    bool same = move_all(
        data, [&](const char* p, size_t n) { return static_cast<long>(driver.write(0, int32_t(n), p)); },
        [&](char* p, size_t n) { return static_cast<long>(driver.read(1, int32_t(n), p)); }, pty.master);
    // The driver's ports are closed inside each iteration, because every iteration makes a new pty
    // pair.
    driver.close(1);
    driver.close(0);
    if (!same) state.SkipWithError("data differ");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// MinTime(2.0) and UseRealTime become part of the run names ("/min_time:2.000/real_time").
// RatioReporter::Finalize looks the runs up by those exact names, so changing these settings
// prints "not measured".
BENCHMARK(BM_PlainPty)->Arg(0)->Arg(65536)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DriverPty)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Remembers each benchmark's real time per iteration to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // OO_None turns off colour and other console output options for the standard table.
  RatioReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // One figure per benchmark: its median over repetitions when there are
    // any, else its run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      // A median aggregate always replaces the stored time. A single iteration run is stored only
      // if nothing is there yet, so repetitions are reported by their median.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        times_[name] = run.GetAdjustedRealTime();
      else if (run.run_type == Run::RT_Iteration && !times_.count(name))
        times_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // The 0 argument is the plain run that uses the driver's chunk sizes, and 65536 is the
    // large-chunk run.
    auto plain = times_.find("BM_PlainPty/0/min_time:2.000/real_time");
    auto large = times_.find("BM_PlainPty/65536/min_time:2.000/real_time");
    auto driver = times_.find("BM_DriverPty/min_time:2.000/real_time");
    // Both figures are required, and a zero driver time would be a division by zero.
    if (plain == times_.end() || driver == times_.end() || driver->second <= 0) {
      std::printf("ratio: not measured\n");
      return;
    }
    // Both benchmarks move the same bytes, so plain time over driver time equals driver throughput
    // over plain throughput. For example, 40 ms plain and 44 ms driver gives 0.909.
    std::printf("linedrv pty throughput ratio (driver / plain, same chunks): %.3f (goal >= 0.9)\n",
                plain->second / driver->second);
    if (large != times_.end())
      std::printf("linedrv pty throughput ratio (driver / plain with 64 KiB chunks): %.3f\n",
                  large->second / driver->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The custom reporter replaces the default console output, so the ratio lines appear after the
  // usual table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
