// Ymodem against lrzsz, measured in one run and printed as figures:
//  0. 2 MB Ymodem-1K over a socat pty pair (two ptys joined by socat, as a
//     cable joins two serial ports): sb -k to rb -b -y, and the engine's
//     Ymodem sender to rb -b -y (bytes per second, milliseconds per block);
//  1. 2 MB Ymodem-1K over a pty pair: sb -k to rb, and the engine's Ymodem
//     sender to rb (bytes per second); and the same through the unpaced
//     relay, lrzsz on sockets where its terminal settings do not slow it;
//  2. Ymodem-G over a pty pair to the engine's receiver asking with "G":
//     sb, and the engine's Ymodem-G sender (bytes per second);
//  3. 100 kB over a line paced at 115200 bit/s by the pace relay, clean,
//     with 50 ms latency each way and with 1 byte in 10^4 corrupted (same
//     seed for every row): sb -k to rb, the engine's sender to rb and sb -k
//     to the engine's receiver (efficiency: bytes per second over 11520).
// Each time runs until the received file is complete: lrzsz flushes its
// terminal as it exits, which on a pty can throw away its last answer and
// leave the sender retrying, and that says nothing about the line.
// Usage: xymodem_bench [socat] [pty] [streaming] [paced]   (default: all four)
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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

#include "linedrv/line/port_object.h"
#include "linedrv/line/port_rings.h"
#include "linedrv/line/serial_port.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/xymodem/xymodem.h"
#include "tests/support/peer_process.h"

namespace {

using namespace corvane::linedrv;
using corvane::testing_support::PeerProcess;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kPtyBytes = 2 * 1000 * 1000;
constexpr size_t kPacedBytes = 100 * 1000;
constexpr double kPacedBps = 115200;
constexpr int kLimitMs = 300000;
constexpr int32_t kStreaming = 1011, kCarrier = 1006;

double now_s() { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); }

