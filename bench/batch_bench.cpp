// Transfer batches against lrzsz, whole processes measured in one run:
//  1. 20 MB over a pty pair: our batch (DRVCOM_SEND_FILES through
//     liblinedrv.so, Zmodem) to rz, sz to our batch, and sz to rz on the same
//     kind of pair: bytes per second and CPU seconds (this process's, which
//     runs the batch, plus the lrzsz programs'), in rounds (BENCH_ROUNDS,
//     5 unless set) whose medians are compared;
//  2. 100 kB over a line paced at 115200 bit/s by the pace relay, clean,
//     with 50 ms latency each way and with 1 byte in 10^4 corrupted (same
//     seed for every row): efficiency (bytes per second over 11520), ours
//     both ways and sz to rz through the same relay;
//  3. a telnet node on loopback whose caller runs rz or sz: bytes per
//     second, with the host polling DRVCOM_ISTRANSFILESDONE every 10 ms and
//     every 500 ms.
// Usage: batch_bench [pty] [paced] [telnet]   (default: all three); one row
// alone: lrzsz, lrzsz-slave, send, receive, telnet-send, telnet-receive.
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/library_loader.h"
#include "tests/support/free_port.h"
#include "tests/support/linedrv_entries.h"
#include "tests/support/peer_process.h"

