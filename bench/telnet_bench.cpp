// Telnet callers served as modem lines, measured in one process:
//  1. 64 and 255 simultaneous callers, each sending a 64-byte line and
//     waiting for a host loop to echo it back through the driver's port
//     operations: aggregate echoed bytes per second and the median and 99th
//     percentile of the echo time; against a plain TCP echo server with a
//     thread per connection, on the same callers, as ratios;
//  2. the CPU used over 10 s by a host with 255 open telnet nodes and no
//     caller, and with 255 connected callers that send nothing.
// Usage: telnet_bench [seconds per echo run, default 3] [idle seconds, default 10]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/linedrv.h"
#include "linedrv/front/driver_lifecycle.h"
#include "linedrv/line/port_table.h"
#include "linedrv/telnet/telnet_service.h"

namespace {

using namespace corvane::linedrv;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kLine = 64;
constexpr char kWillEcho[] = "\xff\xfb\x01";

struct EchoStats {
  double bytes_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  size_t echoes = 0;
};

// Returns -1, with the socket closed, when the connection fails.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // TCP_NODELAY makes each 64-byte line leave at once rather than being held back to be merged
  // with later writes.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Receives exactly n bytes on every socket (the greeting), up to a deadline.
bool receive_greetings(const std::vector<int>& fds, size_t n) {
  std::vector<size_t> got(fds.size(), 0);
  // With a greeting length of 0, every socket counts as done and the loop never runs.
  size_t done = n == 0 ? fds.size() : 0;
  const auto end = SteadyClock::now() + std::chrono::seconds(60);
  std::vector<pollfd> p(fds.size());
  while (done < fds.size() && SteadyClock::now() < end) {
    // A socket that already holds its full greeting gets fd -1, so poll ignores it from then on.
    for (size_t i = 0; i < fds.size(); ++i) p[i] = {got[i] < n ? fds[i] : -1, POLLIN, 0};
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      char b[16];
      // Asking for only the bytes still missing keeps any echo data behind the greeting in the
      // socket. The 16-byte buffer means n must be at most 16.
      ssize_t k = ::recv(fds[i], b, n - got[i], 0);
      // A closed or failing caller fails the whole set, with no retry.
      if (k <= 0) return false;
      got[i] += size_t(k);
      if (got[i] == n) ++done;
    }
  }
  return done == fds.size();
}

