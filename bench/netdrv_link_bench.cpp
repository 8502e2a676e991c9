// NETDRV against plain sockets, in whole processes:
//  1. bytes per second through the data exports between two processes on
//     loopback (a megabyte-scale exchange both ways at once), against a plain
//     TCP socket pair moving the same bytes the same way; printed as a ratio;
//  2. the CPU seconds of a server process that waits 10 s for a caller,
//     polling MARLOW_LOCAL_REQUEST between waits for window messages.
// The exchange of NETDRV and of the plain pair are repeated four more times,
// alternating, and the medians printed too: a single exchange lasts tens of
// milliseconds, and a machine's other load moves it a lot.
// Usage: netdrv_link_bench [megabytes each way, default 16] [idle seconds, default 10]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/library_loader.h"
#include "platform/message_loop.h"
#include "tests/support/free_port.h"
#include "tests/support/netdrv_entries.h"

namespace {

using namespace corvane::platform;
using Clock = std::chrono::steady_clock;

using Netdrv = corvane::testing_support::NetdrvEntries;

bool load(Netdrv* n) {
  LibraryHandle lib = load_library("NETDRV.DLL");
  return lib != nullptr && corvane::testing_support::bind_netdrv(lib, n);
}

void pump() { corvane::testing_support::pump_messages(); }

uint16_t free_port() { return corvane::testing_support::free_tcp_port(); }

std::string make_config(uint16_t port) {
  char dir[] = "/tmp/ndbXXXXXX";
  if (!mkdtemp(dir)) return "";
  std::ofstream(std::string(dir) + "/LOCALTCP.INI") << "[Common]\r\nPort=" << port << "\r\n";
  setenv("CORVANE_CONFIG_DIR", dir, 1);
  return dir;
}

std::string payload(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

// Sends out and receives expected.size() bytes through port; true when all
// arrived intact and the transmit ring is empty.
bool exchange(const Netdrv& n, int32_t port, const std::string& out, const std::string& expected) {
  size_t sent = 0, got = 0;
  std::vector<char> buf(16384);
  // The transmit ring is flushed before the end, unless the peer left first.
  while (sent < out.size() || got < expected.size() ||
         (n.transmit_available(port) < 4999 && n.carrier(port))) {
    bool moved = false;
    if (sent < out.size()) {
      int32_t room = n.transmit_available(port);
      if (room > 0) {
        int32_t k = n.writeblock(port, int32_t(std::min<size_t>(size_t(room), out.size() - sent)), out.data() + sent);
        sent += size_t(k);
        moved = moved || k > 0;
      }
    }
    while (n.receive_ready(port)) {
      int32_t k = n.readblock(port, int32_t(buf.size()), buf.data());
      if (k <= 0) break;
      if (std::memcmp(buf.data(), expected.data() + got, size_t(k)) != 0) return false;
      got += size_t(k);
      moved = true;
    }
    pump();
    if (!moved) wait_message(10);
  }
  return true;
}

// The server side of the timed exchange (a child process). Its first write
// carries the 1750 ms first-write delay, so it sends one byte first and the
// clock starts once that byte has arrived.
int netdrv_server(size_t bytes, int ready_fd) {
  Netdrv n{};
  if (!load(&n)) return 10;
  n.network_on(512);
  n.ready(512);
  n.local_request(512);
  (void)!write(ready_fd, "L", 1);
  while (n.local_request(512) != 1) {
    pump();
    wait_message(20);
  }
  const std::string out = payload(bytes, 2), expected = payload(bytes, 1);
  if (n.writeblock(512, 1, "G") != 1) return 11;
  if (!exchange(n, 512, out, expected)) return 12;
  while (n.carrier(512)) {
    pump();
    wait_message(20);
  }
  return 0;
}

double netdrv_client(size_t bytes) {
  Netdrv n{};
  if (!load(&n)) return -1;
  n.set_address("127.0.0.1");
  if (n.request_connect(512) != 99) return -1;
  while (n.has_accepted(99) != 1) {
    pump();
    wait_message(20);
  }
  char go = 0;
  while (n.readblock(99, 1, &go) != 1) {
    pump();
    wait_message(5);
  }
  const std::string out = payload(bytes, 1), expected = payload(bytes, 2);
  const auto t0 = Clock::now();
  if (!exchange(n, 99, out, expected)) return -1;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  n.closeport(99);
  return seconds;
}

// The same exchange over a plain TCP pair: non-blocking, poll()-driven.
bool plain_exchange(int fd, const std::string& out, const std::string& expected) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0, got = 0;
  std::vector<char> buf(16384);
  while (sent < out.size() || got < expected.size()) {
    pollfd p{fd, short(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    if ((p.revents & POLLOUT) && sent < out.size()) {
      ssize_t k = send(fd, out.data() + sent, std::min<size_t>(16384, out.size() - sent), MSG_NOSIGNAL);
      if (k > 0) sent += size_t(k);
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      ssize_t k = recv(fd, buf.data(), buf.size(), 0);
      if (k <= 0) return false;
      if (std::memcmp(buf.data(), expected.data() + got, size_t(k)) != 0) return false;
      got += size_t(k);
    }
  }
  return true;
}

double plain_pair(size_t bytes) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  pid_t child = fork();
  if (child == 0) {
    const std::string out = payload(bytes, 2), expected = payload(bytes, 1);
    int s = accept(listener, nullptr, nullptr);
    _exit(plain_exchange(s, out, expected) ? 0 : 1);
  }
  close(listener);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const std::string out = payload(bytes, 1), expected = payload(bytes, 2);
  const auto t0 = Clock::now();
  const bool ok = plain_exchange(s, out, expected);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  close(s);
  int status = 0;
  waitpid(child, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double cpu_seconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A server process that waits for a caller who never comes; its CPU time.
double idle_server_cpu(int seconds) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    Netdrv n{};
    if (!load(&n)) _exit(10);
    n.network_on(512);
    n.ready(512);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      if (n.local_request(512) == 1) break;
      pump();
      wait_message(50);
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double cpu = cpu_seconds(u);
    (void)!write(fds[1], &cpu, sizeof cpu);
    _exit(0);
  }
  close(fds[1]);
  double cpu = -1;
  if (read(fds[0], &cpu, sizeof cpu) != sizeof cpu) cpu = -1;
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return cpu;
}

// One timed exchange through NETDRV: the server and the client are both
// children with a configuration (and so a listening port) of their own.
// Seconds, or -1.
double netdrv_exchange(size_t bytes) {
  const std::string dir = make_config(free_port());
  if (dir.empty()) return -1;
  int ready[2], result[2];
  if (pipe(ready) != 0) return -1;
  if (pipe(result) != 0) return -1;
  pid_t server = fork();
  if (server == 0) {
    close(ready[0]);
    _exit(netdrv_server(bytes, ready[1]));
  }
  close(ready[1]);
  char l;
  const bool listening = read(ready[0], &l, 1) == 1;
  close(ready[0]);
  pid_t client = listening ? fork() : -1;
  if (client == 0) {
    close(result[0]);
    const double seconds = netdrv_client(bytes);
    (void)!write(result[1], &seconds, sizeof seconds);
    _exit(0);
  }
  close(result[1]);
  double seconds = -1;
  if (client < 0 || read(result[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  close(result[0]);
  int status = 0, client_status = 0;
  waitpid(server, &status, 0);
  if (client > 0) waitpid(client, &client_status, 0);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!std::system(cmd.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "netdrv_link_bench: an exchange failed (server status %d)\n", status);
    return -1;
  }
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? size_t(std::atoi(argv[1])) : 16;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const size_t bytes = megabytes << 20;
  const double through_netdrv = netdrv_exchange(bytes);
  const double through_plain = plain_pair(bytes);
  if (through_netdrv <= 0 || through_plain <= 0) {
    if (through_plain <= 0) std::fprintf(stderr, "netdrv_link_bench: the plain exchange failed\n");
    return 1;
  }
  const double mb = double(2 * bytes) / 1e6;
  std::printf("NETDRV link, two processes on loopback, %zu MiB each way at once:\n", megabytes);
  std::printf("  through the data exports  %8.1f MB/s  (%.3f s)\n", mb / through_netdrv, through_netdrv);
  std::printf("  plain TCP socket pair     %8.1f MB/s  (%.3f s)\n", mb / through_plain, through_plain);
  std::printf("  ratio NETDRV / plain      %8.3f\n", through_plain / through_netdrv);
  std::vector<double> netdrv_runs{through_netdrv}, plain_runs{through_plain};
  for (int i = 0; i < 4; ++i) {
    netdrv_runs.push_back(netdrv_exchange(bytes));
    plain_runs.push_back(plain_pair(bytes));
    if (netdrv_runs.back() <= 0 || plain_runs.back() <= 0) return 1;
  }
  const double n = median(netdrv_runs), p = median(plain_runs);
  std::printf("  median of %zu exchanges: NETDRV %.1f MB/s, plain %.1f MB/s, ratio NETDRV / plain %.3f\n",
              netdrv_runs.size(), mb / n, mb / p, p / n);

  const std::string dir = make_config(free_port());
  const double cpu = idle_server_cpu(idle_seconds);
  std::printf("NETDRV server waiting %d s for a caller: %.3f CPU seconds\n", idle_seconds, cpu);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!std::system(cmd.c_str());
  return cpu < 0 ? 1 : 0;
}
