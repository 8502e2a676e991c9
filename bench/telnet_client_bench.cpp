// The telnet client against plain sockets, in one process on loopback:
//  1. bytes per second a host pushes through one client connection
//     (DRVCOM_TELNET_SEND in a loop that yields when the ring is full) into
//     a plain TCP sink, against a plain blocking send() loop into the same
//     kind of sink;
//  2. bytes per second a host takes from one client connection
//     (DRVCOM_TELNET_RECEIVE in a loop that yields when nothing waits) from
//     a plain TCP source, against a plain blocking recv() loop.
// The data are random bytes, 255 among them (doubled on the wire, counted
// once). Each figure is the best of the runs; the ratio is client / plain.
// Usage: telnet_client_bench [megabytes each way, default 64] [runs, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/linedrv_telnet.h"
#include "linedrv/front/driver_lifecycle.h"
#include "tests/support/linedrv_seams.h"

namespace {

using namespace corvane::linedrv;
using SteadyClock = std::chrono::steady_clock;

std::string payload(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2654435761u;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

std::string doubled(const std::string& data) {
  std::string wire;
  wire.reserve(data.size() + data.size() / 128);
  for (char c : data) {
    wire.push_back(c);
    if (uint8_t(c) == 255) wire.push_back(c);
  }
  return wire;
}

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

int connect_plain(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads and drops `bytes` bytes.
void sink(int fd, size_t bytes) {
  std::vector<char> buffer(65536);
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += size_t(n);
  }
}

void source(int fd, const std::string& wire) {
  size_t sent = 0;
  while (sent < wire.size()) {
    const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
}

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The client pushes data into a sink: data bytes per second.
double client_to_sink(const std::string& data, const std::string& wire) {
  Listener l;
  const int32_t index = DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, l.port);
  const int far = l.accept();
  if (index < 0 || far < 0) return 0;
  // The first command, then the data.
  std::thread t([&] { sink(far, 3 + wire.size()); });
  const auto start = SteadyClock::now();
  size_t sent = 0;
  while (sent < data.size()) {
    const int32_t n = DRVCOM_TELNET_SEND(index, data.data() + sent, int32_t(std::min<size_t>(data.size() - sent, 65536)));
    if (n > 0) sent += size_t(n);
    else std::this_thread::yield();
  }
  t.join();
  const double s = seconds_since(start);
  DRVCOM_TELNET_DISCONNECT(index);
  ::close(far);
  return double(data.size()) / s;
}

double plain_to_sink(const std::string& data) {
  Listener l;
  const int fd = connect_plain(l.port);
  const int far = l.accept();
  std::thread t([&] { sink(far, data.size()); });
  const auto start = SteadyClock::now();
  source(fd, data);
  t.join();
  const double s = seconds_since(start);
  ::close(fd);
  ::close(far);
  return double(data.size()) / s;
}

// The client takes data from a source: data bytes per second.
double source_to_client(const std::string& data, const std::string& wire) {
  Listener l;
  const int32_t index = DRVCOM_TELNET_CONNECT("127.0.0.1", nullptr, l.port);
  const int far = l.accept();
  if (index < 0 || far < 0) return 0;
  std::vector<char> buffer(65536);
  const auto start = SteadyClock::now();
  std::thread t([&] { source(far, wire); });
  size_t got = 0;
  while (got < data.size()) {
    const int32_t n = DRVCOM_TELNET_RECEIVE(index, buffer.data(), int32_t(buffer.size()));
    if (n > 0) got += size_t(n);
    else std::this_thread::yield();
  }
  const double s = seconds_since(start);
  t.join();
  DRVCOM_TELNET_DISCONNECT(index);
  ::close(far);
  return double(data.size()) / s;
}

double source_to_plain(const std::string& data) {
  Listener l;
  const int fd = connect_plain(l.port);
  const int far = l.accept();
  const auto start = SteadyClock::now();
  std::thread t([&] { source(far, data); });
  sink(fd, data.size());
  const double s = seconds_since(start);
  t.join();
  ::close(fd);
  ::close(far);
  return double(data.size()) / s;
}

double best(int runs, const std::function<double()>& run) {
  double b = 0;
  for (int i = 0; i < runs; ++i) b = std::max(b, run());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? size_t(std::atoi(argv[1])) : 64;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  char dir[] = "/tmp/tcbXXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  std::ofstream(std::string(dir) + "/DRVTCPIP.INI") << "[SETUP]\r\nLogFile=" << dir << "/iplog\r\n";
  ::setenv("CORVANE_CONFIG_DIR", dir, 1);
  set_listener_starter([] { return 0; });
  if (!load_driver()) return 1;

  const std::string data = payload(megabytes << 20);
  const std::string wire = doubled(data);
  const double out_client = best(runs, [&] { return client_to_sink(data, wire); });
  const double out_plain = best(runs, [&] { return plain_to_sink(data); });
  const double in_client = best(runs, [&] { return source_to_client(data, wire); });
  const double in_plain = best(runs, [&] { return source_to_plain(data); });
  unload_driver();

  std::printf("telnet client, %zu MB each way, best of %d\n", megabytes, runs);
  std::printf("  to a TCP sink:    client %8.1f MB/s   plain send() %8.1f MB/s   ratio %.2f\n", out_client / 1e6,
              out_plain / 1e6, out_client / out_plain);
  std::printf("  from a TCP source: client %8.1f MB/s   plain recv() %8.1f MB/s   ratio %.2f\n", in_client / 1e6,
              in_plain / 1e6, in_client / in_plain);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
