/* serial_line: a host on one serial line. It opens COM1 (LINEDRV line 0),
 * greets whoever is at the other end, answers each line typed with
 * "You typed: ...", and closes the line when a line holds "bye".
 *
 * Shows: LINEDRV called directly; line n is the device \\.\COM(n+1), found
 * through CORVANE_COMn or LINEDRV.INI [Ports] COMn (default /dev/ttyS(n-1));
 * the ten backspaces every open sends; byte reads (-8: nothing waits).
 * A pty works as a serial line, so socat can stand in for a modem:
 *
 *   cc serial_line.c $(pkg-config --cflags --libs corvane-linedrv) -o serial_line
 *   socat -d -d pty,raw,echo=0,link=/tmp/com1 pty,raw,echo=0,link=/tmp/term &
 *   CORVANE_COM1=/tmp/com1 ./serial_line &      then: socat - /tmp/term,raw,echo=0
 */
#include <corvane/linedrv.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#define LINE 0 /* COM1 */
#define NOTHING_WAITS (-8)

/* The line's 3000-byte transmit queue may take only part of a block. */
static void write_text(const char* text) {
  int length = (int)strlen(text);
  while (length > 0) {
    int taken = DRVCOM_WRITEBLOCK(LINE, length, text);
    text += taken;
    length -= taken;
    if (taken == 0) usleep(1000);
  }
}

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    printf("usage: serial_line   (COM1: CORVANE_COM1 names its device)\n");
    return 0;
  }
  if (argc > 1) {
    if (argv[1][0] == '-')
      fprintf(stderr, "serial_line: unknown option %s\n", argv[1]);
    fprintf(stderr, "usage: serial_line   (it takes no arguments)\n");
    return 2;
  }
  /* 57600 baud, 8 data bits, no parity, 1 stop bit, RTS/CTS flow control. */
  if (!DRVCOM_OPENPORT(LINE, 57600)) {
    fprintf(stderr, "serial_line: cannot open COM1 (set CORVANE_COM1 to its device)\n");
    return 1;
  }
  printf("serial_line: COM1 open\n");
  fflush(stdout);
  write_text("\r\nHello from COM1. Type a line; bye ends.\r\n");

  char line[256];
  size_t length = 0;
  int done = 0;
  while (!done && DRVCOM_CARRIER(LINE)) {
    int c = DRVCOM_READCHAR(LINE);
    if (c == NOTHING_WAITS) {
      usleep(10000); /* callers poll */
      continue;
    }
    if (c != '\r' && c != '\n') {
      if (length < sizeof line - 1) line[length++] = (char)c;
      continue;
    }
    if (length == 0) continue; /* the LF of a CR LF */
    line[length] = '\0';
    char answer[300];
    snprintf(answer, sizeof answer, "You typed: %s\r\n", line);
    write_text(answer);
    printf("serial_line: got \"%s\"\n", line);
    fflush(stdout);
    for (size_t i = 0; i + 3 <= length; ++i)
      if (strncasecmp(line + i, "bye", 3) == 0) done = 1;
    length = 0;
  }

  write_text("Goodbye.\r\n");
  /* Let the queue drain before closing drops DTR and RTS. */
  for (int i = 0; i < 100 && TRANSMIT_BYTES_AVAILABLE(LINE) < 3000; ++i) usleep(10000);
  DRVCOM_CLOSEPORT(LINE);
  printf("serial_line: COM1 closed\n");
  return 0;
}
