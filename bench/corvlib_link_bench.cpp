// CORVLIB between two processes over the real NETDRV on loopback TCP, against
// plain TCP between two processes doing the same job:
//   reliable frames per second (each frame waits for its acknowledgement)
//     against a plain request/answer ping-pong of the same sizes;
//   the bi-directional transfer (a file each way at once), bytes per second
//     per direction, against plain TCP moving the same bytes both ways: once
//     from process start to end, once for the transfer alone.
// A whole-process comparison: run without arguments; the program starts
// copies of itself as the other process. Prints figures and ratios, and how
// the single round trips of both ping-pongs spread (a machine's other load
// shows as a few slow ones). CORVLIB_BENCH_FRAMES_ONLY=1 stops after the
// frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "corvlib/inprogram.h"
#include "platform/message_loop.h"
#include "tests/support/free_port.h"

extern char** environ;

namespace {

namespace ip = corvane::corvlib::inprogram;
using corvane::corvlib::FrameRecord;
using corvane::corvlib::ShortString;
using Clock = std::chrono::steady_clock;

constexpr int32_t kServerPort = 512;
constexpr int kFrames = 2000;
constexpr int kFrameData = 100;
constexpr int32_t kFrameCommand = 600;
constexpr int32_t kQuit = 1;
constexpr int32_t kGo = 2;
constexpr size_t kFileBytes = size_t{5} << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The times of single round trips (a frame to its acknowledgement, a request
// to its answer), in microseconds.
struct RoundTrips {
  std::vector<double> us;
  void note(Clock::time_point since) { us.push_back(seconds_since(since) * 1e6); }
  // "median 31 us, 99th percentile 80 us, slowest 1802 us, 3 over 1 ms"
  std::string summary() const {
    if (us.empty()) return "none";
    std::vector<double> t = us;
    std::sort(t.begin(), t.end());
    const auto slow = std::count_if(t.begin(), t.end(), [](double x) { return x > 1000; });
    char text[160];
    std::snprintf(text, sizeof text, "median %.0f us, 99th percentile %.0f us, slowest %.0f us, %ld over 1 ms",
                  t[t.size() / 2], t[t.size() * 99 / 100], t.back(), long(slow));
    return text;
  }
};
RoundTrips g_frame_trips, g_plain_trips;

using corvane::testing_support::free_tcp_port;

pid_t spawn_self(const char* self, std::vector<std::string> args) {
  std::vector<char*> argv;
  args.insert(args.begin(), self);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

bool reaped_ok(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- the CORVLIB side (both roles use the in-program form) -----------------

bool g_quit = false;
void take_frame(int32_t port) {
  FrameRecord r{};
  ip::COM_REMOVEFRAME(r, port);
  if (r.command == kQuit) g_quit = true;
}

bool wait_until(const std::function<bool()>& done, int ms, int32_t port = -1) {
  const auto limit = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > limit) return false;
    // The program's own loop: read, take frames, and when nothing came,
    // sleep until a message (NETDRV's socket notifications) arrives.
    if (port >= 0) {
      ip::COM_RECEIVEDATA(port);
      bool took = false;
      while (ip::COM_FRAMEREADY(port)) {
        take_frame(port);
        took = true;
      }
      if (!took) corvane::platform::wait_message(5);
    } else {
      ip::pump_delay(60);
    }
  }
  return true;
}

int32_t connect_side(bool server) {
  ip::COM_SETTCPIP_LOCAL();
  if (server) {
    ip::COM_OPENPORT(kServerPort, 38400);
    ip::COM_NETWORK(kServerPort, 1);
    return wait_until([] { return ip::CLIENT_REQUEST(kServerPort) != 0; }, 30000) ? kServerPort : -1;
  }
  ip::SETIPADDRESS("127.0.0.1");
  // The server may not listen yet: ask again until it takes the call. A
  // connection on loopback is accepted within milliseconds; a refused one
  // is asked again after half a second, not after 2 s.
  for (int attempt = 0; attempt < 60; ++attempt) {
    ip::COM_CLOSEPORT(99);
    const int32_t port = ip::REQUEST_SERVER_CONNECT(0);
    if (port >= 0 && wait_until([port] { return ip::HAS_SERVER_ACCEPTED(port) != 0; }, 500)) {
      ip::COM_OPENPORT(port, 38400);
      return port;
    }
    ip::SETIPADDRESS("127.0.0.1");
  }
  return -1;
}

void linger(int32_t port) {
  const auto end = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < end) {
    ip::COM_RECEIVEDATA(port);
    while (ip::COM_FRAMEREADY(port)) take_frame(port);
    ip::pump_delay(60);
  }
}

int frames_server() {
  const int32_t port = connect_side(true);
  if (port < 0) return 3;
  // The program's own loop: read, take frames, sleep until a message (NETDRV's
  // socket notifications) arrives.
  while (!g_quit) {
    ip::COM_RECEIVEDATA(port);
    if (!ip::COM_FRAMEREADY(port)) {
      corvane::platform::wait_message(5);
      continue;
    }
    while (ip::COM_FRAMEREADY(port)) take_frame(port);
  }
  linger(port);
  return 0;
}

// Reliable frames per second, the server being another process.
double corvlib_frames(const char* self) {
  const pid_t server = spawn_self(self, {"frames-server"});
  const int32_t port = connect_side(false);
  if (port < 0) return -1;
  const ShortString data(std::string(kFrameData, 'f'));
  ip::COM_SENDFRAME(port, kFrameCommand, data);  // the server's first write waits once
  const auto start = Clock::now();
  int acknowledged = 0;
  for (int i = 0; i < kFrames; ++i) {
    const auto sent = Clock::now();
    acknowledged += ip::COM_SENDFRAME(port, kFrameCommand, data);
    g_frame_trips.note(sent);
  }
  const double s = seconds_since(start);
  ip::COM_SENDFRAME(port, kQuit, "");
  linger(port);
  ip::COM_CLOSEPORT(port);
  if (!reaped_ok(server) || acknowledged != kFrames) return -1;
  return kFrames / s;
}

// Both sides start their sends together: the server's go frame (its first
// write, which carries the 1750 ms first-write delay) is acknowledged before
// the server starts, and the client starts when it has taken it.
bool start_together(bool server, int32_t port) {
  if (server) return ip::COM_SENDFRAME(port, kGo, "");
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < limit) {
    if (ip::COM_FRAMECOMMANDREADY(port, kGo)) {
      FrameRecord r{};
      ip::COM_REMOVESELECTFRAME(r, kGo, port);
      return true;
    }
    corvane::platform::wait_message(5);
  }
  return false;
}

