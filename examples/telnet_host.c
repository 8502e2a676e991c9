/* telnet_host: a host that serves telnet callers as if they had dialled in
 * by modem. It opens four telnet nodes, answers every caller that rings,
 * echoes what the caller types, and hangs up on a caller who types "bye"
 * anywhere in a line. Once CALLS callers have said bye (0, the default:
 * never), or on Ctrl-C, it shuts the nodes down and ends.
 *
 * Shows: LINEDRV called directly; telnet node k is port 256 + k; ring,
 * answer (the first read after a ring), carrier, hang-up with "+++"; writes
 * that take only part of a block; a word found across reads.
 *
 *   cc telnet_host.c $(pkg-config --cflags --libs corvane-linedrv) -o telnet_host
 *   mkdir -p /tmp/cfg
 *   printf '[SETUP]\nPort=2323\nLogFile=/tmp/iplog\n' > /tmp/cfg/DRVTCPIP.INI
 *   CORVANE_CONFIG_DIR=/tmp/cfg ./telnet_host 1      then: telnet 127.0.0.1 2323
 *
 * DRVTCPIP.INI is read from the folder CORVANE_CONFIG_DIR names, else from
 * the folder liblinedrv.so lies in; without it the service takes port 23,
 * which only root may.
 */
#include <corvane/linedrv.h>
#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define NODES 4
#define NODE_PORT(k) (256 + (k)) /* telnet node k, shown as TELN(k+1) */

struct node {
  int connected;
  char tail[3]; /* the last letters typed on the current line */
};

static volatile sig_atomic_t stopping;
static void stop(int signal_number) { (void)signal_number; stopping = 1; }

/* The node's transmit ring may take only part of a block: write the rest
 * once there is room, while the caller is still there. */
static void write_all(int port, const char* data, int length) {
  while (length > 0 && DRVCOM_CARRIER(port)) {
    int taken = DRVCOM_WRITEBLOCK(port, length, data);
    data += taken;
    length -= taken;
    if (taken == 0) usleep(1000);
  }
}

static void write_text(int port, const char* text) { write_all(port, text, (int)strlen(text)); }

/* Looks for "bye" (any letter case) in what arrived, continuing the line the
 * last read left off; a line break starts a new line. */
static int said_bye(struct node* n, const char* data, int length) {
  for (int i = 0; i < length; ++i) {
    char c = (char)tolower((unsigned char)data[i]);
    if (c == '\r' || c == '\n') {
      memset(n->tail, 0, sizeof n->tail);
      continue;
    }
    n->tail[0] = n->tail[1];
    n->tail[1] = n->tail[2];
    n->tail[2] = c;
    if (memcmp(n->tail, "bye", 3) == 0) return 1;
  }
  return 0;
}

static const char usage_text[] = "usage: telnet_host [CALLS]   (end after CALLS goodbyes; 0: never)\n";

/* CALLS, a whole number from 0; -1 for anything else. */
static int parse_calls(const char* text) {
  char* end = NULL;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 1000000) return -1;
  return (int)value;
}

int main(int argc, char** argv) {
  int calls = 0;
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(usage_text, stdout);
    return 0;
  }
  if (argc > 1 && argv[1][0] == '-') {
    fprintf(stderr, "telnet_host: unknown option %s\n%s", argv[1], usage_text);
    return 2;
  }
  if (argc > 2 || (argc == 2 && (calls = parse_calls(argv[1])) < 0)) {
    fputs(usage_text, stderr);
    return 2;
  }
  struct node nodes[NODES];
  memset(nodes, 0, sizeof nodes);
  signal(SIGINT, stop);
  signal(SIGTERM, stop);

  /* The first node opened starts the telnet service (DRVTCPIP.INI Port). */
  for (int k = 0; k < NODES; ++k) {
    if (!DRVCOM_OPENPORT(NODE_PORT(k), 57600)) {
      fprintf(stderr, "telnet_host: cannot open TELN%d\n", k + 1);
      return 1;
    }
  }
  printf("telnet_host: %d nodes open, waiting for callers\n", NODES);
  fflush(stdout);

  int goodbyes = 0;
  while (!stopping && (calls == 0 || goodbyes < calls)) {
    int busy = 0;
    for (int k = 0; k < NODES; ++k) {
      const int port = NODE_PORT(k);
      struct node* n = &nodes[k];
      char buffer[512];
      if (DRVCOM_RING(port)) {
        /* Reading after a ring answers the call: "\r\nCONNECT 57600\r\n". */
        DRVCOM_READBLOCK(port, sizeof buffer, buffer);
        memset(n, 0, sizeof *n);
        n->connected = 1;
        printf("TELN%d: caller answered\n", k + 1);
        write_text(port, "Welcome! Type bye to leave.\r\n");
        busy = 1;
      } else if (n->connected && !DRVCOM_CARRIER(port)) {
        n->connected = 0;
        printf("TELN%d: caller left\n", k + 1);
      } else if (n->connected) {
        int got = DRVCOM_READBLOCK(port, sizeof buffer, buffer);
        if (got <= 0) continue;
        busy = 1;
        write_all(port, buffer, got); /* echo */
        if (said_bye(n, buffer, got)) {
          write_text(port, "\r\nGoodbye.\r\n");
          DRVCOM_WRITEBLOCK(port, 3, "+++"); /* "+++" alone hangs up */
          n->connected = 0;
          ++goodbyes;
          printf("TELN%d: caller said bye, hung up\n", k + 1);
        }
      }
      fflush(stdout);
    }
    if (!busy) usleep(10000); /* nothing waits for data: callers poll */
  }

  for (int k = 0; k < NODES; ++k) DRVCOM_SHUTDOWNNODE(NODE_PORT(k));
  printf("telnet_host: shut down after %d goodbyes\n", goodbyes);
  return 0;
}
