// Kermit over a line paced at 115200 bit/s by the pace relay, beside
// G-Kermit and C-Kermit in the same run: 100 kB of random bytes, on a clean
// line, with 50 ms latency each way, and with 1 byte in 10^4 corrupted
// (relay seeds 1 to 3 for each program against itself, seed 1 for the
// engine against the others). Each row is one transfer, sender to receiver:
// its elapsed time from the relay's start to the end of both sides, its
// efficiency (bytes per second over the line's 11520) when the file arrived
// identical. G-Kermit and C-Kermit pause about a second before they send
// their first packet; that second is in their rows.
// On the clean line a "floor" row gives what stop-and-wait with the engine's
// own packets can reach on this relay at all: two threads that exchange the
// engine's data packets and their acknowledgements with blocking reads and
// no work between them. The line's characters alone are printed above it.
// Usage: kermit_bench [clean] [latency] [noise] [gkermit] [ckermit] [engine]
//        [floor]   (default: everything; naming programs keeps the rows whose
//        two sides are both named)
#include <fcntl.h>
#include <poll.h>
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
#include "linedrv/kermit/packet.h"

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
// Floor: the stop-and-wait pair with no work between its packets.
enum class Side { GKermit, CKermit, Engine, Floor };

const char* side_name(Side s) {
  switch (s) {
    case Side::GKermit: return "G-Kermit";
    case Side::CKermit: return "C-Kermit";
    case Side::Engine: return "engine";
    case Side::Floor: return "floor";
  }
  return "";
}

// The word that picks a side's rows on the command line.
const char* side_word(Side s) {
  switch (s) {
    case Side::GKermit: return "gkermit";
    case Side::CKermit: return "ckermit";
    case Side::Engine: return "engine";
    case Side::Floor: return "floor";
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
    case Side::Floor:
      return "pty:" + pty_path;
  }
  return "";
}

// The relay's interpreter, asked once before any row: a "python3" that is a
// version manager's shim (a shell script) takes a second or more to start
// on a busy machine, which every row would count as transfer time.
const std::string& python() {
  static const std::string path = [] {
    std::string found;
    if (FILE* p = ::popen("python3 -c 'import sys; print(sys.executable)' 2>/dev/null", "r")) {
      char line[4096];
      if (std::fgets(line, sizeof line, p) != nullptr) found = line;
      ::pclose(p);
    }
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
    return found.empty() || ::access(found.c_str(), X_OK) != 0 ? std::string("python3") : found;
  }();
  return path;
}

