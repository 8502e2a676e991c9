/* zmodem_send: sends files with Zmodem to whoever is on a serial line. It
 * opens COM1 (LINEDRV line 0), starts a send batch (protocol 1) with the
 * files and patterns named on its command line, polls until the batch is
 * done, prints the results and the transfer log, and closes the line.
 *
 * Shows: DRVCOM_SETLOGFILE, DRVCOM_SEND_FILES, polling
 * DRVCOM_ISTRANSFILESDONE (nothing waits: the batch runs on a thread of the
 * driver), DRVCOM_ABORT_TRANSFER when the batch takes too long, and the
 * results DRVCOM_NUM_FILES_SENT, DRVCOM_NUM_BYTES_SENT, DRVCOM_CPS,
 * DRVCOM_LAST_FILE_SUCCESS. Any terminal program that receives Zmodem can
 * be on the other end; lrzsz's rz on a pty stands in for one here:
 *
 *   cc zmodem_send.c $(pkg-config --cflags --libs corvane-linedrv) -o zmodem_send
 *   mkdir -p /tmp/inbox
 *   socat pty,raw,echo=0,link=/tmp/com1 system:'cd /tmp/inbox && rz -q' &
 *   CORVANE_COM1=/tmp/com1 ./zmodem_send report.pdf '*.txt'
 *
 * Names and patterns are separated by blanks, commas or semicolons in the
 * batch's list, so a file whose name holds one of them is named by a
 * pattern instead. */
#include <corvane/linedrv.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define LINE 0 /* COM1 */
#define ZMODEM 1
#define LIST_SIZE 1024   /* the batch reads its list from at most this much */
#define LIMIT_SECONDS 600 /* then the batch is aborted */

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: zmodem_send FILE... (names or patterns)\n");
    return 2;
  }
  char list[LIST_SIZE] = "";
  for (int i = 1; i < argc; ++i) {
    if (strlen(list) + strlen(argv[i]) + 2 > sizeof list) {
      fprintf(stderr, "zmodem_send: the list of names is too long\n");
      return 2;
    }
    if (i > 1) strcat(list, " ");
    strcat(list, argv[i]);
  }

  if (!DRVCOM_OPENPORT(LINE, 57600)) {
    fprintf(stderr, "zmodem_send: cannot open COM1 (set CORVANE_COM1 to its device)\n");
    return 1;
  }
  /* One line per file: "/ z <bytes> <cps> <errors> <name>". */
  char log[64];
  snprintf(log, sizeof log, "/tmp/zmodem_send.%d.log", (int)getpid());
  DRVCOM_SETLOGFILE(LINE, log);

  printf("zmodem_send: sending %s\n", list);
  fflush(stdout);
  DRVCOM_SEND_FILES(LINE, ZMODEM, list, NULL);
  const time_t start = time(NULL);
  int aborted = 0;
  while (!DRVCOM_ISTRANSFILESDONE(LINE)) {
    if (!aborted && time(NULL) - start > LIMIT_SECONDS) {
      DRVCOM_ABORT_TRANSFER(LINE); /* the batch stops and cancels */
      aborted = 1;
    }
    usleep(50000); /* callers poll */
  }

  const int files = DRVCOM_NUM_FILES_SENT(LINE);
  const int ok = DRVCOM_LAST_FILE_SUCCESS(LINE);
  printf("zmodem_send: %d file(s), %d bytes, %d cps, %s\n", files, DRVCOM_NUM_BYTES_SENT(LINE),
         DRVCOM_CPS(LINE), ok ? "all sent" : aborted ? "aborted" : "failed");
  FILE* f = fopen(log, "r");
  if (f != NULL) {
    char entry[512];
    while (fgets(entry, sizeof entry, f) != NULL) {
      entry[strcspn(entry, "\r\n")] = '\0'; /* log lines end in CR LF */
      printf("zmodem_send: log %s\n", entry);
    }
    fclose(f);
    remove(log);
  }
  DRVCOM_CLOSEPORT(LINE);
  return ok && files > 0 ? 0 : 1;
}
