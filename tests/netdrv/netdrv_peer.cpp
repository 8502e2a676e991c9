// One side of a link between two processes, driven only through the
// exports of libnetdrv.so as a program finds it ("NETDRV.DLL"):
//   netdrv_peer server <bytes>   arms port 512, takes one caller, exchanges
//                                <bytes> each way, waits for the carrier to drop
//   netdrv_peer client <bytes>   connects to 127.0.0.1, exchanges, closes
//   netdrv_peer greeter <text>   arms port 512, takes one caller, writes
//                                <text> to it and ends at once
// Progress lines go to stdout; the exit code is 0 only when every check held.
// With "quiet" as a third argument the progress lines are left out and the
// exchange's seconds are printed instead (the benchmark uses this).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "platform/library_loader.h"
#include "platform/message_loop.h"
#include "tests/support/netdrv_entries.h"

namespace {

using namespace corvane::platform;

using Netdrv = corvane::testing_support::NetdrvEntries;

bool g_quiet = false;

void say(const char* text) {
  if (g_quiet) return;
  std::printf("%s\n", text);
  std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;

using corvane::testing_support::pump_messages;
void pump() { pump_messages(); }

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

// Sends `out` and receives as many bytes as `expected`, comparing them;
// flushes the transmit ring before it returns. False on a mismatch or after
// 60 s.
bool exchange(const Netdrv& n, int32_t port, const std::string& out, const std::string& expected) {
  size_t sent = 0, got = 0;
  std::vector<char> buf(8192);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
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
      if (got + size_t(k) > expected.size() || std::memcmp(buf.data(), expected.data() + got, size_t(k)) != 0) {
        say("data-mismatch");
        return false;
      }
      got += size_t(k);
      moved = true;
    }
    pump();
    if (!moved) wait_message(20);
    if (Clock::now() > deadline) {
      say("exchange-timeout");
      return false;
    }
  }
  return true;
}

bool wait_until(const std::function<bool()>& done, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    pump();
    wait_message(20);
  }
  return true;
}

// Opens the server's port and waits for its caller: 0 when one came,
// else the exit status (2 the port did not listen, 3 nobody called).
int await_caller(const Netdrv& n, int32_t port) {
  n.openport(port, 0);
  n.network_on(port);
  n.ready(port);
  if (n.local_request(port) != 0) return 2;
  say("listening");
  if (!wait_until([&] { return n.local_request(port) == 1; }, 30)) {
    say("no-caller");
    return 3;
  }
  return 0;
}

int run_server(const Netdrv& n, size_t bytes) {
  const int32_t port = 512;
  if (const int failed = await_caller(n, port); failed != 0) return failed;
  say("accepted");
  const auto t0 = Clock::now();
  if (!exchange(n, port, pattern(bytes, 2), pattern(bytes, 1))) return 4;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  say("exchanged");
  if (!wait_until([&] { return n.carrier(port) == 0; }, 30)) {
    say("carrier-stays");
    return 5;
  }
  say("carrier-dropped");
  n.shutdown_node(port - 1);
  if (g_quiet) std::printf("%.6f\n", seconds);
  return 0;
}

// A program that greets its caller and ends (a host closed for the night):
// the greeting is written and the library unloaded while it is still held
// for the fresh caller.
int run_greeter(const Netdrv& n, const std::string& text) {
  const int32_t port = 512;
  if (const int failed = await_caller(n, port); failed != 0) return failed;
  if (n.writeblock(port, int32_t(text.size()), text.data()) != int32_t(text.size())) {
    say("write-refused");
    return 4;
  }
  say("greeted");
  return 0;
}

int run_client(const Netdrv& n, size_t bytes) {
  n.set_address("127.0.0.1");
  if (n.request_connect(512) != 99) {
    say("request-refused");
    return 2;
  }
  if (n.has_accepted(99) != 0) {
    say("accepted-before-dispatch");
    return 3;
  }
  if (!wait_until([&] { return n.has_accepted(99) == 1; }, 30)) {
    say("not-accepted");
    return 4;
  }
  say("connected");
  if (!exchange(n, 99, pattern(bytes, 1), pattern(bytes, 2))) return 5;
  say("exchanged");
  n.closeport(99);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: netdrv_peer server|client bytes [quiet]\n       netdrv_peer greeter text\n");
    return 64;
  }
  g_quiet = argc > 3 && std::strcmp(argv[3], "quiet") == 0;
  LibraryHandle lib = load_library("NETDRV.DLL");
  if (!lib) {
    std::fprintf(stderr, "netdrv_peer: cannot load NETDRV.DLL\n");
    return 65;
  }
  Netdrv n{};
  const bool all = corvane::testing_support::bind_netdrv(lib, &n);
  if (!all) {
    std::fprintf(stderr, "netdrv_peer: an export is missing\n");
    return 66;
  }
  const size_t bytes = size_t(std::strtoull(argv[2], nullptr, 10));
  const std::string role = argv[1];
  int code = 64;
  if (role == "server") code = run_server(n, bytes);
  if (role == "client") code = run_client(n, bytes);
  if (role == "greeter") code = run_greeter(n, argv[2]);
  free_library(lib);
  return code;
}