pid_t start_relay(const Line& line, const std::string& a, const std::string& b) {
  const std::string& interpreter = python();
  char latency[32], corrupt[32];
  std::snprintf(latency, sizeof latency, "%g", line.latency);
  std::snprintf(corrupt, sizeof corrupt, "%g", line.corrupt);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<std::string> args = {interpreter, PACE_SCRIPT, "--bps", "115200", "--latency", latency,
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

// The engine's data packets for `data`, as two engines settle them in their
// S-init exchange and as the sender fills them.
std::vector<std::string> engine_data_packets(const std::string& data) {
  using namespace kermit;
  Parameters sender = sender_parameters(false, false);
  Parameters receiver = receiver_parameters(false);
  const std::string offer = own_sinit(sender);
  apply_remote(receiver, reinterpret_cast<const uint8_t*>(offer.data()), static_cast<int32_t>(offer.size()));
  const std::string answer = own_sinit(receiver);
  apply_remote(sender, reinterpret_cast<const uint8_t*>(answer.data()), static_cast<int32_t>(answer.size()));
  sender.check_type = agreed_check_type(sender);
  const Coding coding = sending_coding(sender, false);
  const int32_t threshold = sender.remote_maxl - 6;
  const int32_t room = data_room(sender.remote_maxl, sender.check_type);
  std::vector<std::string> packets;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  uint8_t field[kPacketBufferSize], packet[kPacketBufferSize];
  for (size_t at = 0; at < data.size();) {
    size_t taken = 0;
    const int32_t n = encode_data(coding, bytes + at, data.size() - at, threshold, room, field, &taken);
    at += taken;
    const int32_t length = build_packet(packet, static_cast<int32_t>(packets.size() + 3), kData, field, n,
                                        sender.check_type, sender.remote_eol);
    packets.emplace_back(reinterpret_cast<const char*>(packet), static_cast<size_t>(length));
  }
  return packets;
}

// The floor's end of the relay: the pty, raw, read with plain blocking reads.
int open_floor_port(const std::string& path) {
  for (int i = 0; i < 500 && ::access(path.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Reads up to and including the next end of line: false after ten silent
// seconds or a failed read.
bool read_to_eol(int fd) {
  char piece[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n <= 0) return false;
    if (piece[n - 1] == kermit::kCarriageReturn) return true;
  }
}

bool write_all(int fd, const std::string& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The floor's sender: each packet, then its answer. True when all went.
bool run_floor_sender(const std::string& path, const std::vector<std::string>& packets) {
  const int fd = open_floor_port(path);
  if (fd < 0) return false;
  bool ok = true;
  for (const std::string& packet : packets)
    if (!(ok = write_all(fd, packet) && read_to_eol(fd))) break;
  ::close(fd);
  return ok;
}

// The floor's receiver: answers each packet with the engine's Y packet.
bool run_floor_receiver(const std::string& path, size_t count) {
  const int fd = open_floor_port(path);
  if (fd < 0) return false;
  bool ok = true;
  uint8_t ack[kermit::kPacketBufferSize];
  for (size_t i = 0; i < count && ok; ++i) {
    const int32_t length = kermit::build_packet(ack, static_cast<int32_t>(i + 3), kermit::kAck, nullptr, 0,
                                                kermit::kCheckCrc16, kermit::kCarriageReturn);
    ok = read_to_eol(fd) && write_all(fd, std::string(reinterpret_cast<const char*>(ack), static_cast<size_t>(length)));
  }
  ::close(fd);
  return ok;
}

// The line's characters alone for the floor's packets and answers.
void print_characters(const std::vector<std::string>& packets) {
  size_t characters = 0;
  for (const std::string& p : packets) characters += p.size() + 8;  // each answered by an 8-character Y
  const double seconds = characters / (kBps / 10);
  std::printf("engine's data packets: %zu, %.1f bytes each, %zu characters with their answers: %.2f s alone (%.1f %%)\n",
              packets.size(), static_cast<double>(kBytes) / packets.size(), characters, seconds,
              100.0 * kBytes / seconds / (kBps / 10));
}

std::string file_data() {
  std::mt19937 gen(1);
  std::string data(kBytes, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  return data;
}

void row(const Line& line, Side sender, Side receiver) {
  Folder from, to;
  const std::string data = file_data();
  std::ofstream(from.file("data.bin"), std::ios::binary) << data;
  Folder ptys;
  const std::string send_pty = ptys.file("send"), receive_pty = ptys.file("receive");
  // The receiver first: a sender that speaks first must find it listening.
  const std::string a = endpoint(receiver, false, to.path, receive_pty);
  const std::string b = endpoint(sender, true, from.path, send_pty);
  const double start = now_s();
  const pid_t relay = start_relay(line, a, b);
  std::thread receiving, sending;
  int32_t received = 0, sent = 0;
  if (sender == Side::Floor) {
    const std::vector<std::string> packets = engine_data_packets(data);
    bool answered = false, delivered = false;
    receiving = std::thread([&] { answered = run_floor_receiver(receive_pty, packets.size()); });
    sending = std::thread([&] { delivered = run_floor_sender(send_pty, packets); });
    receiving.join();
    sending.join();
    ::kill(relay, SIGTERM);
    ::waitpid(relay, nullptr, 0);
    const double elapsed = now_s() - start;
    if (answered && delivered)
      std::printf("%-9s %-9s -> %-9s %8.2f s %6.1f %%  (packets only)\n", line.name, "floor", "floor", elapsed,
                  100.0 * kBytes / elapsed / (kBps / 10));
    else
      std::printf("%-9s %-9s -> %-9s %8.2f s      -    FAILED\n", line.name, "floor", "floor", elapsed);
    std::fflush(stdout);
    return;
  }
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

// The words of the command line: lines and sides asked for (none: all).
struct Choice {
  std::vector<std::string> words;
  bool names_line = false, names_side = false;

  Choice(int argc, char** argv, const std::vector<std::string>& line_names) {
    for (int i = 1; i < argc; ++i) {
      words.emplace_back(argv[i]);
      bool is_line = false;
      for (const std::string& name : line_names) is_line |= name == argv[i];
      (is_line ? names_line : names_side) = true;
    }
  }
  bool named(const std::string& word) const {
    for (const std::string& w : words)
      if (w == word) return true;
    return false;
  }
  bool line(const Line& l) const { return !names_line || named(l.name); }
  bool sides(Side a, Side b) const { return !names_side || (named(side_word(a)) && named(side_word(b))); }
};

}  // namespace

int main(int argc, char** argv) {
  kermit::register_kermit();
  const Line lines[] = {{"clean", 0, 0},          {"latency", 0.05, 0},    {"noise", 0, 1e-4, 1},
                        {"noise", 0, 1e-4, 2}, {"noise", 0, 1e-4, 3}};
  const Choice choice(argc, argv, {"clean", "latency", "noise"});
  std::printf("%zu bytes of random data at 115200 bit/s; efficiency = bytes/s / 11520\n", kBytes);
  std::printf("relay: %s %s\n", python().c_str(), PACE_SCRIPT);
  for (const Line& line : lines) {
    if (!choice.line(line)) continue;
    auto run = [&](Side sender, Side receiver) {
      if (choice.sides(sender, receiver)) row(line, sender, receiver);
    };
    // The floor's pair has no error recovery and no use for latency.
    if (line.latency == 0 && line.corrupt == 0 && choice.sides(Side::Floor, Side::Floor)) {
      print_characters(engine_data_packets(file_data()));
      run(Side::Floor, Side::Floor);
    }
    run(Side::GKermit, Side::GKermit);
    run(Side::CKermit, Side::CKermit);
    run(Side::Engine, Side::Engine);
    // Stop-and-wait: with latency the engine's rows against the peers add
    // nothing new; the other seeds repeat the programs against themselves.
    if (line.latency > 0 || line.seed > 1) continue;
    run(Side::Engine, Side::GKermit);
    run(Side::GKermit, Side::Engine);
    run(Side::Engine, Side::CKermit);
    run(Side::CKermit, Side::Engine);
  }
  return 0;
}