int transfer_side(bool server, const std::string& send, const std::string& receive, const std::string& dir) {
  ip::COM_SETRECEIVEDIRECTORY(dir);
  const int32_t port = connect_side(server);
  if (port < 0) return 3;
  if (!start_together(server, port)) return 6;
  const auto start = Clock::now();
  int32_t sent = -1, size = -2;
  ip::COM_SENDFILE(port, send, take_frame, nullptr, [&](uint8_t, const ShortString&, int32_t s, int32_t p) {
    size = s;
    sent = p;
  });
  struct stat st;
  const std::string path = dir + "/" + receive;
  if (!wait_until([&] { return ::stat(path.c_str(), &st) == 0 && size_t(st.st_size) == kFileBytes; }, 600000, port))
    return 4;
  // This side's time for the transfer alone, for the parent to read.
  std::ofstream(dir + "/seconds") << seconds_since(start);
  const bool quit_taken = ip::COM_SENDFRAME(port, kQuit, "");
  if (!wait_until([] { return g_quit; }, 600000, port)) return 4;
  // Both quits acknowledged: the peer waits for nothing more from this side
  // (the answer to its quit left before its quit was taken here), so the
  // side ends at once; otherwise it keeps answering for a while.
  if (!quit_taken) linger(port);
  if (!server) ip::COM_CLOSEPORT(port);
  return sent == size ? 0 : 5;
}

// --- plain TCP between two processes ----------------------------------------

int listen_on(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) return -1;
  return s;
}

int connect_to(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int on = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return s;
    }
    ::close(s);
    ::usleep(10000);
  }
  return -1;
}

