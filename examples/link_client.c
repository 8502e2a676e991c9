/* link_client: the client half of a client/server pair over the TCP/IP link
 * (see link_server.c). It connects to the server at ADDRESS, takes its
 * greeting, sends an acknowledged frame, sends FILE with the bi-directional
 * transfer, and logs off.
 *
 * Shows: the client's side of the handshake (SETIPADDRESS,
 * REQUEST_SERVER_CONNECT, HAS_SERVER_ACCEPTED); COM_SENDFRAME waiting for its
 * acknowledgement; COM_SENDFILE with its callbacks. COM_SENDFILE of a file
 * that does not exist returns at once and says nothing, so look first.
 *
 *   cc link_client.c $(pkg-config --cflags --libs corvane-corvlib) -o link_client
 *   printf 'a note\n' > notes.txt
 *   ./link_client 127.0.0.1 notes.txt
 */
#include <corvane/corvlib.h>
#include <stdio.h>
#include <string.h>

#define LOGOFF 1
#define HELLO 500

static void print_frame(int32_t port) {
  FrameRecord frame;
  COM_REMOVEFRAME(&frame, port);
  printf("link_client: frame %d \"%.*s\"\n", frame.command, frame.length, (const char*)frame.data);
  fflush(stdout);
}

/* Frames that arrive while the file goes out: this callback must take one. */
static void on_frame(int32_t port) { print_frame(port); }

/* name + 1 is the file's name as announced (8.3); name[0] is its length. */
static void on_progress(uint8_t kind, const unsigned char* name, int32_t size, int32_t position) {
  static int reported;
  if (kind == 0 && position == size && !reported++)
    printf("link_client: %s, %d bytes acknowledged\n", (const char*)name + 1, (int)size);
}

static const char usage_text[] = "usage: link_client ADDRESS FILE\n";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      fputs(usage_text, stdout);
      return 0;
    }
    if (argv[i][0] == '-') { /* a file named -x is ./-x */
      fprintf(stderr, "link_client: unknown option %s\n%s", argv[i], usage_text);
      return 2;
    }
  }
  if (argc != 3) {
    fputs(usage_text, stderr);
    return 2;
  }
  FILE* file = fopen(argv[2], "rb");
  if (!file) {
    perror(argv[2]);
    return 1;
  }
  fclose(file);
  if (!CORVLIB_STARTUP_OK()) {
    fprintf(stderr, "link_client: the interface library could not start\n");
    return 1;
  }

  COM_SETTCPIP_LOCAL();
  SETIPADDRESS(argv[1]); /* used by the next request only */
  int32_t port = REQUEST_SERVER_CONNECT(0); /* 99, the client's one link */
  if (port < 0) return 1;                   /* a message box said why */
  for (int i = 0; i < 200 && !HAS_SERVER_ACCEPTED(port); ++i) CV_TIME_DELAY(100);
  if (!HAS_SERVER_ACCEPTED(port)) {
    fprintf(stderr, "link_client: no answer from %s\n", argv[1]);
    return 1;
  }
  COM_OPENPORT(port, 38400);
  printf("link_client: connected on port %d\n", port);

  /* The server greets first. */
  for (int i = 0; i < 100 && !COM_FRAMEREADY(port); ++i) CV_TIME_DELAY(100);
  if (COM_FRAMEREADY(port)) print_frame(port);

  COM_SENDFRAME(port, HELLO, "Hello from link_client"); /* waits for the acknowledgement */
  COM_SENDFILE(port, argv[2], on_frame, NULL, on_progress);
  COM_SENDFRAME(port, LOGOFF, "Logoff/Disconnect!");
  COM_CLOSEPORT(port);
  printf("link_client: logged off\n");
  return 0;
}
