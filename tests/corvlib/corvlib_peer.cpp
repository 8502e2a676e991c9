// One side of a link between two processes, driven only through the C
// exports of libcorvlib.so over the real NETDRV, the way an application is:
//   corvlib_peer server|client <file to send or -> <name to receive or ->
//                <bytes to receive> <receive directory> [quiet]
// The server arms port 512 and takes one caller; the client connects to
// 127.0.0.1. The client sends frame 500, the server waits for it; then both
// send their file at the same time, say "done" with frame 1, and keep
// answering until the peer's file is complete and its "done" has arrived.
// Exit code 0 only when every check held. With "quiet" the seconds the
// transfer took are printed instead of progress lines.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/corvlib.h"

namespace {

constexpr int32_t kServerPort = 512;
constexpr int32_t kHello = 500;
constexpr int32_t kDone = 1;

bool g_quiet = false;
bool g_peer_done = false;
bool g_hello = false;
int32_t g_sent = -1;
int32_t g_size = -1;

void say(const std::string& text) {
  if (g_quiet) return;
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void note(const FrameRecord& r) {
  if (r.command == kDone) g_peer_done = true;
  if (r.command == kHello) g_hello = true;
}

void take_frames(int32_t port) {
  FrameRecord r;
  std::memset(&r, 0, sizeof r);
  COM_REMOVEFRAME(&r, port);
  note(r);
}

void drain(int32_t port) {
  COM_RECEIVEDATA(port);
  while (COM_FRAMEREADY(port)) take_frames(port);
}

void on_progress(uint8_t kind, const unsigned char* name, int32_t size, int32_t position) {
  (void)kind;
  (void)name;
  g_size = size;
  g_sent = position;
}

long file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

using Clock = std::chrono::steady_clock;

template <typename Pred>
bool wait_for(Pred done, int32_t port, int seconds) {
  const auto limit = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > limit) return false;
    if (port >= 0) drain(port);
    CV_TIME_DELAY(60);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: corvlib_peer server|client <send> <receive name> <receive bytes> <dir> [quiet]\n");
    return 2;
  }
  const bool server = std::strcmp(argv[1], "server") == 0;
  const std::string send = argv[2];
  const std::string receive_name = argv[3];
  const long receive_bytes = std::atol(argv[4]);
  const std::string dir = argv[5];
  g_quiet = argc > 6 && std::strcmp(argv[6], "quiet") == 0;
  if (!CORVLIB_STARTUP_OK()) return 3;

  COM_SETRECEIVEDIRECTORY(dir.c_str());
  COM_SETTCPIP_LOCAL();
  int32_t port = -1;
  if (server) {
    COM_OPENPORT(kServerPort, 38400);
    COM_NETWORK(kServerPort, 1);
    CLIENT_REQUEST(kServerPort);  // arms the port: the listener is up after this
    say("ready");
    if (!wait_for([] { return CLIENT_REQUEST(kServerPort) != 0; }, -1, 30)) return 4;
    port = kServerPort;
  } else {
    SETIPADDRESS("127.0.0.1");
    port = REQUEST_SERVER_CONNECT(0);
    if (port < 0) return 4;
    if (!wait_for([port] { return HAS_SERVER_ACCEPTED(port) != 0; }, -1, 30)) return 4;
    COM_OPENPORT(port, 38400);
  }
  say("connected on " + std::to_string(port));

  // The hello frame, reliable and acknowledged.
  if (server) {
    if (!wait_for([] { return g_hello; }, port, 30)) return 5;
  } else {
    COM_SENDFRAME(port, kHello, "Testing Frame Send!");
  }
  say("hello");

  const auto start = Clock::now();
  if (send != "-") {
    COM_SENDFILE(port, send.c_str(), &take_frames, nullptr, &on_progress);
    say("sent " + std::to_string(g_sent) + " of " + std::to_string(g_size));
    if (g_sent != g_size || g_size < 0) return 6;
  }
  COM_SENDFRAME(port, kDone, "done");
  const std::string received = dir + "/" + receive_name;
  const bool complete = wait_for(
      [&] { return g_peer_done && (receive_name == "-" || file_size(received) == receive_bytes); },
      port, 120);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!complete) return 7;
  say("received " + std::to_string(file_size(received)));
  // Answer a little longer: the peer may still wait for the answer to its
  // last frame.
  const auto linger = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < linger) {
    drain(port);
    CV_TIME_DELAY(60);
  }
  if (!server) COM_CLOSEPORT(port);
  if (g_quiet) std::printf("%.3f\n", seconds);
  return 0;
}
