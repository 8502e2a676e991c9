/* link_server: the server half of a client/server pair over the TCP/IP link
 * (see link_client.c). It waits on network port 512 for one client, greets
 * it with an acknowledged frame, prints every frame it receives, stores the
 * file the client sends in INBOX, and ends when the client logs off.
 *
 * Shows: the interface library (libcorvlib.so) over NETDRV; the server's
 * side of the handshake (COM_NETWORK, CLIENT_REQUEST); frames in and out;
 * receiving a file needs no call of its own, only reading the port.
 *
 *   cc link_server.c $(pkg-config --cflags --libs corvane-corvlib) -o link_server
 *   ./link_server /tmp/inbox        (TCP port 4895, or Port= in LOCALTCP.INI)
 */
#include <corvane/corvlib.h>
#include <stdio.h>
#include <string.h>

#define SERVER_PORT 512 /* NETDRV's first network port ("Network-1") */
#define LOGOFF 1
#define WELCOME 105

static const char usage_text[] = "usage: link_server [INBOX]   (received files land in INBOX, default .)\n";

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(usage_text, stdout);
    return 0;
  }
  if (argc > 1 && argv[1][0] == '-') { /* a folder named -x is ./-x */
    fprintf(stderr, "link_server: unknown option %s\n%s", argv[1], usage_text);
    return 2;
  }
  if (argc > 2) {
    fputs(usage_text, stderr);
    return 2;
  }
  const char* inbox = argc > 1 ? argv[1] : ".";
  if (!CORVLIB_STARTUP_OK()) { /* a driver is missing; a message said which */
    fprintf(stderr, "link_server: the interface library could not start\n");
    return 1;
  }
  COM_SETRECEIVEDIRECTORY(inbox); /* made when missing; received files land here */
  COM_SETTCPIP_LOCAL();           /* ports go to the network driver */
  COM_OPENPORT(SERVER_PORT, 38400);
  COM_NETWORK(SERVER_PORT, 1);    /* take network calls on this port */
  printf("link_server: waiting for a client on port %d\n", SERVER_PORT);
  fflush(stdout);
  while (!CLIENT_REQUEST(SERVER_PORT)) CV_TIME_DELAY(100); /* waits pump messages */
  printf("link_server: client connected\n");
  COM_SENDFRAME(SERVER_PORT, WELCOME, "Welcome!"); /* returns once acknowledged */

  int logged_off = 0;
  while (!logged_off && CARRIERDETECT(SERVER_PORT)) {
    COM_RECEIVEDATA(SERVER_PORT); /* reads the port: queues frames, stores file blocks */
    while (COM_FRAMEREADY(SERVER_PORT)) {
      FrameRecord frame;
      COM_REMOVEFRAME(&frame, SERVER_PORT);
      printf("link_server: frame %d \"%.*s\"\n", frame.command, frame.length, (const char*)frame.data);
      if (frame.command == LOGOFF) logged_off = 1;
    }
    fflush(stdout);
    /* Nothing came: wait for bytes, at most 10 to 20 ms. */
    if (!DATAREADY(SERVER_PORT)) CV_TIME_DELAY(60);
  }
  printf(logged_off ? "link_server: client logged off\n" : "link_server: client lost\n");
  COM_NETWORK(SERVER_PORT, 0);
  COM_CLOSEPORT(SERVER_PORT);
  return logged_off ? 0 : 1;
}