bool read_all(int s, char* p, size_t n) {
  while (n) {
    ssize_t r = ::read(s, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool write_all(int s, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(s, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Answers each 118-byte request (a frame's size) with 20 bytes (its answer).
int tcp_answerer(uint16_t port) {
  int l = listen_on(port);
  int s = ::accept(l, nullptr, nullptr);
  int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char req[15 + kFrameData], ans[20] = {};
  for (int i = 0; i < kFrames; ++i)
    if (!read_all(s, req, sizeof req) || !write_all(s, ans, sizeof ans)) return 3;
  return 0;
}

double tcp_frames(const char* self) {
  const uint16_t port = free_tcp_port();
  const pid_t peer = spawn_self(self, {"tcp-answerer", std::to_string(port)});
  const int s = connect_to(port);
  char req[15 + kFrameData] = {}, ans[20];
  const auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const auto sent = Clock::now();
    if (!write_all(s, req, sizeof req) || !read_all(s, ans, sizeof ans)) return -1;
    g_plain_trips.note(sent);
  }
  const double secs = seconds_since(start);
  ::close(s);
  return reaped_ok(peer) ? kFrames / secs : -1;
}

// Moves kFileBytes each way at once on one connection.
bool exchange(int s) {
  std::vector<char> out(kFileBytes, 'x'), in(kFileBytes);
  size_t sent = 0, got = 0;
  while (sent < out.size() || got < in.size()) {
    pollfd p{s, short((got < in.size() ? POLLIN : 0) | (sent < out.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    if (p.revents & POLLIN) {
      ssize_t r = ::read(s, in.data() + got, in.size() - got);
      if (r <= 0) return false;
      got += size_t(r);
    }
    if (p.revents & POLLOUT) {
      ssize_t w = ::write(s, out.data() + sent, std::min<size_t>(65536, out.size() - sent));
      if (w <= 0) return false;
      sent += size_t(w);
    }
  }
  return true;
}

int tcp_exchanger(uint16_t port) {
  int l = listen_on(port);
  int s = ::accept(l, nullptr, nullptr);
  return exchange(s) ? 0 : 3;
}

double tcp_transfer(const char* self) {
  const uint16_t port = free_tcp_port();
  const pid_t peer = spawn_self(self, {"tcp-exchanger", std::to_string(port)});
  const int s = connect_to(port);
  const auto start = Clock::now();
  const bool ok = exchange(s);
  const double secs = seconds_since(start);
  ::close(s);
  return ok && reaped_ok(peer) ? kFileBytes / secs : -1;
}

// The longer of the two sides' times for the transfer alone (from the
// common start to its own file acknowledged and the peer's file stored).
double g_transfer_alone = -1;

double corvlib_transfer(const char* self, const std::string& work) {
  const std::string a = work + "/a.bin", b = work + "/b.bin";
  std::mt19937 rng(7);
  for (const std::string& f : {a, b}) {
    std::string data(kFileBytes, '\0');
    for (auto& c : data) c = char(rng());
    std::ofstream(f, std::ios::binary) << data;
  }
  ::mkdir((work + "/s").c_str(), 0755);
  ::mkdir((work + "/c").c_str(), 0755);
  const auto start = Clock::now();
  const pid_t server = spawn_self(self, {"transfer", "server", a, "b.bin", work + "/s"});
  const pid_t client = spawn_self(self, {"transfer", "client", b, "a.bin", work + "/c"});
  const bool ok = reaped_ok(client) && reaped_ok(server);
  const double secs = seconds_since(start);
  double alone = -1;
  for (const char* side : {"/s/seconds", "/c/seconds"}) {
    double t = -1;
    std::ifstream(work + side) >> t;
    if (t <= 0) return -1;
    alone = std::max(alone, t);
  }
  g_transfer_alone = alone;
  return ok ? kFileBytes / secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tcp-answerer") return tcp_answerer(uint16_t(std::atoi(argv[2])));
  if (mode == "tcp-exchanger") return tcp_exchanger(uint16_t(std::atoi(argv[2])));

  if (mode.empty()) {
    // The configuration place of this run: NETDRV on a port of its own.
    char dir[] = "/tmp/corvbenchXXXXXX";
    if (!::mkdtemp(dir)) return 2;
    std::ofstream(std::string(dir) + "/LOCALTCP.INI") << "[Common]\r\nPort=" << free_tcp_port() << "\r\n";
    ::setenv("CORVANE_CONFIG_DIR", dir, 1);
    if (!std::getenv("CORVLIB_BENCH_VERBOSE")) ::setenv("CORVLIB_BENCH_QUIET", "1", 1);
  }
  // LINEDRV may still lack entries: its start-up messages are not the subject here.
  if (std::getenv("CORVLIB_BENCH_QUIET")) (void)!std::freopen("/dev/null", "w", stderr);
  ip::StartLibrary();
  if (mode == "frames-server") return frames_server();
  if (mode == "transfer") return transfer_side(std::string(argv[2]) == "server", argv[3], argv[4], argv[5]);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("CORVLIB over NETDRV, two processes on loopback TCP\n");
  const double frames = corvlib_frames(argv[0]);
  const double plain_frames = tcp_frames(argv[0]);
  std::printf("reliable frames (%d data bytes): %.0f frames/s; plain TCP request/answer: %.0f/s; ratio %.3f\n",
              kFrameData, frames, plain_frames, plain_frames > 0 ? frames / plain_frames : 0.0);
  std::printf("round trips: reliable frame %s; plain TCP %s\n", g_frame_trips.summary().c_str(),
              g_plain_trips.summary().c_str());
  const std::string rm = std::string("rm -rf '") + std::getenv("CORVANE_CONFIG_DIR") + "'";
  if (std::getenv("CORVLIB_BENCH_FRAMES_ONLY")) {
    (void)!std::system(rm.c_str());
    return frames > 0 ? 0 : 1;
  }
  const double transfer = corvlib_transfer(argv[0], std::getenv("CORVANE_CONFIG_DIR"));
  const double plain_transfer = tcp_transfer(argv[0]);
  std::printf("bi-directional transfer (%zu bytes each way at once): %.0f bytes/s per direction; "
              "plain TCP: %.0f bytes/s; ratio %.4f\n",
              kFileBytes, transfer, plain_transfer, plain_transfer > 0 ? transfer / plain_transfer : 0.0);
  // The line above includes process start, connecting, the server's 1750 ms
  // first-write delay and the exchange of quit frames; this one is the
  // transfer alone, timed inside both processes from their common start.
  const double alone = g_transfer_alone > 0 ? kFileBytes / g_transfer_alone : -1;
  std::printf("bi-directional transfer alone (from both sides' start to both files stored): %.0f bytes/s per "
              "direction; ratio %.4f\n",
              alone, plain_transfer > 0 ? alone / plain_transfer : 0.0);
  (void)!std::system(rm.c_str());
  return frames > 0 && transfer > 0 ? 0 : 1;
}