namespace {

using corvane::testing_support::LinedrvEntries;
using corvane::testing_support::PeerProcess;
using SteadyClock = std::chrono::steady_clock;

constexpr int32_t kZmodem = 1;
constexpr int32_t kSerialPort = 0;
constexpr int32_t kTelnetPort = 256;
constexpr size_t kPtyBytes = 20 * 1000 * 1000;
constexpr size_t kPacedBytes = 100 * 1000;
constexpr size_t kTelnetBytes = 20 * 1000 * 1000;
constexpr double kPacedBps = 115200;
constexpr int kHostPollMs = 20;
constexpr int kLimitMs = 300000;

double now_s() {
  return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
}

double own_cpu(double* system = nullptr) {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  if (system != nullptr) *system = u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// A folder removed at the end.
struct Folder {
  std::string path;
  Folder() {
    char pattern[] = "/tmp/batch-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << data;
}

bool same_file(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::string da((std::istreambuf_iterator<char>(fa)), {}), db((std::istreambuf_iterator<char>(fb)), {});
  return !da.empty() && da == db;
}

struct Figures {
  bool ok = false;
  double seconds = 0;   // until the received file was complete
  double cpu = 0;       // this process and the lrzsz programs, user + system
  double own_cpu = 0;   // of that, this process (the batch)
  size_t bytes = 0;
  double rate() const { return seconds > 0 ? bytes / seconds : 0; }
};

// Watches a received file from another thread and notes when it reached
// its full size: the closing "OO" of a Zmodem session is often lost on a
// pty (lrzsz flushes its terminal as it exits) and the receiver then waits
// for it (2.5 s ours, about 30 s rz's), which says nothing about the line.
class CompletionWatch {
 public:
  CompletionWatch(std::string path, size_t size, double start)
      : thread_([this, path = std::move(path), size, start] {
          while (!stop_) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= size) {
              done_at_ = now_s() - start;
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  // Seconds from the start until the file was complete; `fallback` if never.
  double seconds(double fallback) {
    stop_ = true;
    thread_.join();
    return done_at_ > 0 ? done_at_ : fallback;
  }

 private:
  std::atomic<bool> stop_{false};
  double done_at_ = 0;
  std::thread thread_;
};

// The driver, loaded once; the line set up per run.
class Host {
 public:
  explicit Host(const Folder& config) {
    ::setenv("CORVANE_CONFIG_DIR", config.path.c_str(), 1);
    telnet_port_ = corvane::testing_support::free_tcp_port();
    std::ofstream(config.file("DRVTCPIP.INI")) << "[SETUP]\r\nLogFile=" << config.file("iplog")
                                                << "\r\nPort=" << telnet_port_ << "\r\n";
    library_ = corvane::platform::load_library(LINEDRV_LIBRARY_PATH);
    ok_ = library_ != nullptr && corvane::testing_support::bind_linedrv(library_, &drv);
  }
  ~Host() {
    if (library_ != nullptr) corvane::platform::free_library(library_);
  }
  bool ok() const { return ok_; }
  uint16_t telnet_port() const { return telnet_port_; }

  // Runs a batch to its end, polling every poll_ms; true when it succeeded.
  bool run(int32_t port, char direction, const std::string& list, int poll_ms) {
    if (direction == 'S') drv.send_files(port, kZmodem, list.c_str(), nullptr);
    else drv.receive_files(port, kZmodem, list.c_str(), nullptr);
    const double end = now_s() + kLimitMs / 1000.0;
    while (drv.files_done(port) == 0) {
      if (now_s() > end) {
        drv.abort_transfer(port);
        while (drv.files_done(port) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return drv.last_file_success(port) == 1;
  }

  LinedrvEntries drv{};

 private:
  corvane::platform::LibraryHandle library_ = nullptr;
  uint16_t telnet_port_ = 0;
  bool ok_ = false;
};

// A raw pty pair.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    termios raw{};
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, B115200);
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) master = slave = -1;
  }
  ~Pty() { close(); }
  void close() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    master = slave = -1;
  }
};

// ---- 1. a pty pair ----------------------------------------------------------

Figures ours_on_pty(Host& host, char direction, size_t n) {
  Folder ours, theirs;
  const std::string name = "data.bin";
  write_file((direction == 'S' ? ours : theirs).file(name), n, 1);
  Pty pty;
  ::setenv("CORVANE_COM1", ::ttyname(pty.slave), 1);
  ::close(pty.slave);
  pty.slave = -1;
  Figures f;
  f.bytes = n;
  if (host.drv.open_port(kSerialPort, 57600) != 1) return f;
  std::filesystem::current_path(ours.path);
  PeerProcess peer;
  const std::vector<std::string> program =
      direction == 'S' ? std::vector<std::string>{"rz", "-q"} : std::vector<std::string>{"sz", "-q", name};
  double sys0 = 0, sys1 = 0;
  const double cpu0 = own_cpu(&sys0), t0 = now_s();
  CompletionWatch watch((direction == 'S' ? theirs : ours).file(name), n, t0);
  peer.start(program, {theirs.path, pty.master, ""});
  const bool ran = host.run(kSerialPort, direction, ours.file(name), kHostPollMs);
  const double t_batch = now_s() - t0;
  const int status = peer.wait(kLimitMs);
  const double t_peer = now_s() - t0;
  f.own_cpu = own_cpu(&sys1) - cpu0;
  if (getenv("BENCH_DEBUG")) std::fprintf(stderr, "batch system time %.2f s\n", sys1 - sys0);
  f.seconds = watch.seconds(t_peer);
  if (getenv("BENCH_DEBUG"))
    std::fprintf(stderr, "file complete %.2f s, batch ended %.2f s, peer %.2f s\n", f.seconds, t_batch, t_peer);
  f.cpu = f.own_cpu + peer.cpu_seconds();
  host.drv.close_port(kSerialPort);
  f.ok = ran && status == 0 && same_file(ours.file(name), theirs.file(name));
  return f;
}

Figures lrzsz_on_pty(size_t n, bool sender_on_slave) {
  Folder from, to;
  write_file(from.file("data.bin"), n, 1);
  Pty pty;
  PeerProcess sender, receiver;
  const double t0 = now_s();
  CompletionWatch watch(to.file("data.bin"), n, t0);
  receiver.start({"rz", "-q"}, {to.path, sender_on_slave ? pty.master : pty.slave, ""});
  sender.start({"sz", "-q", "data.bin"}, {from.path, sender_on_slave ? pty.slave : pty.master, ""});
  // Both ends belong to the programs: rz ends when sz has gone.
  pty.close();
  const int sent = sender.wait(kLimitMs);
  const double t_sent = now_s() - t0;
  const int received = receiver.wait(kLimitMs);
  Figures f;
  f.bytes = n;
  f.seconds = watch.seconds(now_s() - t0);
  if (getenv("BENCH_DEBUG"))
    std::fprintf(stderr, "file complete %.2f s, sz ended %.2f s, rz %.2f s\n", f.seconds, t_sent, now_s() - t0);
  f.cpu = sender.cpu_seconds() + receiver.cpu_seconds();
  f.ok = sent == 0 && received == 0 && same_file(from.file("data.bin"), to.file("data.bin"));
  return f;
}

void print_row(const char* label, const Figures& f, const Figures* base = nullptr) {
  std::printf("  %-26s %s %10.0f B/s %6.2f s  cpu %5.2f s (batch %5.2f)", label, f.ok ? "  " : "!!", f.rate(),
              f.seconds, f.cpu, f.own_cpu);
  if (base != nullptr && base->rate() > 0 && base->cpu > 0)
    std::printf("   rate x%.2f  cpu x%.2f", f.rate() / base->rate(), f.cpu / base->cpu);
  std::printf("\n");
}

// 20 MB crosses an idle pty in about a third of a second, so single runs
// spread widely: the rows run in rounds (sz to rz, ours both ways, one
// after another) and the medians are compared. BENCH_ROUNDS sets how many.
int pty_rounds() {
  const char* text = getenv("BENCH_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 5;
  return std::clamp(n, 1, 99);
}

// The median rate of the rounds (the median round's seconds) and the
// median CPU figures, ok only if every round was.
Figures median_of(std::vector<Figures> rounds) {
  bool all_ok = true;
  std::vector<double> cpu, own;
  for (const Figures& f : rounds) {
    all_ok = all_ok && f.ok;
    cpu.push_back(f.cpu);
    own.push_back(f.own_cpu);
  }
  std::sort(rounds.begin(), rounds.end(), [](const Figures& a, const Figures& b) { return a.rate() < b.rate(); });
  std::sort(cpu.begin(), cpu.end());
  std::sort(own.begin(), own.end());
  Figures m = rounds[rounds.size() / 2];
  m.cpu = cpu[cpu.size() / 2];
  m.own_cpu = own[own.size() / 2];
  m.ok = all_ok;
  return m;
}

void pty_rows(Host& host) {
  const int rounds = pty_rounds();
  std::printf("20 MB over a pty pair (Zmodem; cpu: this process plus the lrzsz programs); %d rounds\n", rounds);
  std::vector<Figures> lrzsz, send, receive;
  for (int i = 0; i < rounds; ++i) {
    lrzsz.push_back(lrzsz_on_pty(kPtyBytes, false));
    send.push_back(ours_on_pty(host, 'S', kPtyBytes));
    receive.push_back(ours_on_pty(host, 'R', kPtyBytes));
    std::printf("  round %d: rate x%.2f cpu x%.2f sending, rate x%.2f cpu x%.2f receiving\n", i + 1,
                send.back().rate() / lrzsz.back().rate(), send.back().cpu / lrzsz.back().cpu,
                receive.back().rate() / lrzsz.back().rate(), receive.back().cpu / lrzsz.back().cpu);
    std::fflush(stdout);
  }
  const Figures base = median_of(lrzsz);
  std::printf(" medians\n");
  print_row("sz -> rz", base);
  print_row("our batch -> rz", median_of(send), &base);
  print_row("sz -> our batch", median_of(receive), &base);
}


// ---- 2. a paced line --------------------------------------------------------

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find(' ', at);
    if (end != at) out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The pace relay between endpoints a and b, with the line's options.
std::vector<std::string> relay(const std::string& line, const std::string& a, const std::string& b) {
  std::vector<std::string> args = words(PACE_COMMAND);
  for (const std::string& w : words(line)) args.push_back(w);
  args.push_back(a);
  args.push_back(b);
  return args;
}

bool wait_for(const std::string& path, double seconds) {
  const double end = now_s() + seconds;
  while (now_s() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// sz to rz through the relay.
Figures lrzsz_paced(const std::string& line, size_t n) {
  Folder from, to;
  write_file(from.file("data.bin"), n, 2);
  PeerProcess pace;
  const double t0 = now_s();
  CompletionWatch watch(to.file("data.bin"), n, t0);
  pace.start(relay(line, "exec:cd " + to.path + " && rz -q", "exec:cd " + from.path + " && sz -q data.bin"), {});
  const int status = pace.wait(kLimitMs);
  Figures f;
  f.bytes = n;
  f.seconds = watch.seconds(now_s() - t0);
  f.cpu = pace.cpu_seconds();  // the relay's own share included; not compared
  f.ok = status == 0 && same_file(from.file("data.bin"), to.file("data.bin"));
  return f;
}

// Our batch through the relay: our end is the pty it makes.
Figures ours_paced(Host& host, const std::string& line, char direction, size_t n) {
  Folder ours, theirs, place;
  write_file((direction == 'S' ? ours : theirs).file("data.bin"), n, 2);
  const std::string device = place.file("com1");
  const std::string program = direction == 'S' ? "rz -q" : "sz -q data.bin";
  PeerProcess pace;
  pace.start(relay(line, "pty:" + device, "exec:cd " + theirs.path + " && " + program), {});
  Figures f;
  f.bytes = n;
  if (!wait_for(device, 20)) return f;
  ::setenv("CORVANE_COM1", device.c_str(), 1);
  if (host.drv.open_port(kSerialPort, 57600) != 1) return f;
  std::filesystem::current_path(ours.path);
  const double cpu0 = own_cpu(), t0 = now_s();
  CompletionWatch watch((direction == 'S' ? theirs : ours).file("data.bin"), n, t0);
  const bool ran = host.run(kSerialPort, direction, ours.file("data.bin"), kHostPollMs);
  const int status = pace.wait(kLimitMs);
  f.own_cpu = own_cpu() - cpu0;
  f.seconds = watch.seconds(now_s() - t0);
  host.drv.close_port(kSerialPort);
  f.ok = ran && status == 0 && same_file(ours.file("data.bin"), theirs.file("data.bin"));
  return f;
}

void print_efficiency(const char* label, const Figures& f, const Figures* base = nullptr) {
  std::printf("  %-26s %s %6.0f B/s  efficiency %5.3f  %6.2f s", label, f.ok ? "  " : "!!", f.rate(),
              f.rate() / (kPacedBps / 10), f.seconds);
  if (base != nullptr && base->rate() > 0) std::printf("   x%.2f", f.rate() / base->rate());
  std::printf("\n");
}

void paced_rows(Host& host) {
  std::printf("100 kB over a line paced at 115200 bit/s (pace.py; efficiency = bytes/s over 11520)\n");
  const std::string base = "--bps 115200 --seed 5 --timeout 200";
  const std::pair<const char*, std::string> lines[] = {
      {"clean", base},
      {"50 ms latency each way", base + " --latency 0.05"},
      {"1 byte in 10^4 corrupted", base + " --corrupt 1e-4"},
  };
  const char* only = std::getenv("BENCH_LINE");
  for (const auto& [name, line] : lines) {
    if (only != nullptr && std::string(name).find(only) == std::string::npos) continue;
    std::printf(" %s\n", name);
    const Figures lrzsz = lrzsz_paced(line, kPacedBytes);
    const Figures send = ours_paced(host, line, 'S', kPacedBytes);
    const Figures receive = ours_paced(host, line, 'R', kPacedBytes);
    print_efficiency("sz -> rz", lrzsz);
    print_efficiency("our batch -> rz", send, &lrzsz);
    print_efficiency("sz -> our batch", receive, &lrzsz);
  }
}

// ---- 3. a telnet node -------------------------------------------------------

// Our batch on a telnet node whose caller (over loopback) runs rz or sz; the
// host polls every poll_ms.
Figures ours_on_telnet(Host& host, char direction, size_t n, int poll_ms) {
  Folder ours, theirs;
  const std::string name = "data.bin";
  write_file((direction == 'S' ? ours : theirs).file(name), n, 3);
  Figures f;
  f.bytes = n;
  if (host.drv.open_port(kTelnetPort, 57600) != 1) return f;
  std::filesystem::current_path(ours.path);
  std::vector<std::string> args{TELNET_CALLER_PATH, std::to_string(host.telnet_port())};
  if (direction == 'S') args.insert(args.end(), {"rz", "-q"});
  else args.insert(args.end(), {"sz", "-q", name});
  PeerProcess caller;
  caller.start(args, {theirs.path, -1, ""});
  // The node rings; the host answers (its first read) as it would a call.
  const double ring_limit = now_s() + 20;
  while (host.drv.ring(kTelnetPort) != 1 && now_s() < ring_limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  char answer[64];
  host.drv.read_block(kTelnetPort, sizeof answer, answer);
  const double cpu0 = own_cpu(), t0 = now_s();
  CompletionWatch watch((direction == 'S' ? theirs : ours).file(name), n, t0);
  const bool ran = host.run(kTelnetPort, direction, ours.file(name), poll_ms);
  f.own_cpu = own_cpu() - cpu0;
  f.seconds = watch.seconds(now_s() - t0);
  host.drv.shutdown_node(kTelnetPort);  // the caller leaves once hung up on
  const int status = caller.wait(kLimitMs);
  f.cpu = f.own_cpu + caller.cpu_seconds();
  f.ok = ran && status == 0 && same_file(ours.file(name), theirs.file(name));
  return f;
}

void telnet_rows(Host& host) {
  std::printf("%zu MB over a telnet node on loopback (the caller runs rz or sz; cpu: this process plus the\n"
              "caller with its program)\n",
              kTelnetBytes / 1000000);
  for (const int poll_ms : {10, 500}) {
    std::printf(" host polling every %d ms\n", poll_ms);
    print_row("our batch -> rz", ours_on_telnet(host, 'S', kTelnetBytes, poll_ms));
    print_row("sz -> our batch", ours_on_telnet(host, 'R', kTelnetBytes, poll_ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> rows(argv + 1, argv + argc);
  if (rows.empty()) rows = {"pty", "paced", "telnet"};
  Folder config;
  Host host(config);
  if (!host.ok()) {
    std::fprintf(stderr, "batch_bench: cannot load %s\n", LINEDRV_LIBRARY_PATH);
    return 1;
  }
  for (const std::string& row : rows) {
    if (row == "pty") pty_rows(host);
    if (row == "paced") paced_rows(host);
    if (row == "telnet") telnet_rows(host);
    if (row == "lrzsz") print_row("sz -> rz", lrzsz_on_pty(kPtyBytes, false));
    if (row == "lrzsz-slave") print_row("sz (slave) -> rz", lrzsz_on_pty(kPtyBytes, true));
    if (row == "send") print_row("our batch -> rz", ours_on_pty(host, 'S', kPtyBytes));
    if (row == "receive") print_row("sz -> our batch", ours_on_pty(host, 'R', kPtyBytes));
    if (row == "telnet-send") print_row("our batch -> rz", ours_on_telnet(host, 'S', kTelnetBytes, 10));
    if (row == "telnet-receive") print_row("sz -> our batch", ours_on_telnet(host, 'R', kTelnetBytes, 10));
  }
  return 0;
}