// Every caller sends a line, waits for all of it to come back, and again,
// for the given time.
EchoStats drive_echoes(const std::vector<int>& fds, int seconds) {
  const size_t n = fds.size();
  std::string line(kLine, 'e');
  // Each line ends in CR LF, and every caller has only one line outstanding at a time.
  line[kLine - 2] = '\r';
  line[kLine - 1] = '\n';
  std::vector<size_t> got(n, 0);
  std::vector<SteadyClock::time_point> sent(n);
  std::vector<double> times;
  times.reserve(1 << 20);
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    // The first sends happen before start, so their bytes are not part of the throughput. Only
    // echoed bytes are added to bytes.
    sent[i] = SteadyClock::now();
    ::send(fds[i], line.data(), kLine, MSG_NOSIGNAL);
  }
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<pollfd> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = {fds[i], POLLIN, 0};
  while (SteadyClock::now() < end) {
    if (::poll(p.data(), n, 100) <= 0) continue;
    for (size_t i = 0; i < n; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      char b[4096];
      ssize_t k = ::recv(fds[i], b, sizeof b, 0);
      if (k <= 0) continue;
      got[i] += size_t(k);
      bytes += size_t(k);
      // A recv may return a partial line. got[i] keeps the bytes of a line that is still
      // incomplete, and the next line is sent only once a whole 64 bytes has returned.
      while (got[i] >= kLine) {
        got[i] -= kLine;
        const auto now = SteadyClock::now();
        times.push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
        // Each echo time runs from sending a line to getting all of it back, and the new send is
        // stamped at that same moment.
        sent[i] = now;
        ::send(fds[i], line.data(), kLine, MSG_NOSIGNAL);
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  EchoStats s;
  s.bytes_per_second = double(bytes) / elapsed;
  s.echoes = times.size();
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    s.p50_us = times[times.size() / 2];
    // The 99th percentile index is size * 99 / 100, capped at the last element. For example, 1000
    // times gives index 990.
    s.p99_us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  }
  return s;
}

// The host: answers every ring and echoes what comes, polling its nodes.
class EchoHost {
 public:
  // Each node gets one string of received bytes that have not yet been written back.
  explicit EchoHost(int nodes) : nodes_(nodes), pending_(size_t(nodes)) {}
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    char buffer[4096];
    while (!stop_) {
      bool moved = false;
      for (int n = 0; n < nodes_; ++n) {
        const int32_t port = kTelnetFlag + n;
        std::string& out = pending_[size_t(n)];
        // A ringing node gets a read whose bytes are dropped, and it is not echoed on this pass.
        // That still counts as progress, so the loop does not sleep.
        if (DRVCOM_RING(port)) {
          DRVCOM_READBLOCK(port, sizeof buffer, buffer);
          moved = true;
          continue;
        }
        // Nodes without carrier have no caller and are skipped.
        if (!DRVCOM_CARRIER(port)) continue;
        int32_t k = DRVCOM_READBLOCK(port, sizeof buffer, buffer);
        if (k > 0) {
          out.append(buffer, size_t(k));
          moved = true;
        }
        if (!out.empty()) {
          int32_t w = DRVCOM_WRITEBLOCK(port, int32_t(out.size()), out.data());
          // A partial write leaves the rest of the bytes in out for the next pass.
          if (w > 0) out.erase(0, size_t(w));
        }
      }
      // The loop sleeps 100 us only when a full pass over every node moved nothing.
      if (!moved) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  const int nodes_;
  std::vector<std::string> pending_;
  // The flag is atomic because stop sets it from another thread while run reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A plain TCP echo server, a blocking thread per connection.
class PlainEchoServer {
 public:
  uint16_t start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, SOMAXCONN);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) return;
        const int on = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // conns_ and workers_ are changed only on the acceptor thread. stop reads them only after
        // joining that thread.
        conns_.push_back(c);
        workers_.emplace_back([c] {
          char b[4096];
          for (;;) {
            ssize_t k = ::recv(c, b, sizeof b, 0);
            if (k <= 0) return;
            if (::send(c, b, size_t(k), MSG_NOSIGNAL) != k) return;
          }
        });
      }
    });
    return ntohs(a.sin_port);
  }
  void stop() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    // Shutting down each connection makes its worker's recv return 0. The descriptors are closed
    // only after the workers have joined, so none of them is reused while still in use.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }

 private:
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // The sum covers user and system time of the whole process, so the driver's threads and the host
  // thread are counted too.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The driver loaded with its own DRVTCPIP.INI (a port the system picks) and
