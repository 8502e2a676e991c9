/* A host that loads the libraries at run time, busy, and then ends:
 *   unload_host linedrv|corvlib <library file> <telnet port> <file to send> return|dlclose [net port]
 * linedrv: liblinedrv.so alone, as a plug-in host binds it: three telnet
 *   nodes with callers (two answered and talking, one ringing), a fourth
 *   caller being told that every node is busy, a serial line on a pty, a
 *   transfer batch started on a telnet node and on the serial line, and an
 *   outgoing telnet connection of the client to a listener of the host's.
 * corvlib: libcorvlib.so, which binds both drivers: the same telnet callers
 *   and a batch through LINEDRV, and a NETDRV link between two ports of this
 *   process (the net port is the link's TCP port).
 * Then it returns from main, or unloads the library first ("dlclose") and
 * checks that the unload ended every call and closed the listening sockets.
 * The configuration comes through CORVANE_CONFIG_DIR. It writes nothing on
 * success; a failed step names itself on stderr and sets the exit code. */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kNodes = 3, kCallers = kNodes + 1, kTelnetFlag = 256, kZmodem = 1 };

typedef int32_t (*PortFn)(int32_t);
typedef int32_t (*OpenFn)(int32_t, int32_t);
typedef int32_t (*BlockFn)(int32_t, int32_t, void*);
typedef int32_t (*WriteFn)(int32_t, int32_t, const void*);
typedef void (*FilesFn)(int32_t, int32_t, const char*, void*);
typedef int32_t (*CorvFilesFn)(int32_t, int32_t, const char*, void*);
typedef void (*VoidFn)(void);
typedef void (*DelayFn)(int32_t);
typedef int32_t (*AddressFn)(const char*);
typedef int32_t (*NetworkFn)(int32_t, int32_t);
typedef int32_t (*QueryFn)(void);
typedef int32_t (*ClientConnectFn)(const char*, void*, int32_t);
typedef int32_t (*ClientSendFn)(int32_t, const void*, int32_t);

static void* g_library;

static int fail(int code, const char* step) {
  fprintf(stderr, "unload_host: %s failed\n", step);
  return code;
}