struct Folder {
  std::string path;
  Folder() {
    char pattern[] = "/tmp/xymodem-bench-XXXXXX";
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

// Notes when a received file reached its full size; once it has and `done`
// is set, the engine's run is stopped through the abort check (a lost last
// answer would only have it retry).
std::atomic<bool> g_complete{false};
int32_t stop_when_complete(TransferJob* job) {
  const int32_t carrier = default_user_abort_check(job);
  if (carrier != 0) return carrier;
  return g_complete ? kAbortedByUser : 0;
}

class CompletionWatch {
 public:
  CompletionWatch(std::string path, size_t size, double start)
      : thread_([this, path = std::move(path), size, start] {
          while (!stop_) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= size) {
              done_at_ = now_s() - start;
              // Whoever wrote it closes it a moment later; then the run may end.
              std::this_thread::sleep_for(std::chrono::milliseconds(3000));
              g_complete = true;
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {
    g_complete = false;
  }
  // Waits until the file is complete (and the grace after it has passed),
  // at most `limit` seconds.
  void wait(double limit) {
    const double end = now_s() + limit;
    while (!g_complete && now_s() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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

struct Figures {
  bool ok = false;
  double seconds = 0;
  size_t bytes = 0;
  double rate() const { return seconds > 0 ? bytes / seconds : 0; }
};

// The engine on one end of a line, as a batch runs it: its rings, then what
// is left goes out.
int32_t run_engine(int fd, EngineEntry entry, const std::string& text, std::vector<int32_t> options,
                   const std::string& folder) {
  PortObject* port = make_hot_serial_port(0, fd);
  const bool sending = entry_sends(entry);
  attach_rings(port, sending ? 1024 : 4096, sending ? 4096 : 1024);
  options.push_back(0);
  EntryCall call;
  call.port = port;
  call.text = text.c_str();
  call.options = options.data();
  call.receive_folder = folder;
  const int32_t result = run_entry(entry, call);
  flush_tx_ring(port);
  detach_rings(port);
  port_call(port, &PortOperations::destroy);
  return result;
}

PeerProcess::Options on(int fd, const std::string& folder) {
  PeerProcess::Options o;
  o.stdio = fd;
  o.folder = folder;
  return o;
}

void print_rate(const char* label, const Figures& f, const Figures* base = nullptr) {
  std::printf("  %-34s %s %9.0f B/s  %7.2f s", label, f.ok ? "  " : "!!", f.rate(), f.seconds);
  if (base != nullptr && base->rate() > 0) std::printf("   x%.2f", f.rate() / base->rate());
  std::printf("\n");
}

// ---- 1. 2 MB Ymodem-1K over a pty pair ---------------------------------------
// rb runs on the pty's slave side in both rows; the sender on the master.

Figures sb_to_rb_on_pty(size_t n) {
  Folder from, to;
  write_file(from.file("data.bin"), n, 1);
  Pty pty;
  PeerProcess rb, sb;
  const double t0 = now_s();
  CompletionWatch watch(to.file("data.bin"), n, t0);
  rb.start({"rb", "-q"}, on(pty.slave, to.path));
  sb.start({"sb", "-q", "-k", "data.bin"}, on(pty.master, from.path));
  watch.wait(kLimitMs / 1000.0);
  Figures f;
  f.bytes = n;
  f.seconds = watch.seconds(kLimitMs / 1000.0);
  f.ok = same_file(from.file("data.bin"), to.file("data.bin"));
  return f;
}

Figures ours_to_rb_on_pty(size_t n) {
  Folder from, to;
  write_file(from.file("data.bin"), n, 1);
  Pty pty;
  PeerProcess rb;
  const double t0 = now_s();
  CompletionWatch watch(to.file("data.bin"), n, t0);
  rb.start({"rb", "-q"}, on(pty.slave, to.path));
  const int32_t result = run_engine(pty.master, EngineEntry::YmodemSend, from.file("data.bin"), {kCarrier}, "");
  Figures f;
  f.bytes = n;
  f.seconds = watch.seconds(now_s() - t0);
  f.ok = (result == 1 || result == kAbortedByUser) && same_file(from.file("data.bin"), to.file("data.bin"));
  return f;
}

// ---- 1b. 2 MB Ymodem-1K over a socat pty pair --------------------------------
// socat joins two ptys, each program on one of their slave sides, as two
// programs on a serial cable would be; here sb runs at its normal speed
// (on a single pty pair rb's terminal timer holds it back, above). rb on
// one end in both rows; sb -k, then our Ymodem sender, on the other.

struct SocatPair {
  Folder place;
  PeerProcess socat;
  std::string a, b;
  SocatPair() : a(place.file("a")), b(place.file("b")) {
    socat.start({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, {});
    for (int i = 0; i < 400 && !(std::filesystem::exists(a) && std::filesystem::exists(b)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One end opened raw; -1 when socat did not make it.
  static int open_end(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
  }
};

Figures to_rb_on_socat(size_t n, bool ours) {
  Folder from, to;
  write_file(from.file("data.bin"), n, 4);
  SocatPair line;
  const int receiver_end = SocatPair::open_end(line.b), sender_end = SocatPair::open_end(line.a);
  Figures f;
  f.bytes = n;
  if (receiver_end < 0 || sender_end < 0) return f;
  PeerProcess rb, sb;
  const double t0 = now_s();
  CompletionWatch watch(to.file("data.bin"), n, t0);
  rb.start({"rb", "-q", "-b", "-y"}, on(receiver_end, to.path));
  int32_t result = kAbortedByUser;
  if (ours) {
    result = run_engine(sender_end, EngineEntry::YmodemSend, from.file("data.bin"), {kCarrier}, "");
  } else {
    sb.start({"sb", "-q", "-k", "data.bin"}, on(sender_end, from.path));
    watch.wait(kLimitMs / 1000.0);
  }
  f.seconds = watch.seconds(now_s() - t0);
  f.ok = (result == 1 || result == kAbortedByUser) && same_file(from.file("data.bin"), to.file("data.bin"));
  ::close(receiver_end);
  ::close(sender_end);
  return f;
}

void socat_rows() {
  std::printf("2 MB Ymodem-1K over a socat pty pair (rb -b -y on one end)\n");
  const Figures lrzsz = to_rb_on_socat(kPtyBytes, false);
  const Figures ours = to_rb_on_socat(kPtyBytes, true);
  print_rate("sb -k -> rb", lrzsz);
  print_rate("our Ymodem -> rb", ours, &lrzsz);
  std::printf("  per 1024-byte block: sb %.2f ms, ours %.2f ms\n", 1000 * lrzsz.seconds / (kPtyBytes / 1024.0),
              1000 * ours.seconds / (kPtyBytes / 1024.0));
}

// ---- 2. Ymodem-G to our receiver --------------------------------------------

Figures sb_to_our_g(size_t n) {
  Folder from, to;
  write_file(from.file("data.bin"), n, 3);
  Pty pty;
  PeerProcess sb;
  const double t0 = now_s();
  CompletionWatch watch(to.file("data.bin"), n, t0);
  sb.start({"sb", "-q", "data.bin"}, on(pty.slave, from.path));
  const int32_t result = run_engine(pty.master, EngineEntry::YmodemReceive, "", {kCarrier, kStreaming}, to.path);
  Figures f;
  f.bytes = n;
  f.seconds = watch.seconds(now_s() - t0);
  f.ok = (result == 1 || result == kAbortedByUser) && same_file(from.file("data.bin"), to.file("data.bin"));
  return f;
}

Figures ours_to_our_g(size_t n) {
  Folder from, to;
  write_file(from.file("data.bin"), n, 3);
  Pty pty;
  const double t0 = now_s();
  CompletionWatch watch(to.file("data.bin"), n, t0);
  int32_t received = 0;
  std::thread receiver([&] {
    received = run_engine(pty.slave, EngineEntry::YmodemReceive, "", {kCarrier, kStreaming}, to.path);
  });
  const int32_t sent = run_engine(pty.master, EngineEntry::YmodemSend, from.file("data.bin"), {kCarrier, kStreaming}, "");
  receiver.join();
  Figures f;
  f.bytes = n;
  f.seconds = watch.seconds(now_s() - t0);
  f.ok = sent == 1 && received == 1 && same_file(from.file("data.bin"), to.file("data.bin"));
  return f;
}

void streaming_rows() {
  std::printf("2 MB Ymodem-G over a pty pair to our receiver asking with \"G\"\n");
  const Figures lrzsz = sb_to_our_g(kPtyBytes);
  const Figures ours = ours_to_our_g(kPtyBytes);
  print_rate("sb -> our Ymodem-G", lrzsz);
  print_rate("our Ymodem-G -> our Ymodem-G", ours, &lrzsz);
}

// ---- 3. a paced line --------------------------------------------------------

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

Figures lrzsz_paced(const std::string& line, size_t n) {
  Folder from, to;
  write_file(from.file("data.bin"), n, 2);
  PeerProcess pace;
  const double t0 = now_s();
  CompletionWatch watch(to.file("data.bin"), n, t0);
  pace.start(relay(line, "exec:cd " + to.path + " && rb -q", "exec:cd " + from.path + " && sb -q -k data.bin"), {});
  watch.wait(kLimitMs / 1000.0);
  Figures f;
  f.bytes = n;
  f.seconds = watch.seconds(kLimitMs / 1000.0);
  f.ok = same_file(from.file("data.bin"), to.file("data.bin"));
  return f;
}

// The engine through the relay: its end is the pty the relay makes.
Figures ours_paced(const std::string& line, bool sending, size_t n) {
  Folder ours, theirs, place;
  write_file((sending ? ours : theirs).file("data.bin"), n, 2);
  const std::string device = place.file("com1");
  const std::string program = sending ? "rb -q" : "sb -q -k data.bin";
  PeerProcess pace;
  pace.start(relay(line, "pty:" + device, "exec:cd " + theirs.path + " && " + program), {});
  Figures f;
  f.bytes = n;
  if (!wait_for(device, 20)) return f;
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return f;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  const double t0 = now_s();
  CompletionWatch watch((sending ? theirs : ours).file("data.bin"), n, t0);
  const int32_t result = sending ? run_engine(fd, EngineEntry::YmodemSend, ours.file("data.bin"), {kCarrier}, "")
                                 : run_engine(fd, EngineEntry::YmodemReceive, "", {kCarrier}, ours.path);
  f.seconds = watch.seconds(now_s() - t0);
  ::close(fd);
  f.ok = (result == 1 || result == kAbortedByUser) && same_file(ours.file("data.bin"), theirs.file("data.bin"));
  return f;
}

void print_efficiency(const char* label, const Figures& f, const Figures* base = nullptr) {
  std::printf("  %-26s %s %6.0f B/s  efficiency %5.3f  %6.2f s", label, f.ok ? "  " : "!!", f.rate(),
              f.rate() / (kPacedBps / 10), f.seconds);
  if (base != nullptr && base->rate() > 0) std::printf("   x%.2f", f.rate() / base->rate());
  std::printf("\n");
}

void pty_rows() {
  std::printf("2 MB Ymodem-1K over a pty pair (rb on the slave side)\n");
  const Figures lrzsz = sb_to_rb_on_pty(kPtyBytes);
  const Figures ours = ours_to_rb_on_pty(kPtyBytes);
  print_rate("sb -k -> rb", lrzsz);
  print_rate("our Ymodem -> rb", ours, &lrzsz);
  // lrzsz's own terminal settings (a read waits 0.1 s for more) set the pace
  // above; on the relay's sockets they do not apply.
  std::printf("2 MB Ymodem-1K through the unpaced relay (lrzsz on sockets, ours on a pty)\n");
  const std::string line = "--bps 0 --timeout 250";
  const Figures relayed = lrzsz_paced(line, kPtyBytes);
  const Figures send = ours_paced(line, true, kPtyBytes);
  const Figures receive = ours_paced(line, false, kPtyBytes);
  print_rate("sb -k -> rb", relayed);
  print_rate("our Ymodem -> rb", send, &relayed);
  print_rate("sb -k -> our Ymodem", receive, &relayed);
}

void paced_rows() {
  std::printf("100 kB Ymodem-1K over a line paced at 115200 bit/s (pace.py; efficiency = bytes/s over 11520)\n");
  const std::string base = "--bps 115200 --seed 5 --timeout 250";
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
    const Figures send = ours_paced(line, true, kPacedBytes);
    const Figures receive = ours_paced(line, false, kPacedBytes);
    print_efficiency("sb -k -> rb", lrzsz);
    print_efficiency("our Ymodem -> rb", send, &lrzsz);
    print_efficiency("sb -k -> our Ymodem", receive, &lrzsz);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> rows(argv + 1, argv + argc);
  if (rows.empty()) rows = {"socat", "pty", "streaming", "paced"};
  xymodem::register_xymodem();
  set_user_abort_check(stop_when_complete);
  for (const std::string& row : rows) {
    if (row == "socat") socat_rows();
    if (row == "pty") pty_rows();
    if (row == "streaming") streaming_rows();
    if (row == "paced") paced_rows();
  }
  set_user_abort_check(nullptr);
  return 0;
}