// `nodes` telnet nodes open.
class Driver {
 public:
  explicit Driver(int nodes) : nodes_(nodes) {
    char pattern[] = "/tmp/telnet-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    // Port=0 lets the system choose the listening port, and the log file goes into the same
    // temporary folder.
    std::ofstream(dir_ + "/DRVTCPIP.INI") << "[SETUP]\r\nPort=0\r\nLogFile=" << dir_ << "/iplog\r\n";
    ::setenv("CORVANE_CONFIG_DIR", dir_.c_str(), 1);
    load_driver();
    for (int n = 0; n < nodes; ++n) DRVCOM_OPENPORT(kTelnetFlag + n, 57600);
    // Waits up to about 5 s for the listening port. If it is still 0, port() returns 0 and the
    // callers treat that as a setup failure.
    for (int i = 0; i < 5000 && telnet_listening_port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port_ = telnet_listening_port();
  }
  ~Driver() {
    // Every node is shut down before the driver is unloaded. The temporary files are removed after
    // that.
    for (int n = 0; n < nodes_; ++n) DRVCOM_SHUTDOWNNODE(kTelnetFlag + n);
    unload_driver();
    std::remove((dir_ + "/iplog").c_str());
    std::remove((dir_ + "/DRVTCPIP.INI").c_str());
    ::rmdir(dir_.c_str());
  }
  uint16_t port() const { return port_; }

 private:
  int nodes_;
  std::string dir_;
  uint16_t port_ = 0;
};

std::vector<int> connect_callers(uint16_t port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(port);
    // Stops at the first failed connection, so the result can hold fewer sockets than asked for.
    // Callers compare the count.
    if (fd < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

bool echo_through_nodes(int callers, int seconds, EchoStats& out) {
  Driver driver(callers);
  if (driver.port() == 0) return false;
  EchoHost host(callers);
  // The host starts before any caller connects, so their rings are answered while the connections
  // are still being made.
  host.start();
  std::vector<int> fds = connect_callers(driver.port(), callers);
  // The 3-byte greeting is read off every socket first, so that it is not counted as echoed data.
  bool ok = int(fds.size()) == callers && receive_greetings(fds, 3);
  if (ok) out = drive_echoes(fds, seconds);
  // The callers close while the host is still polling. The host stops 200 ms later, and the Driver
  // destructor runs last when the function returns.
  close_all(fds);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  host.stop();
  return ok;
}

bool echo_plain(int callers, int seconds, EchoStats& out) {
  PlainEchoServer server;
  const uint16_t port = server.start();
  std::vector<int> fds = connect_callers(port, callers);
  const bool ok = int(fds.size()) == callers;
  if (ok) out = drive_echoes(fds, seconds);
  close_all(fds);
  server.stop();
  return ok;
}

void idle_cpu(int seconds) {
  {
    Driver driver(255);
    // The first Driver has no host loop and no callers, so this figure is the driver's own CPU use
    // with nodes open.
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::printf("idle, 255 open nodes, no caller:       %.4f CPU s over %d s\n", cpu_seconds() - before, seconds);
  }
  {
    Driver driver(255);
    EchoHost host(255);
    host.start();
    std::vector<int> fds = connect_callers(driver.port(), 255);
    const bool ok = fds.size() == 255 && receive_greetings(fds, 3);
    // The host is stopped before the measurement starts, so only the driver and its waiting
    // threads are measured.
    host.stop();
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (ok)
      std::printf("idle, 255 connected silent callers:    %.4f CPU s over %d s (%d telnet threads waiting)\n",
                  cpu_seconds() - before, seconds, 2 * 255);
    else
      std::printf("idle, 255 connected callers: could not connect them all\n");
    close_all(fds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  int status = 0;
  for (int callers : {64, 255}) {
    EchoStats telnet, plain;
    // The plain run happens only after the telnet run succeeds. A failure marks exit status 1 but
    // still moves on to the next caller count.
    if (!echo_through_nodes(callers, seconds, telnet) || !echo_plain(callers, seconds, plain)) {
      std::printf("%d callers: setup failed\n", callers);
      status = 1;
      continue;
    }
    std::printf("%3d callers, %zu-byte lines, %d s:\n", callers, kLine, seconds);
    std::printf("  telnet nodes + host loop: %10.0f bytes/s  echo p50 %8.1f us  p99 %8.1f us  (%zu echoes)\n",
                telnet.bytes_per_second, telnet.p50_us, telnet.p99_us, telnet.echoes);
    std::printf("  plain TCP echo threads:   %10.0f bytes/s  echo p50 %8.1f us  p99 %8.1f us  (%zu echoes)\n",
                plain.bytes_per_second, plain.p50_us, plain.p99_us, plain.echoes);
    // A throughput ratio above 1 favours the telnet path, while a p99 ratio above 1 means the
    // telnet echoes were slower.
    std::printf("  ratio telnet/plain: throughput %.2f, p99 echo time %.2f\n",
                telnet.bytes_per_second / plain.bytes_per_second, telnet.p99_us / plain.p99_us);
  }
  // The idle measurements always run, even after a failed echo setup.
  idle_cpu(idle_seconds);
  return status;
}