static void* entry(const char* name) {
  void* p = dlsym(g_library, name);
  if (p == NULL) fprintf(stderr, "unload_host: no entry %s\n", name);
  return p;
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void pause_ms(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static int connect_caller(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

/* Waits until the caller's connection ends (end of file or an error);
 * what the driver sent before is read and dropped. */
static int sees_end(int fd, double seconds) {
  const double limit = now_s() + seconds;
  char buffer[512];
  while (now_s() < limit) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 1;
  }
  return 0;
}

/* The listener starts on its own thread: a caller may have to try again. */
static int connect_caller_when_listening(int port) {
  const double limit = now_s() + 10;
  for (;;) {
    int fd = connect_caller(port);
    if (fd >= 0 || now_s() > limit) return fd;
    pause_ms(10);
  }
}

/* A connection to the port is refused: nobody listens any more. */
static int refused(int port) {
  int fd = connect_caller(port);
  if (fd < 0) return 1;
  close(fd);
  return 0;
}

/* The telnet part both scenarios share: nodes with callers and one caller
 * too many, through LINEDRV's entries or CORVLIB's. */
struct Telnet {
  OpenFn open;
  PortFn ring;
  BlockFn read;
  WriteFn write;
};

static int g_callers[kCallers];
/* The far end of the client's connection, accepted by the host. */
static int g_far_end = -1;

static int serve_callers(const struct Telnet* t, int telnet_port) {
  for (int n = 0; n < kNodes; ++n)
    if (!t->open(kTelnetFlag + n, 57600)) return fail(10, "telnet open");
  for (int c = 0; c < kNodes; ++c) {
    g_callers[c] = connect_caller_when_listening(telnet_port);
    if (g_callers[c] < 0) return fail(11, "caller connect");
    /* One caller at a time, so that each finds its node ringing. */
    const double limit = now_s() + 10;
    while (!t->ring(kTelnetFlag + c)) {
      if (now_s() > limit) return fail(12, "ring");
      pause_ms(5);
    }
  }
  /* Every node is taken: this one hears the busy text while the host ends. */
  g_callers[kNodes] = connect_caller(telnet_port);
  if (g_callers[kNodes] < 0) return fail(13, "busy caller connect");

  char buffer[64];
  for (int n = 0; n < 2; ++n) {
    if (t->read(kTelnetFlag + n, (int32_t)sizeof buffer, buffer) <= 0) return fail(14, "answer");
    static const char kHello[] = "Hello caller\r\n";
    t->write(kTelnetFlag + n, (int32_t)(sizeof kHello - 1), kHello);
    static const char kTyped[] = "typed by the caller\r\n";
    send(g_callers[n], kTyped, sizeof kTyped - 1, MSG_NOSIGNAL);
  }
  return 0;
}

/* The client connects to a listener of the host's and sends a line; the far
 * end answers with one of its own, which stays unread. */
static int connect_client(void) {
  ClientConnectFn client_connect = (ClientConnectFn)entry("DRVCOM_TELNET_CONNECT");
  ClientSendFn client_send = (ClientSendFn)entry("DRVCOM_TELNET_SEND");
  if (!client_connect || !client_send) return 4;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  socklen_t length = sizeof a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, (struct sockaddr*)&a, sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, (struct sockaddr*)&a, &length) != 0)
    return fail(50, "client's far end listen");
  if (client_connect("127.0.0.1", NULL, ntohs(a.sin_port)) != 0) return fail(51, "client connect");
  g_far_end = accept(listener, NULL, NULL);
  close(listener);
  if (g_far_end < 0) return fail(52, "client's far end accept");
  static const char kLine[] = "a line from the client\r\n";
  if (client_send(0, kLine, (int32_t)(sizeof kLine - 1)) != (int32_t)(sizeof kLine - 1)) return fail(53, "client send");
  static const char kAnswer[] = "an answer left unread\r\n";
  send(g_far_end, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
  return 0;
}

static int run_linedrv(int telnet_port, const char* file) {
  struct Telnet t;
  t.open = (OpenFn)entry("DRVCOM_OPENPORT");
  t.ring = (PortFn)entry("DRVCOM_RING");
  t.read = (BlockFn)entry("DRVCOM_READBLOCK");
  t.write = (WriteFn)entry("DRVCOM_WRITEBLOCK");
  FilesFn send_files = (FilesFn)entry("DRVCOM_SEND_FILES");
  if (!t.open || !t.ring || !t.read || !t.write || !send_files) return 4;

  /* Serial line 0 is a pty, found through CORVANE_COM1. */
  int master = -1, slave = -1;
  char name[128];
  if (openpty(&master, &slave, name, NULL, NULL) != 0) return fail(20, "openpty");
  setenv("CORVANE_COM1", name, 1);
  if (!t.open(0, 57600)) return fail(21, "serial open");

  int result = serve_callers(&t, telnet_port);
  if (result != 0) return result;
  send_files(kTelnetFlag + 0, kZmodem, file, NULL);
  send_files(0, kZmodem, file, NULL);
  result = connect_client();
  if (result != 0) return result;
  /* The pty's ends stay open: the line is still up when the host ends. */
  (void)slave;
  return 0;
}

static int run_corvlib(int telnet_port, const char* file) {
  QueryFn startup_ok = (QueryFn)entry("CORVLIB_STARTUP_OK");
  VoidFn select_linedrv = (VoidFn)entry("COM_SETWINDOWSAPI");
  VoidFn select_netdrv = (VoidFn)entry("COM_SETTCPIP_LOCAL");
  NetworkFn network = (NetworkFn)entry("COM_NETWORK");
  PortFn client_request = (PortFn)entry("CLIENT_REQUEST");
  AddressFn set_address = (AddressFn)entry("SETIPADDRESS");
  PortFn request_connect = (PortFn)entry("REQUEST_SERVER_CONNECT");
  PortFn has_accepted = (PortFn)entry("HAS_SERVER_ACCEPTED");
  PortFn carrier = (PortFn)entry("CARRIERDETECT");
  DelayFn delay = (DelayFn)entry("CV_TIME_DELAY");
  CorvFilesFn send_files = (CorvFilesFn)entry("SENDFILES");
  struct Telnet t;
  t.open = (OpenFn)entry("COM_OPENPORT");
  t.ring = (PortFn)entry("RINGDETECT");
  t.read = (BlockFn)entry("READFROMPORT");
  t.write = (WriteFn)entry("WRITETOPORT");
  if (!startup_ok || !select_linedrv || !select_netdrv || !network || !client_request || !set_address ||
      !request_connect || !has_accepted || !carrier || !delay || !send_files || !t.open || !t.ring ||
      !t.read || !t.write)
    return 4;
  if (!startup_ok()) return fail(30, "CORVLIB start-up");

  select_linedrv();
  int result = serve_callers(&t, telnet_port);
  if (result != 0) return result;
  send_files(kTelnetFlag + 0, kZmodem, file, NULL);

  /* The link: port 512 armed as the server, the client slot connecting to it. */
  select_netdrv();
  t.open(512, 38400);
  network(512, 1);
  client_request(512);
  set_address("127.0.0.1");
  const int32_t client = request_connect(0);
  if (client < 0) return fail(31, "link connect");
  const double limit = now_s() + 10;
  while (!(has_accepted(client) && client_request(512))) {
    if (now_s() > limit) return fail(32, "link accept");
    delay(20);
  }
  t.open(client, 38400);
  static const char kFrame[] = "a line over the link";
  t.write(client, (int32_t)(sizeof kFrame - 1), kFrame);
  delay(20);
  if (!carrier(client) || !carrier(512)) return fail(33, "link carrier");
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: unload_host linedrv|corvlib <library> <telnet port> <file> return|dlclose [net port]\n");
    return 2;
  }
  const int corvlib = strcmp(argv[1], "corvlib") == 0;
  const int telnet_port = atoi(argv[3]);
  const char* file = argv[4];
  const int unload = strcmp(argv[5], "dlclose") == 0;
  const int net_port = argc > 6 ? atoi(argv[6]) : 0;

  g_library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (g_library == NULL) return fail(3, "dlopen");
  /* The callers' sockets stay open to the end: the calls are up when the host ends. */
  int result = corvlib ? run_corvlib(telnet_port, file) : run_linedrv(telnet_port, file);
  if (result != 0) return result;
  if (!unload) return 0;

  if (dlclose(g_library) != 0) return fail(40, "dlclose");
  /* The unload ended every call and closed the listeners. */
  for (int c = 0; c < kCallers; ++c)
    if (!sees_end(g_callers[c], 10)) return fail(41, "call ended at unload");
  if (g_far_end >= 0 && !sees_end(g_far_end, 10)) return fail(44, "client connection ended at unload");
  if (!refused(telnet_port)) return fail(42, "telnet listener closed at unload");
  if (net_port != 0 && !refused(net_port)) return fail(43, "link listener closed at unload");
  return 0;
}
